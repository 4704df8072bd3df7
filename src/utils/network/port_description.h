#pragma once
// The controller's port-description reply: a JSON object whose keys are
// switch DPIDs in decimal and whose values are lists of port records; of a
// record only "port_no" (a number, or text such as "LOCAL") and "name" (the
// interface name) are read.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vantrel::utils {

// Parses `body` and checks its shape (an object of lists of port records
// whose "name", where present, is text). Failures are "<prefix><cause>".
Result<nlohmann::json> ParsePortDescription(std::string_view body, std::string_view errorPrefix);

// The OpenFlow port number of interface `ifName` on switch `dpid`. The first
// record with exactly that name decides: a numeric "port_no" (fraction
// dropped), the text "LOCAL" (65534) or other text read as a decimal
// number; a record whose "port_no" is neither number nor text is passed
// over. A port number outside 0..4294967295 is an error, never returned.
// Errors: "ryu 中找不到 DPID 为 <dpid> 的交换机",
// "在交换机(DPID:<dpid>)中未找到名为 <ifName> 的端口", and the range and
// parse errors of a record's "port_no".
Result<int64_t> FindOfPortByName(const nlohmann::json& desc, uint64_t dpid, const std::string& ifName);

// The bridge name of switch `dpid`: the name of the first record whose
// "port_no" is 4294967294, 65534 or "LOCAL". Errors:
// "Ryu 返回的数据中未找到交换机 <dpid> 的端口列表" (no or empty list),
// "未在交换机 <dpid> 中找到 LOCAL 端口 (无法推断网桥名称)".
Result<std::string> FindBridgeName(const nlohmann::json& desc, uint64_t dpid);

}  // namespace vantrel::utils
