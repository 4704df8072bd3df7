#pragma once
// The entries a switch holds, read through the controller, and one identity
// for an entry whether it comes from the switch or from a flow record.
//
// The controller writes a match back under its own field names ("dl_type"
// for "eth_type", "nw_src" for "ipv4_src", ...) and its own value forms (a
// VLAN id as text, MAC addresses in lower case), so both sides are brought
// to one form before they are compared.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "model/records.h"
#include "utils/network/ryu_client.h"

namespace vantrel::utils {

struct SwitchFlow {
    uint64_t cookie = 0;
    int table = 0;
    int priority = 0;
    nlohmann::json match = nlohmann::json::object();
};

// Every entry of switch `dpid` (GET "/stats/flow/<dpid>"). Errors:
// "读取交换机 <dpid> 流表失败: <cause>" (transport, status, a reply that is not
// the switch's list of entries).
Result<std::vector<SwitchFlow>> GetSwitchFlows(RyuClient& ryu, uint64_t dpid);

// One text per distinct entry: cookie, table, priority and the match in the
// common form. Two entries the switch would hold as one give the same text.
std::string FlowIdentity(uint64_t cookie, int table, int priority, const nlohmann::json& match);

// The identity of the entry `record` keeps; its MatchJSON's error when that
// does not parse.
Result<std::string> RecordIdentity(const model::FlowRecord& record);

}  // namespace vantrel::utils
