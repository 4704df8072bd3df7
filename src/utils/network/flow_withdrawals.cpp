/*
 * Keeps the marks that say which flow records are to be withdrawn, held in flow_withdrawals by
 * record id. MarkFlowsToWithdraw sets them, GetWithdrawnRecords joins them with the records of one
 * switch, and DeleteWithdrawnRecords removes records together with their marks. Both writing
 * functions run in one transaction and also clear marks whose record no longer exists.
 */
#include "utils/network/flow_withdrawals.h"

#include <chrono>

#include <fmt/format.h>

#include "utils/network/flow_records.h"

namespace vantrel::utils {

namespace {

// A leftover mark would count against any later record given the same id, so marking and deleting
// both run this.
constexpr const char* kForgetOrphans =
    "DELETE FROM flow_withdrawals WHERE record_id NOT IN (SELECT id FROM flow_records)";

}  // namespace

Result<int64_t> MarkFlowsToWithdraw(db::Database& db, uint64_t dpid, uint64_t cookie) {
    int64_t marked = 0;
    auto st = db.Transaction([&](db::Session& s) -> Status {
        if (auto n = s.Exec(kForgetOrphans); !n) return Fail(n.error());
        auto n = s.Exec(
            "INSERT OR IGNORE INTO flow_withdrawals (record_id, created_at) "
            "SELECT id, ? FROM flow_records WHERE dpid = ? AND cookie = ?",
            {std::chrono::system_clock::now(), dpid, cookie});
        if (!n) return Fail(n.error());
        // Counts the marks instead of using the insert's result, which leaves out records marked
        // earlier. With two of three records already marked, the insert adds one and the count
        // gives three.
        auto rows = s.Query(
            "SELECT count(*) AS n FROM flow_withdrawals w JOIN flow_records r ON r.id = w.record_id "
            "WHERE r.dpid = ? AND r.cookie = ?",
            {dpid, cookie});
        if (!rows) return Fail(rows.error());
        // An aggregate without GROUP BY returns one row even when nothing matches, so front() has
        // a row to read.
        auto count = rows->front().Int<int64_t>("n");
        if (!count) return Fail(count.error());
        marked = *count;
        return {};
    });
    if (!st) return Fail(st.error());
    return marked;
}

Result<std::vector<model::FlowRecord>> GetWithdrawnRecords(db::Database& db, uint64_t dpid) {
    auto all = GetFlowRecordsByDpid(db, dpid);
    if (!all) return Fail(all.error());
    auto marked = WithdrawnRecordIds(db);
    if (!marked) return Fail(marked.error());
    std::vector<model::FlowRecord> out;
    for (auto& r : *all)
        if (marked->count(r.ID)) out.push_back(std::move(r));
    return out;
}

Result<std::set<uint64_t>> WithdrawnRecordIds(db::Database& db) {
    auto rows = db.Query("SELECT record_id FROM flow_withdrawals");
    if (!rows) return Fail(rows.error());
    std::set<uint64_t> out;
    for (const auto& row : *rows) {
        auto id = row.Int<uint64_t>("record_id");
        if (!id) return Fail(id.error());
        out.insert(*id);
    }
    return out;
}

// An id without a record deletes nothing and is no error. The orphan clean-up comes last because
// these marks lose their record only through the deletes before it.
Status DeleteWithdrawnRecords(db::Database& db, const std::vector<uint64_t>& ids) {
    return db.Transaction([&](db::Session& s) -> Status {
        for (uint64_t id : ids)
            if (auto n = s.Exec("DELETE FROM flow_records WHERE id = ?", {id}); !n) return Fail(n.error());
        if (auto n = s.Exec(kForgetOrphans); !n) return Fail(n.error());
        return {};
    });
}

}  // namespace vantrel::utils
