/*
 * Checks meter ids and builds the add, modify and delete entries, plus the JSON and log forms of a
 * meter. The builders do not call CheckMeterId, so the id has to be checked before it reaches
 * them.
 */
#include "model/meter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/timefmt.h"

namespace vantrel::model {

// Takes 64 bits so that an id can be checked before it is narrowed: 4294967297 is refused here,
// but cut to 32 bits it would become 1.
Status CheckMeterId(uint64_t meterId) {
    if (meterId == 0 || meterId > kMaxMeterId)
        return Fail(fmt::format("Meter ID 无效 (允许 1 到 {}): {}", kMaxMeterId, meterId), ErrorKind::Invalid);
    return {};
}

RyuMeterEntry BuildMeterEntry(uint64_t dpid, uint32_t meterId, uint32_t rate, uint32_t burstSize) {
    RyuMeterEntry e;
    e.DPID = dpid;
    e.MeterID = meterId;
    e.Flags = {"KBPS", "BURST"};
    e.Bands = {MeterBand{"DROP", rate, burstSize}};
    return e;
}

// Flags and Bands keep their defaults, since the switch and the id are enough to name the meter.
RyuMeterEntry MeterDeleteEntry(uint64_t dpid, uint32_t meterId) {
    RyuMeterEntry e;
    e.DPID = dpid;
    e.MeterID = meterId;
    return e;
}

// ordered_json keeps the keys in the order written here; plain json would sort them.
nlohmann::ordered_json MeterRecordJson(const MeterFlowRecord& r) {
    return {{"id", r.ID},
            {"dpid", r.DPID},
            {"meter_id", r.MeterID},
            {"rate", r.Rate},
            {"burst_size", r.BurstSize},
            {"flags", r.Flags},
            {"create_time", FormatRfc3339(r.CreateTime)},
            {"last_update_time", FormatRfc3339(r.UpdateTime)}};
}

std::string DescribeMeterEntry(const RyuMeterEntry& e) {
    std::string bands;
    for (const auto& b : e.Bands) {
        if (!bands.empty()) bands += " ";
        // Doubled braces print as single literal ones. An entry without bands ends in "Bands:[]".
        bands += fmt::format("{{Type:{} Rate:{} BurstSize:{}}}", b.Type, b.Rate, b.BurstSize);
    }
    return fmt::format("{{DPID:{} MeterID:{} Flags:[{}] Bands:[{}]}}", e.DPID, e.MeterID, fmt::join(e.Flags, " "),
                       bands);
}

}  // namespace vantrel::model
