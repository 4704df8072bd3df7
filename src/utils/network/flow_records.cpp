/*
 * Keeps the rows of flow_records: it builds a record from a switch entry, inserts it when no
 * matching row is there, and reads, describes or deletes rows by guest, switch, table, net name or
 * cookie. Saving goes through findOrCreate inside a transaction, so the lookup and the insert it
 * decides on stay together, and a found row loses its mark in flow_withdrawals. Reads of whole
 * records select kColumns and pass through readRecords, which gives back the full list or the
 * first error. The guest listing and the search for another owner leave marked rows out; the other
 * reads return them as well.
 */
#include "utils/network/flow_records.h"

#include <chrono>

#include "core/log.h"

namespace vantrel::utils {

namespace {

// The SELECTs that return whole records share this list, and readRecord fetches each column by
// name. A column added to one must be added to the other, or reading a row fails or the value is
// left out.
constexpr const char* kColumns =
    "id, created_at, updated_at, dpid, cookie, table_id, priority, net_name, kvm_id, match_json, "
    "instructions_json";

// The reader takes all eleven columns first and is asked for its status once at the end, so a
// half-filled record is dropped and never returned.
Result<model::FlowRecord> readRecord(const db::Row& row) {
    model::FlowRecord r;
    db::RowReader in(row);
    in("id", r.ID)("created_at", r.CreatedAt)("updated_at", r.UpdatedAt)("dpid", r.DPID)("cookie", r.Cookie);
    in("table_id", r.TableID)("priority", r.Priority)("net_name", r.NetName)("kvm_id", r.KvmId);
    in("match_json", r.MatchJSON)("instructions_json", r.InstructionsJSON);
    if (!in.status()) return Fail(in.status().error());
    return r;
}

// Takes the query's Result as it is, so a caller can pass db.Query straight in and a database
// error comes out unchanged. One unreadable row fails the whole list; no rows give an empty
// vector, not an error.
Result<std::vector<model::FlowRecord>> readRecords(Result<std::vector<db::Row>> rows) {
    if (!rows) return Fail(rows.error());
    std::vector<model::FlowRecord> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto r = readRecord(row);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

// ID and both time stamps stay at their defaults, and findOrCreate later reads a zero stamp as
// "now". Match and actions become text here, and lookups compare the match as that text, so equal
// matches have to serialise to equal strings.
model::FlowRecord FlowRecordOf(const model::FlowEntry& entry, const std::string& netName, uint64_t kvmId) {
    model::FlowRecord r;
    r.DPID = entry.DPID;
    r.Cookie = entry.Cookie;
    r.TableID = entry.TableID;
    r.Priority = entry.Priority;
    r.NetName = netName;
    r.KvmId = kvmId;
    r.MatchJSON = model::MatchJSON(entry.Match);
    r.InstructionsJSON = model::InstructionsJSON(entry.Actions);
    return r;
}

namespace {

// The id of the row find-or-create would leave unchanged, 0 when none.
Result<uint64_t> existing(db::Session& s, const model::FlowRecord& r) {
    // Priority, KvmId and InstructionsJSON are not part of the key. A record that differs from a
    // stored row in these alone finds that row, and the row keeps its old values.
    std::string sql = "SELECT id FROM flow_records WHERE dpid = ? AND cookie = ? AND net_name = ? AND match_json = ?";
    db::Params params{r.DPID, r.Cookie, r.NetName, r.MatchJSON};
    // Table id 0 means "any table": such a record also finds a row in table 3. The parameter is
    // appended last because placeholders are filled by position.
    if (r.TableID != 0) {
        sql += " AND table_id = ?";
        params.emplace_back(r.TableID);
    }
    // Without the table condition several rows can match; the order makes the oldest id the answer
    // each time.
    sql += " ORDER BY id LIMIT 1";
    auto found = s.Query(sql, params);
    if (!found) return Fail(found.error());
    // 0 is the sign for "no row", which works as long as no stored row has id 0.
    if (found->empty()) return uint64_t{0};
    return found->front().Int<uint64_t>("id");
}

Result<bool> findOrCreate(db::Session& s, const model::FlowRecord& r) {
    auto found = existing(s, r);
    if (!found) return Fail(found.error());
    // The row itself is not updated. Where it carries no mark the DELETE removes nothing and that
    // is no error; false tells the caller that nothing was inserted.
    if (*found != 0) {
        // The entry is wanted again: a mark to withdraw it goes.
        if (auto n = s.Exec("DELETE FROM flow_withdrawals WHERE record_id = ?", {*found}); !n) return Fail(n.error());
        return false;
    }
    // Time stamps the record already carries (one handed over by another
    // host) are kept; a record built here gets both set to now.
    const auto now = std::chrono::system_clock::now();
    // Each stamp is judged alone: a record with a CreatedAt but a zero UpdatedAt keeps the first
    // and gets now for the second.
    const SystemTime created = r.CreatedAt == SystemTime{} ? now : r.CreatedAt;
    const SystemTime updated = r.UpdatedAt == SystemTime{} ? now : r.UpdatedAt;
    auto id = s.Insert(
        "INSERT INTO flow_records (created_at, updated_at, dpid, cookie, table_id, priority, net_name, "
        "kvm_id, match_json, instructions_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {created, updated, r.DPID, r.Cookie, r.TableID, r.Priority, r.NetName, r.KvmId, r.MatchJSON, r.InstructionsJSON});
    if (!id) return Fail(id.error());
    return true;
}

}  // namespace

// The transaction body can return only a Status, so the flag leaves through the captured variable.
// It is read after the transaction has succeeded; a failure there gives the error, whatever the
// flag says.
Result<bool> FindOrCreateFlowRecord(db::Database& db, const model::FlowRecord& r) {
    bool inserted = false;
    auto st = db.Transaction([&](db::Session& s) -> Status {
        auto r2 = findOrCreate(s, r);
        if (!r2) return Fail(r2.error());
        inserted = *r2;
        return {};
    });
    if (!st) return Fail(st.error());
    return inserted;
}

// Uses the same lookup as findOrCreate, so both agree on what counts as the same entry, but it
// leaves a withdrawal mark in place. A marked row counts as existing.
Result<bool> FlowRecordExists(db::Database& db, const model::FlowRecord& r) {
    bool found = false;
    auto st = db.Transaction([&](db::Session& s) -> Status {
        auto r2 = existing(s, r);
        if (!r2) return Fail(r2.error());
        found = *r2 != 0;
        return {};
    });
    if (!st) return Fail(st.error());
    return found;
}

// Logging comes before the transaction, so the lines appear even for records that are rolled back
// later. A record listed twice is inserted once: the second lookup runs in the same session and
// finds the first one's row.
Status SaveFlowRecords(db::Database& db, const std::vector<model::FlowRecord>& records) {
    for (const auto& r : records) log::Printf("对应的流表记录为：{}", DescribeFlowRecord(r));
    return db.Transaction([&](db::Session& s) -> Status {
        for (const auto& r : records)
            if (auto done = findOrCreate(s, r); !done) return Fail(done.error());
        return {};
    });
}

// Doubled braces print one literal brace, so the line reads {DPID:1 Cookie:2 ...}.
std::string DescribeFlowRecord(const model::FlowRecord& r) {
    return fmt::format(
        "{{DPID:{} Cookie:{} TableID:{} Priority:{} NetName:{} KvmId:{} MatchJSON:{} InstructionsJSON:{}}}", r.DPID,
        r.Cookie, r.TableID, r.Priority, r.NetName, r.KvmId, r.MatchJSON, r.InstructionsJSON);
}

// Whether a row was inserted or found is dropped here; a caller that needs to know uses
// FindOrCreateFlowRecord.
Status SaveFlowToDb(db::Database& db, const std::string& netName, uint64_t kvmId, const model::FlowEntry& entry) {
    const auto record = FlowRecordOf(entry, netName, kvmId);
    log::Printf("对应的流表记录为：{}", DescribeFlowRecord(record));
    auto r = FindOrCreateFlowRecord(db, record);
    if (!r) return Fail(r.error());
    return {};
}

// Selects by kvm_id, whatever the name suggests.
Result<std::vector<model::FlowRecord>> GetFlowRecordsByVmName(db::Database& db, uint64_t kvmId) {
    auto r = readRecords(db.Query(fmt::format("SELECT {} FROM flow_records WHERE kvm_id = ? AND id NOT IN "
                                              "(SELECT record_id FROM flow_withdrawals) ORDER BY id",
                                              kColumns),
                                  {kvmId}));
    if (!r) return Fail(r.error().wrap("查询数据库流表记录失败: "));
    return r;
}

// Marked records count here, so a switch where the guest has nothing but marked rows is still
// listed.
Result<std::vector<uint64_t>> GetFlowDpidsByKvmId(db::Database& db, uint64_t kvmId) {
    auto rows = db.Query("SELECT DISTINCT dpid FROM flow_records WHERE kvm_id = ? ORDER BY dpid", {kvmId});
    if (!rows) return Fail(rows.error());
    std::vector<uint64_t> out;
    for (const auto& row : *rows) {
        uint64_t dpid = 0;
        db::RowReader in(row);
        in("dpid", dpid);
        if (!in.status()) return Fail(in.status().error());
        out.push_back(dpid);
    }
    return out;
}

Result<std::vector<model::FlowRecord>> GetFlowRecordsByDpid(db::Database& db, uint64_t dpid) {
    return readRecords(
        db.Query(fmt::format("SELECT {} FROM flow_records WHERE dpid = ? ORDER BY id", kColumns), {dpid}));
}

Result<std::vector<model::FlowRecord>> GetFlowRecordsByNetName(db::Database& db, const std::string& netName) {
    return readRecords(
        db.Query(fmt::format("SELECT {} FROM flow_records WHERE net_name = ? ORDER BY id", kColumns), {netName}));
}

Result<std::vector<model::FlowRecord>> GetFlowRecordsByKvmAndNetName(db::Database& db, uint64_t kvmId,
                                                                     const std::string& netName) {
    return readRecords(db.Query(
        fmt::format("SELECT {} FROM flow_records WHERE kvm_id = ? AND net_name = ? ORDER BY id", kColumns),
        {kvmId, netName}));
}

// The match is compared as text, so the same fields in another order are not found. Table id 0
// means table 0 here, not "any table" as in the find-or-create lookup.
Result<std::vector<model::FlowRecord>> FindFlowRecordsByMatch(db::Database& db, uint64_t dpid, int tableId,
                                                              const std::string& netName,
                                                              const std::string& matchJson) {
    return readRecords(db.Query(fmt::format("SELECT {} FROM flow_records WHERE dpid = ? AND table_id = ? AND "
                                            "net_name = ? AND match_json = ? ORDER BY id",
                                            kColumns),
                                {dpid, tableId, netName, matchJson}));
}

// Cookie and net name are left out of the comparison, since switch, table, priority and match
// decide whether two records mean one switch entry. With rows of guests 7 and 9 for the same
// entry, a record of guest 7 yields 9.
Result<std::optional<uint64_t>> OtherOwnerOfEntry(db::Database& db, const model::FlowRecord& r) {
    auto rows = db.Query(
        "SELECT kvm_id FROM flow_records WHERE dpid = ? AND table_id = ? AND priority = ? AND match_json = ? "
        "AND kvm_id != ? AND id NOT IN (SELECT record_id FROM flow_withdrawals) ORDER BY id LIMIT 1",
        {r.DPID, r.TableID, r.Priority, r.MatchJSON, r.KvmId});
    if (!rows) return Fail(rows.error());
    // 0 is a real owner number here, so "nobody" is an empty optional and not 0.
    if (rows->empty()) return std::optional<uint64_t>{};
    auto id = rows->front().Int<uint64_t>("kvm_id");
    if (!id) return Fail(id.error());
    return std::optional<uint64_t>{*id};
}

Result<int64_t> DeleteFlowRecordById(db::Database& db, uint64_t id) {
    return db.Exec("DELETE FROM flow_records WHERE id = ?", {id});
}

Result<std::vector<model::FlowRecord>> GetFlowRecordsByTable(db::Database& db, uint64_t dpid, int tableId) {
    return readRecords(db.Query(
        fmt::format("SELECT {} FROM flow_records WHERE dpid = ? AND table_id = ? ORDER BY id", kColumns),
        {dpid, tableId}));
}

// Both conditions must hold: rows with the same cookie on another switch stay.
Result<int64_t> DeleteFlowRecordsByCookie(db::Database& db, uint64_t dpid, uint64_t cookie) {
    return db.Exec("DELETE FROM flow_records WHERE dpid = ? AND cookie = ?", {dpid, cookie});
}

Result<int64_t> DeleteFlowRecordsByDpid(db::Database& db, uint64_t dpid) {
    return db.Exec("DELETE FROM flow_records WHERE dpid = ?", {dpid});
}

Result<int64_t> DeleteFlowRecordsByKvmId(db::Database& db, uint64_t kvmId) {
    return db.Exec("DELETE FROM flow_records WHERE kvm_id = ?", {kvmId});
}

}  // namespace vantrel::utils
