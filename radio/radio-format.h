// radio-format.h: name tables and the formatting routines of the radio report lines
#pragma once

#include <stddef.h>
#include <stdint.h>

struct nlattr;

namespace radio {

// Channel number of a frequency in MHz (2.4, 4.9, 5 and 60 GHz bands; 0 elsewhere).
int freq_to_channel(int freq);

// Room for the longest escaped SSID: 255 bytes of four characters each, and the NUL.
constexpr size_t RADIO_ESSID_SIZE = 4 * 255 + 1;

// Writes an SSID into buf (RADIO_ESSID_SIZE bytes) with a space at either end, a
// backslash and every byte outside 0x21-0x7E escaped as \xNN; NUL-terminated.
void format_essid(char *buf, uint8_t len, const uint8_t *ssid);

// Writes an SSID to standard output, escaped as format_essid does; no newline.
void print_essid(uint8_t len, const uint8_t *ssid);

// Six lowercase hexadecimal pairs joined by colons into buf (at least 18 bytes).
void format_mac(char *buf, const uint8_t *addr);

// A rate in 100 kbit/s as Mbit/s with one decimal, "54.0"; leaves buf untouched
// for a rate of 0 or below.
void format_rate(char *buf, size_t size, int32_t rate);

// The rate of a nested NL80211_STA_INFO_TX_BITRATE attribute in Mbit/s with one
// decimal; leaves buf untouched when the attribute holds no usable rate.
void format_bitrate(struct nlattr *rate_attr, char *buf, size_t size);

const char *iftype_name(uint32_t type);
const char *chan_width_name(uint32_t width);
const char *chan_type_name(uint32_t type);

// Width in MHz of a channel width or channel type value; 0 for the "unknown" ones.
int chan_width_mhz(uint32_t width);
int chan_type_mhz(uint32_t type);

// Name of a mesh peer link state (enum nl80211_plink_state), as "ESTAB"; "UNKNOWN" above.
const char *plink_state_name(uint32_t state);

}  // namespace radio
