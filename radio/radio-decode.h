// radio-decode.h: the nl80211 replies read into plain records (interface, BSS, station, survey, wiphy)
#pragma once

#include <stdint.h>

#include <string_view>

struct nl_msg;
struct nlattr;

namespace radio {

// A record points into the reply it was read from and lives no longer than that
// reply. A has_ flag is set when the source attribute came with a payload long
// enough for its value; a pointer is null when its attribute did not come.

struct radio_interface_reply {
	bool has_name;
	std::string_view name;   // NL80211_ATTR_IFNAME up to its first NUL
	bool has_ifindex;
	uint32_t ifindex;
	const uint8_t *mac;      // NL80211_ATTR_MAC, 6 bytes
	const uint8_t *ssid;     // NL80211_ATTR_SSID
	int ssid_len;
	bool has_iftype;
	uint32_t iftype;
	bool has_wiphy;
	uint32_t wiphy;
	bool has_freq;
	uint32_t freq;           // MHz
	bool has_chan_width;
	uint32_t chan_width;     // enum nl80211_chan_width
	bool has_chan_type;
	uint32_t chan_type;      // enum nl80211_channel_type
	bool has_txpower;
	int32_t txpower_mbm;     // NL80211_ATTR_WIPHY_TX_POWER_LEVEL
};

struct radio_bss_reply {
	bool has_ifindex;
	uint32_t ifindex;
	const uint8_t *bssid;    // NL80211_BSS_BSSID, 6 bytes
	bool has_status;         // NL80211_BSS_STATUS came: associated, authenticated or IBSS joined
	const uint8_t *ies;      // NL80211_BSS_INFORMATION_ELEMENTS
	int ies_len;
};

// A transmit or receive rate attribute.
struct radio_rate {
	bool present;            // the attribute came, whatever it held
	int32_t rate;            // 100 kbit/s; usable only when above 0
};

struct radio_station_reply {
	bool has_ifindex;
	uint32_t ifindex;
	const uint8_t *mac;      // NL80211_ATTR_MAC, 6 bytes
	bool has_signal;
	int8_t signal;           // dBm
	bool has_signal_avg;
	int8_t signal_avg;       // dBm
	radio_rate tx_rate;
	radio_rate rx_rate;
	bool has_inactive_time;
	uint32_t inactive_time;  // ms
	bool has_connected_time;
	uint32_t connected_time; // s
	bool has_rx_bytes;
	uint64_t rx_bytes;       // NL80211_STA_INFO_RX_BYTES64, else the 32-bit counter
	bool has_tx_bytes;
	uint64_t tx_bytes;
	bool has_rx_packets;
	uint32_t rx_packets;
	bool has_tx_packets;
	uint32_t tx_packets;
	bool has_tx_retries;
	uint32_t tx_retries;
	bool has_tx_failed;
	uint32_t tx_failed;
	bool has_plink_state;
	uint8_t plink_state;     // enum nl80211_plink_state
	bool has_expected_throughput;
	uint32_t expected_throughput;  // kbit/s: what the rate control expects the station to get
	bool has_rx_duration;
	uint64_t rx_duration;    // µs: airtime of the frames received from the station
	bool has_tx_duration;
	uint64_t tx_duration;    // µs: airtime of the frames sent to the station
};

enum { RADIO_TIME_ACTIVE, RADIO_TIME_BUSY, RADIO_TIME_RX, RADIO_TIME_TX, RADIO_TIMES };

struct radio_survey_reply {
	bool has_ifindex;
	uint32_t ifindex;
	bool in_use;             // NL80211_SURVEY_INFO_IN_USE
	bool has_noise;
	int8_t noise;            // dBm
	// NL80211_SURVEY_INFO_TIME, _BUSY, _RX and _TX in ms; a payload shorter
	// than 8 bytes gives its bytes with the rest zero.
	bool has_time[RADIO_TIMES];
	uint64_t time[RADIO_TIMES];
};

struct radio_wiphy_reply {
	bool has_frag_threshold;
	uint32_t frag_threshold;  // 0xFFFFFFFF: switched off
	bool has_rts_threshold;
	uint32_t rts_threshold;
};

constexpr uint32_t RADIO_THRESHOLD_OFF = 0xFFFFFFFFu;

// Each returns 0 with the record filled, or -1 when the reply lacks what the
// record stands on (the interface name; the BSS, station information or survey
// information nest, or a nest that breaks its policy): the reply is skipped.
int decode_interface(struct nl_msg *msg, radio_interface_reply *out);
int decode_bss(struct nl_msg *msg, radio_bss_reply *out);
int decode_station(struct nl_msg *msg, radio_station_reply *out);
int decode_survey(struct nl_msg *msg, radio_survey_reply *out);
int decode_wiphy(struct nl_msg *msg, radio_wiphy_reply *out);

// The rate of a nested rate attribute (NL80211_RATE_INFO_BITRATE32, else
// NL80211_RATE_INFO_BITRATE); 0 when it breaks rate_policy or holds neither.
int32_t decode_rate(struct nlattr *rate_attr);

// Walks 802.11 information elements: each call gives the next whole element
// (one byte of ID, one of length L, L bytes), and false at the end or at an
// element that claims more bytes than remain.
struct radio_ie_walk {
	const uint8_t *next;
	int remaining;
};
bool next_ie(radio_ie_walk *walk, uint8_t *id, const uint8_t **data, uint8_t *len);

constexpr uint8_t IE_SSID = 0;

}  // namespace radio
