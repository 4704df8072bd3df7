/*
 * Converts flow records to and from the JSON array that travels with a moved guest. The keys
 * written by the encoder must match those in MigratedFlowRecord's binding, because the decoder
 * reads the fields through it.
 */
#include "model/migrated_flows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"

namespace vantrel::model {

Result<std::vector<MigratedFlowRecord>> ParseMigratedFlows(std::string_view body) {
    auto j = bind::ParseBody(body);
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail("请求体必须是 JSON 数组", ErrorKind::Invalid);
    std::vector<MigratedFlowRecord> out;
    out.reserve(j->size());
    for (size_t i = 0; i < j->size(); ++i) {
        // One record that fails to bind rejects the whole body, with its position counted from 1.
        auto rec = bind::FromJsonValue<MigratedFlowRecord>((*j)[i]);
        if (!rec) return Fail(fmt::format("第 {} 条流表记录: {}", i + 1, rec.error().text()), ErrorKind::Invalid);
        out.push_back(std::move(*rec));
    }
    return out;
}

Result<std::string> EncodeMigratedFlows(const std::vector<FlowRecord>& records) {
    // Starts as an explicit array so that no records encode as "[]"; a default json value would
    // give "null", which ParseMigratedFlows refuses.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : records) {
        list.push_back({{"id", r.ID},
                        {"created_at", FormatRfc3339(r.CreatedAt)},
                        {"updated_at", FormatRfc3339(r.UpdatedAt)},
                        {"DPID", r.DPID},
                        {"Cookie", r.Cookie},
                        {"TableID", r.TableID},
                        {"Priority", r.Priority},
                        {"NetName", r.NetName},
                        {"KvmId", r.KvmId},
                        {"MatchJSON", r.MatchJSON},
                        {"InstructionsJSON", r.InstructionsJSON}});
    }
    try {
        // dump throws on text that is not valid UTF-8, and the catch turns that into an error
        // result.
        return list.dump();
    } catch (const nlohmann::json::exception& e) {
        return Fail(e.what(), ErrorKind::Invalid);
    }
}

}  // namespace vantrel::model
