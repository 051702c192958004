// radio-policies.h: attribute policies of the nested nl80211 attributes that the reply handlers parse
#pragma once

#include <netlink/attr.h>

namespace radio {

// Highest attribute type kept by the handlers' top-level parse.
constexpr int RADIO_ATTR_MAX = 182;

constexpr int BSS_POLICY_MAX = 11;
constexpr int STATION_INFO_POLICY_MAX = 39;  // NL80211_STA_INFO_TX_DURATION
constexpr int SURVEY_POLICY_MAX = 8;
constexpr int RATE_POLICY_MAX = 10;

extern const struct nla_policy bss_policy[BSS_POLICY_MAX + 1];
extern const struct nla_policy station_info_policy[STATION_INFO_POLICY_MAX + 1];
extern const struct nla_policy survey_policy[SURVEY_POLICY_MAX + 1];
extern const struct nla_policy rate_policy[RATE_POLICY_MAX + 1];

// Parses the payload of a nested attribute into tb (maxtype + 1 entries) under
// policy. Returns 0, or a negative value when an attribute breaks the policy,
// a flag that carries a payload included (not every libnl checks that itself).
int parse_nested(struct nlattr **tb, int maxtype, struct nlattr *nested,
                 const struct nla_policy *policy);

}  // namespace radio
