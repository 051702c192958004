// radio-policies.cpp: attribute policies of the nested nl80211 attributes that the reply handlers parse
#include "radio-policies.h"

#include <linux/nl80211.h>
#include <netlink/errno.h>

namespace radio {

namespace {

constexpr struct nla_policy any = {0, 0, 0};
constexpr struct nla_policy u8 = {NLA_U8, 0, 0};
constexpr struct nla_policy u16 = {NLA_U16, 0, 0};
constexpr struct nla_policy u32 = {NLA_U32, 0, 0};
constexpr struct nla_policy u64 = {NLA_U64, 0, 0};
constexpr struct nla_policy flag = {NLA_FLAG, 0, 0};
constexpr struct nla_policy nested = {NLA_NESTED, 0, 0};

static_assert(NL80211_BSS_FREQUENCY == 2 && NL80211_BSS_TSF == 3 && NL80211_BSS_BEACON_INTERVAL == 4 &&
              NL80211_BSS_CAPABILITY == 5 && NL80211_BSS_SIGNAL_MBM == 7 && NL80211_BSS_SIGNAL_UNSPEC == 8 &&
              NL80211_BSS_STATUS == 9);
static_assert(NL80211_STA_INFO_INACTIVE_TIME == 1 && NL80211_STA_INFO_PLINK_STATE == 6 &&
              NL80211_STA_INFO_SIGNAL == 7 && NL80211_STA_INFO_TX_BITRATE == 8 &&
              NL80211_STA_INFO_TX_PACKETS == 10 && NL80211_STA_INFO_TX_DURATION == STATION_INFO_POLICY_MAX);
static_assert(NL80211_SURVEY_INFO_FREQUENCY == 1 && NL80211_SURVEY_INFO_NOISE == 2);
static_assert(NL80211_RATE_INFO_BITRATE == 1 && NL80211_RATE_INFO_MCS == 2 &&
              NL80211_RATE_INFO_40_MHZ_WIDTH == 3 && NL80211_RATE_INFO_SHORT_GI == 4 &&
              NL80211_RATE_INFO_BITRATE32 == 5);

}  // namespace

// Entries by attribute type; unlisted types accept any payload.
const struct nla_policy bss_policy[BSS_POLICY_MAX + 1] = {
	any, any,
	u32,   // NL80211_BSS_FREQUENCY
	u64,   // NL80211_BSS_TSF
	u16,   // NL80211_BSS_BEACON_INTERVAL
	u16,   // NL80211_BSS_CAPABILITY
	any,
	u32,   // NL80211_BSS_SIGNAL_MBM
	u8,    // NL80211_BSS_SIGNAL_UNSPEC
	u32,   // NL80211_BSS_STATUS
	any, any,
};

const struct nla_policy station_info_policy[STATION_INFO_POLICY_MAX + 1] = {
	any,
	u32,     // NL80211_STA_INFO_INACTIVE_TIME
	u32,     // NL80211_STA_INFO_RX_BYTES
	u32,     // NL80211_STA_INFO_TX_BYTES
	u16,     // NL80211_STA_INFO_LLID
	u16,     // NL80211_STA_INFO_PLID
	u8,      // NL80211_STA_INFO_PLINK_STATE
	u8,      // NL80211_STA_INFO_SIGNAL
	nested,  // NL80211_STA_INFO_TX_BITRATE
	u32,     // NL80211_STA_INFO_RX_PACKETS
	u32,     // NL80211_STA_INFO_TX_PACKETS
	any, any, any, any, any, any, any, any, any, any, any, any, any, any, any, any,
	// Up to NL80211_STA_INFO_TX_DURATION: read with their sizes checked, as before the
	// handlers looked at them, so that no reply that passed before is refused now.
	any, any, any, any, any, any, any, any, any, any, any, any, any,
};

const struct nla_policy survey_policy[SURVEY_POLICY_MAX + 1] = {
	any,
	u32,  // NL80211_SURVEY_INFO_FREQUENCY
	u8,   // NL80211_SURVEY_INFO_NOISE
	any, any, any, any, any, any,
};

const struct nla_policy rate_policy[RATE_POLICY_MAX + 1] = {
	any,
	u16,   // NL80211_RATE_INFO_BITRATE
	u8,    // NL80211_RATE_INFO_MCS
	flag,  // NL80211_RATE_INFO_40_MHZ_WIDTH
	flag,  // NL80211_RATE_INFO_SHORT_GI
	u32,   // NL80211_RATE_INFO_BITRATE32
	any, any, any, any, any,
};

int parse_nested(struct nlattr **tb, int maxtype, struct nlattr *nested_attr,
                 const struct nla_policy *policy)
{
	// nla_parse only reads the policy; some libnl versions declare it non-const.
	int err = nla_parse(tb, maxtype, static_cast<struct nlattr *>(nla_data(nested_attr)),
	                    nla_len(nested_attr), const_cast<struct nla_policy *>(policy));
	if (err < 0)
		return err;
	for (int type = 0; type <= maxtype; type++) {
		if (policy[type].type == NLA_FLAG && tb[type] && nla_len(tb[type]) != 0)
			return -NLE_RANGE;
	}
	return 0;
}

}  // namespace radio
