/*
 * Keeps the database's flow records in line with QoS entries on the switch. Saving looks for a
 * record with the same switch, table, net name and match, then updates it or inserts a new one;
 * deleting goes the other way, from a meter id to the records that use it. The meter id exists
 * only inside the stored instruction JSON, so deletion parses each candidate through
 * MeterIdOfInstructions. Both writers do their reads and writes inside one transaction.
 */
#include "utils/network/qos_records.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "utils/network/flow_records.h"

namespace vantrel::utils {

// The first METER action settles the result: [{"type":"METER","meter_id":7}] gives 7. If its id is
// missing, negative, not an integer or above 32 bits, the result is 0 and later actions are not
// consulted.
Result<uint32_t> MeterIdOfInstructions(const std::string& instructionsJson) {
    auto j = nlohmann::json::parse(instructionsJson, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return Failf("解析数据库指令 JSON 失败: 不是动作列表: {}", instructionsJson);
    for (const auto& a : j) {
        if (!a.is_object()) continue;
        auto t = a.find("type");
        if (t == a.end() || !t->is_string() || t->get<std::string>() != "METER") continue;
        auto id = a.find("meter_id");
        if (id == a.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX) return 0u;
        return id->get<uint32_t>();
    }
    return 0u;
}

Status SaveQosFlowRecord(db::Database& db, const std::string& netName, uint64_t kvmId, const model::FlowEntry& entry) {
    const auto r = FlowRecordOf(entry, netName, kvmId);
    log::Printf("对应的流表记录为：{}", DescribeFlowRecord(r));
    return db.Transaction([&](db::Session& s) -> Status {
        const auto now = std::chrono::system_clock::now();
        // Cookie and priority are left out of the search because they are among the values being
        // replaced. Should several records match, the one with the lowest id is updated.
        auto found = s.Query(
            "SELECT id FROM flow_records WHERE dpid = ? AND table_id = ? AND net_name = ? AND match_json = ? "
            "ORDER BY id LIMIT 1",
            {r.DPID, r.TableID, r.NetName, r.MatchJSON});
        if (!found) return Fail(found.error());
        if (!found->empty()) {
            auto id = found->front().Int<uint64_t>("id");
            if (!id) return Fail(id.error());
            auto n = s.Exec(
                "UPDATE flow_records SET cookie = ?, priority = ?, kvm_id = ?, instructions_json = ?, updated_at = ? "
                "WHERE id = ?",
                {r.Cookie, r.Priority, r.KvmId, r.InstructionsJSON, now, *id});
            if (!n) return Fail(n.error());
            // The entry is wanted again: a mark to withdraw it goes.
            if (auto m = s.Exec("DELETE FROM flow_withdrawals WHERE record_id = ?", {*id}); !m) return Fail(m.error());
            return {};
        }
        auto id = s.Insert(
            "INSERT INTO flow_records (created_at, updated_at, dpid, cookie, table_id, priority, net_name, kvm_id, "
            "match_json, instructions_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {now, now, r.DPID, r.Cookie, r.TableID, r.Priority, r.NetName, r.KvmId, r.MatchJSON, r.InstructionsJSON});
        if (!id) return Fail(id.error());
        return {};
    });
}

Result<int64_t> DeleteQosRecordsOfMeter(db::Database& db, uint64_t dpid, uint32_t meterId) {
    int64_t deleted = 0;
    auto st = db.Transaction([&](db::Session& s) -> Status {
        // SQL narrows the rows to the switch and the QoS table; the meter itself is compared
        // below. The switch must be part of the filter, since meter ids are numbered per switch.
        auto rows = s.Query("SELECT id, instructions_json FROM flow_records WHERE dpid = ? AND table_id = ?",
                            {dpid, kQosTable});
        if (!rows) return Fail(rows.error());
        for (const auto& row : *rows) {
            auto id = row.Int<uint64_t>("id");
            auto ins = row.Text("instructions_json");
            // A row that cannot be read, or whose instructions do not parse, is left in place and
            // does not stop the others from being deleted.
            if (!id || !ins) continue;
            auto m = MeterIdOfInstructions(*ins);
            if (!m || *m != meterId) continue;
            auto n = s.Exec("DELETE FROM flow_records WHERE id = ?", {*id});
            if (!n) return Fail(n.error());
            deleted += *n;
        }
        return {};
    });
    if (!st) return Fail(st.error());
    return deleted;
}

}  // namespace vantrel::utils
