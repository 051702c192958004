// radio_corpus_test.cpp: the seed replies of fuzz-radio-replies, run through its entry point in every build
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>

#include "radio_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::string read_file(const std::string &path)
{
	std::string out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

}  // namespace

TEST(FuzzCorpus, SeedsGiveTheirReportLines)
{
	const std::string lo = "wireless.radios.lo.";
	// The survey seed's transmit time is a 4-byte attribute: its bytes are the first four
	// of the 64-bit value read (9 on a little-endian host, 9 << 32 on a big-endian one).
	const uint32_t tx_short = 9;
	uint64_t tx = 0;
	memcpy(&tx, &tx_short, sizeof(tx_short));
	const std::map<std::string, std::vector<std::string>> expected = {
		{"interface", {"wireless.radios.wlan1.mac: 02:00:00:00:01:00", "wireless.radios.wlan1.essid: tarnlet lab",
		               "wireless.radios.wlan1.mode: managed", "wireless.radios.wlan1.phy: phy1",
		               "wireless.radios.wlan1.channel: 6", "wireless.radios.wlan1.frequency: 2437",
		               "wireless.radios.wlan1.channel_width: 20"}},
		{"scan", {lo + "bssid: 02:00:00:00:00:00", lo + "essid: tarnlet lab"}},
		{"scan-essid-seen", {lo + "bssid: 02:00:00:00:00:00"}},
		{"station", {lo + "signal: -60", lo + "bitrate: 54.0"}},
		{"survey", {lo + "noise: -95", lo + "survey.time_active: 112", lo + "survey.time_busy: 14",
		            lo + "survey.time_rx: 5", lo + "survey.time_tx: " + std::to_string(tx)}},
		{"wiphy", {"wireless.radios.wlan0.frag_threshold: 0", "wireless.radios.wlan0.rts_threshold: 500"}},
	};
	if (radio_test::lo_index() != 1)
		GTEST_SKIP() << "the seeds name interface index 1, which is not lo here";
	// Netlink attributes are in the host's byte order: make_corpus.py writes the seeds
	// little-endian into corpus/ and big-endian into corpus-be/.
	const uint16_t one = 1;
	const bool little = *reinterpret_cast<const uint8_t *>(&one) == 1;
	const std::string seeds = std::string(TL_TEST_SOURCE_DIR) + (little ? "/corpus/" : "/corpus-be/");

	for (const auto &[name, lines] : expected) {
		std::string data = read_file(seeds + name);
		ASSERT_FALSE(data.empty()) << name;
		radio_test::Stdout out;
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
		EXPECT_EQ(out.lines(), lines) << name;
	}
}
