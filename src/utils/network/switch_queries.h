#pragma once
// What the switches hold, read back through the controller's queries: a
// controller answers a meter or flow post with 200 before the switch has
// taken (or refused) it, so only these queries tell what a switch holds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/error.h"
#include "model/flow.h"
#include "utils/network/ryu_client.h"

namespace vantrel::utils {

// The bands of meter `meterId` on switch `dpid` (GET
// "/stats/meterconfig/<dpid>"); nullopt when the switch has no such meter.
// Errors: "查询交换机 Meter 配置失败: <cause>" (transport, status, shape).
Result<std::optional<std::vector<model::MeterBand>>> GetSwitchMeter(RyuClient& ryu, uint64_t dpid,
                                                                    uint32_t meterId);

// Waits until meter `meterId` on switch `dpid` shows exactly the one band
// `want` (present = true) or is gone (present = false), asking every
// `interval` until `limit` has passed. Returns whether it did; a failed
// query counts as not yet.
bool WaitSwitchMeter(RyuClient& ryu, uint64_t dpid, uint32_t meterId, std::optional<model::MeterBand> want,
                     std::chrono::milliseconds limit,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// The DPIDs of the switches connected to the controller (GET
// "/stats/switches"). Error: "查询控制器交换机列表失败: <cause>".
Result<std::vector<uint64_t>> GetConnectedSwitches(RyuClient& ryu);

// How many entries switch `dpid` holds, all tables (GET
// "/stats/aggregateflow/<dpid>"). Error: "查询交换机流表数量失败: <cause>".
Result<uint64_t> GetSwitchFlowCount(RyuClient& ryu, uint64_t dpid);

// The ids of every meter switch `dpid` holds (GET "/stats/meterconfig/<dpid>").
// Error: "查询交换机 Meter 配置失败: <cause>".
Result<std::set<uint32_t>> GetSwitchMeterIds(RyuClient& ryu, uint64_t dpid);

}  // namespace vantrel::utils
