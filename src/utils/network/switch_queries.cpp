/*
 * Asks the controller about the state of its switches: meters, flow counts and which switches are
 * connected. The queries share getJson, which covers transport, status and parsing, and each then
 * checks the part of the reply it needs. Per-switch replies are objects keyed by the DPID in
 * decimal, while the switch list is a plain array. WaitSwitchMeter builds on GetSwitchMeter and
 * repeats it until the meter is as wanted or time runs out.
 */
#include "utils/network/switch_queries.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::utils {

namespace {

// The prefix goes in front of each failure, so callers pass the error on without wrapping it
// again.
Result<nlohmann::json> getJson(RyuClient& ryu, const std::string& path, const char* prefix) {
    auto reply = ryu.Get(path);
    if (!reply) return Fail(reply.error().wrap(prefix));
    if (reply->status != 200) return Failf("{}HTTP {}: {}", prefix, reply->status, reply->body);
    auto j = nlohmann::json::parse(reply->body, nullptr, false);
    if (j.is_discarded()) return Failf("{}回复不是 JSON", prefix);
    return j;
}

// Only a meter with exactly one band can match; with no band or two the answer is false, even if
// one of them equals `want`.
bool sameBands(const std::vector<model::MeterBand>& got, const model::MeterBand& want) {
    return got.size() == 1 && got[0].Type == want.Type && got[0].Rate == want.Rate &&
           got[0].BurstSize == want.BurstSize;
}

}  // namespace

// Three outcomes must be kept apart: an error means the state is unknown, an empty optional means
// the switch answered and has no such meter, and a list, possibly empty, means the meter exists.
Result<std::optional<std::vector<model::MeterBand>>> GetSwitchMeter(RyuClient& ryu, uint64_t dpid,
                                                                    uint32_t meterId) {
    constexpr const char* prefix = "查询交换机 Meter 配置失败: ";
    auto j = getJson(ryu, fmt::format("/stats/meterconfig/{}", dpid), prefix);
    if (!j) return Fail(j.error());
    auto list = j->find(std::to_string(dpid));
    if (!j->is_object() || list == j->end() || !list->is_array()) return Failf("{}回复中没有交换机 {}", prefix, dpid);
    for (const auto& m : *list) {
        if (!m.is_object()) continue;
        auto id = m.find("meter_id");
        if (id == m.end() || !id->is_number_unsigned() || id->get<uint64_t>() != meterId) continue;
        std::vector<model::MeterBand> bands;
        if (auto b = m.find("bands"); b != m.end() && b->is_array()) {
            for (const auto& band : *b) {
                // A field that is missing or of another type keeps the default of MeterBand; the
                // band is still added, so the number of bands stays true to the reply.
                model::MeterBand out;
                if (auto t = band.find("type"); t != band.end() && t->is_string()) out.Type = t->get<std::string>();
                if (auto r = band.find("rate"); r != band.end() && r->is_number_unsigned())
                    out.Rate = r->get<uint32_t>();
                if (auto s = band.find("burst_size"); s != band.end() && s->is_number_unsigned())
                    out.BurstSize = s->get<uint32_t>();
                bands.push_back(std::move(out));
            }
        }
        return bands;
    }
    return std::nullopt;
}

// With `want` set this waits for a meter with that single band; without it, for the meter to be
// gone. A failed query counts as "not yet" and is tried again, so an unreachable controller ends
// in false rather than an error.
bool WaitSwitchMeter(RyuClient& ryu, uint64_t dpid, uint32_t meterId, std::optional<model::MeterBand> want,
                     std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = GetSwitchMeter(ryu, dpid, meterId);
        if (got) {
            if (!want && !*got) return true;
            if (want && *got && sameBands(**got, *want)) return true;
        }
        // The deadline is checked after the query, so even a zero limit asks once. The call can
        // outlast `limit` by a sleep and a query: with a limit of 1000 ms and an interval of 300
        // ms, the last query starts at 1200 ms or later.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(interval);
    }
}

Result<uint64_t> GetSwitchFlowCount(RyuClient& ryu, uint64_t dpid) {
    constexpr const char* prefix = "查询交换机流表数量失败: ";
    auto j = getJson(ryu, fmt::format("/stats/aggregateflow/{}", dpid), prefix);
    if (!j) return Fail(j.error());
    auto list = j->find(std::to_string(dpid));
    // The count is read from the first element of the switch's list, so an empty list is an error
    // and not a count of zero.
    if (!j->is_object() || list == j->end() || !list->is_array() || list->empty() || !list->front().is_object())
        return Failf("{}回复中没有交换机 {}", prefix, dpid);
    auto n = list->front().find("flow_count");
    if (n == list->front().end() || !n->is_number_unsigned()) return Failf("{}回复中没有 flow_count", prefix);
    return n->get<uint64_t>();
}

Result<std::set<uint32_t>> GetSwitchMeterIds(RyuClient& ryu, uint64_t dpid) {
    constexpr const char* prefix = "查询交换机 Meter 配置失败: ";
    auto j = getJson(ryu, fmt::format("/stats/meterconfig/{}", dpid), prefix);
    if (!j) return Fail(j.error());
    auto list = j->find(std::to_string(dpid));
    if (!j->is_object() || list == j->end() || !list->is_array()) return Failf("{}回复中没有交换机 {}", prefix, dpid);
    std::set<uint32_t> out;
    for (const auto& m : *list) {
        if (!m.is_object()) continue;
        auto id = m.find("meter_id");
        // The width is checked before narrowing, as a larger id would otherwise wrap to another
        // meter's number. Records without a usable id are skipped.
        if (id != m.end() && id->is_number_unsigned() && id->get<uint64_t>() <= UINT32_MAX)
            out.insert(id->get<uint32_t>());
    }
    return out;
}

Result<std::vector<uint64_t>> GetConnectedSwitches(RyuClient& ryu) {
    constexpr const char* prefix = "查询控制器交换机列表失败: ";
    auto j = getJson(ryu, "/stats/switches", prefix);
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Failf("{}回复不是列表", prefix);
    std::vector<uint64_t> out;
    // Elements that are not non-negative integers are passed over, and an empty list is a valid
    // answer: no switch is connected.
    for (const auto& v : *j)
        if (v.is_number_unsigned()) out.push_back(v.get<uint64_t>());
    return out;
}

}  // namespace vantrel::utils
