// radio-format.h: name tables and the formatting routines of the radio report lines
#pragma once

#include <stddef.h>
#include <stdint.h>

struct nlattr;

namespace radio {

// Channel number of a frequency in MHz (2.4, 4.9, 5 and 60 GHz bands; 0 elsewhere).
int freq_to_channel(int freq);

// Writes an SSID to standard output with unsafe bytes escaped as \xNN; no newline.
void print_essid(uint8_t len, const uint8_t *ssid);

// Six lowercase hexadecimal pairs joined by colons into buf (at least 18 bytes).
void format_mac(char *buf, const uint8_t *addr);

// The rate of a nested NL80211_STA_INFO_TX_BITRATE attribute in Mbit/s with one
// decimal; leaves buf untouched when the attribute holds no usable rate.
void format_bitrate(struct nlattr *rate_attr, char *buf, size_t size);

const char *iftype_name(uint32_t type);
const char *chan_width_name(uint32_t width);
const char *chan_type_name(uint32_t type);

}  // namespace radio
