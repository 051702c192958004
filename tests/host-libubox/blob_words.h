// Test helpers: blob storage as big-endian hex words, and raw attributes built from such words
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <libubox/blob.h>
}

// "00000068 83000010 ..." for the padded bytes of attr.
inline std::string hex_words(const void *data, size_t len)
{
	const unsigned char *p = (const unsigned char *)data;
	std::string out;
	for (size_t i = 0; i < len; i += 4) {
		char w[16];
		snprintf(w, sizeof(w), "%s%02x%02x%02x%02x", i ? " " : "", p[i], p[i + 1], p[i + 2], p[i + 3]);
		out += w;
	}
	return out;
}

inline std::string hex_words(const blob_attr *attr)
{
	return hex_words(attr, blob_pad_len(attr));
}

// A raw attribute from hex words (spaces ignored), stored aligned and zero-padded.
struct raw_attr {
	std::vector<uint32_t> words;

	explicit raw_attr(const char *hex)
	{
		std::string digits;
		for (const char *c = hex; *c; c++)
			if (*c != ' ')
				digits += *c;
		while (digits.size() % 8)
			digits += '0';
		words.resize(digits.size() / 8 + 1, 0);
		unsigned char *bytes = (unsigned char *)words.data();
		for (size_t i = 0; i < digits.size(); i += 2)
			bytes[i / 2] = (unsigned char)strtoul(digits.substr(i, 2).c_str(), nullptr, 16);
	}

	blob_attr *attr() { return (blob_attr *)words.data(); }
};
