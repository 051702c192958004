// radio_data_corpus_test.cpp: every seed of the radio corpus through core.radio's fuzz entry point, in every build
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>

#include <string>

// Runs each seed in the corpus directory of the host's byte order through the fuzz entry point
// linked into this test, so a crash or failed assertion on a seed shows up in an ordinary test run
// too. Names that start with a dot are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(RadioDataFuzzCorpus, EverySeedRunsThrough)
{
	const uint16_t one = 1;
	const bool little = *reinterpret_cast<const uint8_t *>(&one) == 1;
	const std::string dir = std::string(TL_TEST_SOURCE_DIR) + (little ? "/corpus/" : "/corpus-be/");
	DIR *d = opendir(dir.c_str());
	ASSERT_NE(d, nullptr) << dir;
	int seeds = 0;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		FILE *f = fopen((dir + e->d_name).c_str(), "rb");
		ASSERT_NE(f, nullptr) << e->d_name;
		std::string data;
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			data.append(buf, n);
		fclose(f);
		EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0)
			<< e->d_name;
		seeds++;
	}
	closedir(d);
	// Without this check a directory that opens but holds no seeds would pass.
	EXPECT_GE(seeds, 7);
}
