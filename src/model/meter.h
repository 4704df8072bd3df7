#pragma once
// Meters: the ids a caller may choose, the entry posted to the controller
// and the JSON form of a meter record.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "model/flow.h"
#include "model/records.h"

namespace vantrel::model {

// OpenFlow reserves the meter ids above 0xffff0000 (0xffffffff means "all
// meters": a delete of it removes every meter of the switch).
inline constexpr uint32_t kMaxMeterId = 0xffff0000u;
inline constexpr const char* kMeterFlags = "KBPS,BURST";

// Refuses meter id 0 and the reserved ids:
// "Meter ID 无效 (允许 1 到 4294901760): <id>".
Status CheckMeterId(uint64_t meterId);

// The entry of an add or modify: flags KBPS and BURST, one DROP band.
RyuMeterEntry BuildMeterEntry(uint64_t dpid, uint32_t meterId, uint32_t rate, uint32_t burstSize);
// The entry of a delete: only "dpid" and "meter_id".
RyuMeterEntry MeterDeleteEntry(uint64_t dpid, uint32_t meterId);

// {"id","dpid","meter_id","rate","burst_size","flags","create_time",
// "last_update_time"}; times in RFC 3339.
nlohmann::ordered_json MeterRecordJson(const MeterFlowRecord& r);

// The entry in the log's "%+v" form: {DPID:2 MeterID:5 Flags:[KBPS BURST]
// Bands:[{Type:DROP Rate:1000 BurstSize:100}]}.
std::string DescribeMeterEntry(const RyuMeterEntry& e);

}  // namespace vantrel::model
