/*
 * Reads and writes the three security-group tables. Values are always bound; only constant column
 * lists and conditions are formatted into the SQL. Functions taking a Database run one locked
 * statement each, while those taking a Session join the caller's transaction. For rules,
 * kIdentityWhere with identityParams picks rows by identity, insertRule writes them, and
 * kRuleColumns with readRule turns rows back into records. An update or delete that matches no row
 * still succeeds.
 */
#include "utils/db/secgroup_records.h"

#include <chrono>

#include <fmt/format.h>

namespace vantrel::db {

namespace {

SystemTime now() { return std::chrono::system_clock::now(); }

// The protocol number lives in a text column; it is bound as its decimal text
// so that comparisons and stored values agree whatever the column's affinity.
std::string protocolText(uint8_t protocol) { return std::to_string(protocol); }

// readRule fetches these by name, so a column it starts to read must be added here as well.
constexpr const char* kRuleColumns =
    "id, sg_id, direction, protocol, src_ip, dst_ip, src_port, dst_port, action, priority";

// The placeholders are filled by position from identityParams, so both must change together.
// Action and priority are left out: rules that differ only in those count as the same rule.
constexpr const char* kIdentityWhere =
    "sg_id = ? AND direction = ? AND protocol = ? AND src_ip = ? AND dst_ip = ? AND src_port = ? AND dst_port = ?";

Params identityParams(const model::SGRuleRecord& r) {
    return {r.SGID,   model::SgDirectionText(r.Direction), protocolText(r.Protocol), r.SrcIP, r.DstIP, r.SrcPort,
            r.DstPort};
}

Result<model::SGRuleRecord> readRule(const Row& row) {
    model::SGRuleRecord r;
    std::string direction;
    RowReader in(row);
    in("id", r.ID)("sg_id", r.SGID)("direction", direction)("protocol", r.Protocol)("src_ip", r.SrcIP);
    in("dst_ip", r.DstIP)("src_port", r.SrcPort)("dst_port", r.DstPort)("action", r.Action)("priority", r.Priority);
    // Checked before the direction is parsed, so a failed read is reported as itself and not as a
    // bad direction.
    VANTREL_TRY(in.status());
    r.Direction = VANTREL_TRY(model::ParseSgDirection(direction));
    return r;
}

// The same insert on the shared handle or inside a transaction.
template <typename Conn>
Result<int64_t> insertRule(Conn& c, const model::SGRuleRecord& r) {
    // One clock reading serves both time columns, so a new row has create_time equal to
    // update_time.
    const SystemTime t = now();
    return c.Insert(
        "INSERT INTO sg_rule_records (sg_id, direction, protocol, src_ip, dst_ip, src_port, dst_port, action, "
        "priority, create_time, update_time) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        {r.SGID, model::SgDirectionText(r.Direction), protocolText(r.Protocol), r.SrcIP, r.DstIP, r.SrcPort, r.DstPort,
         r.Action, r.Priority, t, t});
}

// COUNT(*) without GROUP BY gives exactly one row, so row 0 exists once the error case is handled.
// The query must name its column n.
Result<int64_t> countOf(Result<std::vector<Row>> rows) {
    if (!rows) return Fail(rows.error());
    return (*rows)[0].Int64("n");
}

}  // namespace

// --- groups ---------------------------------------------------------------------

Result<bool> SecurityGroupExists(Database& db, uint32_t id) {
    return VANTREL_TRY(countOf(db.Query("SELECT COUNT(*) AS n FROM security_group_records WHERE id = ?", {id}))) > 0;
}

Status InsertSecurityGroup(Session& s, const model::SecurityGroupRecord& g) {
    const SystemTime t = now();
    VANTREL_TRY(s.Insert(
        "INSERT INTO security_group_records (id, name, description, create_time, update_time) VALUES (?,?,?,?,?)",
        {g.ID, g.Name, g.Description, t, t}));
    return {};
}

Result<std::vector<model::SecurityGroupRecord>> ListSecurityGroups(Database& db) {
    auto rows = VANTREL_TRY(db.Query("SELECT id, name, description FROM security_group_records ORDER BY id"));
    std::vector<model::SecurityGroupRecord> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        model::SecurityGroupRecord g;
        RowReader in(row);
        in("id", g.ID)("name", g.Name)("description", g.Description);
        // One unreadable group fails the whole list, unlike ListSGRules, which sets bad rows
        // aside.
        VANTREL_TRY(in.status());
        out.push_back(std::move(g));
    }
    return out;
}

Status DeleteSecurityGroupRecord(Session& s, uint32_t id) {
    VANTREL_TRY(s.Exec("DELETE FROM security_group_records WHERE id = ?", {id}));
    return {};
}

// --- rules ----------------------------------------------------------------------

Result<int64_t> InsertSGRule(Database& db, const model::SGRuleRecord& rule) { return insertRule(db, rule); }
// The overload for use inside Database::Transaction, where a call on the Database from the same
// thread fails.
Result<int64_t> InsertSGRule(Session& s, const model::SGRuleRecord& rule) { return insertRule(s, rule); }

Result<std::optional<int64_t>> FindSGRule(Database& db, const model::SGRuleRecord& rule) {
    // Several stored rules can share an identity; ordering by id makes the choice among them
    // repeatable.
    auto rows =
        VANTREL_TRY(db.Query(fmt::format("SELECT id FROM sg_rule_records WHERE {} ORDER BY id LIMIT 1", kIdentityWhere),
                             identityParams(rule)));
    if (rows.empty()) return std::optional<int64_t>();
    return std::optional<int64_t>(VANTREL_TRY(rows[0].Int64("id")));
}

Status UpdateSGRuleAttributes(Database& db, int64_t id, uint8_t action, uint32_t priority) {
    VANTREL_TRY(db.Exec("UPDATE sg_rule_records SET action = ?, priority = ?, update_time = ? WHERE id = ?",
                        {action, priority, now(), id}));
    return {};
}

Result<int64_t> DeleteSGRules(Database& db, const model::SGRuleRecord& rule) {
    // Duplicates go together: two stored copies return 2, and no match returns 0.
    return db.Exec(fmt::format("DELETE FROM sg_rule_records WHERE {}", kIdentityWhere), identityParams(rule));
}

// Taking a Session lets this share a transaction with DeleteSecurityGroupRecord, which does not
// remove the rules itself.
Status DeleteSGRulesOfGroup(Session& s, uint32_t sgId) {
    VANTREL_TRY(s.Exec("DELETE FROM sg_rule_records WHERE sg_id = ?", {sgId}));
    return {};
}

Result<SGRuleRows> ListSGRules(Database& db, std::optional<uint32_t> sgId) {
    // Only an absent sgId selects the whole table; a given 0 is bound like any other id and
    // returns the rules of group 0.
    auto rows = VANTREL_TRY(
        sgId
            ? db.Query(fmt::format("SELECT {} FROM sg_rule_records WHERE sg_id = ? ORDER BY id", kRuleColumns), {*sgId})
            : db.Query(fmt::format("SELECT {} FROM sg_rule_records ORDER BY id", kRuleColumns)));
    SGRuleRows out;
    for (const auto& row : rows) {
        // A bad row is set aside and the loop goes on: with rows 1, 2 and 3 and the direction "X"
        // in row 2, rules holds 1 and 3 and unreadable holds one error.
        auto rule = readRule(row);
        if (rule)
            out.rules.push_back(std::move(*rule));
        else
            out.unreadable.push_back(rule.error());
    }
    return out;
}

Result<uint32_t> CountSGRules(Database& db, uint32_t sgId, model::SgDirection direction) {
    // The direction is bound as the same text that insertRule stores; any other spelling would
    // count nothing.
    auto rows = VANTREL_TRY(db.Query("SELECT COUNT(*) AS n FROM sg_rule_records WHERE sg_id = ? AND direction = ?",
                                     {sgId, model::SgDirectionText(direction)}));
    return rows[0].Int<uint32_t>("n");
}

// --- bindings -------------------------------------------------------------------

Status InsertSGBinding(Database& db, uint32_t sgId, const std::string& prefix) {
    // The composite key on sg_id and vm_prefix is what rejects a repeated pair.
    VANTREL_TRY(db.Insert("INSERT INTO sg_interface_records (sg_id, vm_prefix, create_time) VALUES (?,?,?)",
                          {sgId, prefix, now()}));
    return {};
}

Status DeleteSGBinding(Database& db, uint32_t sgId, const std::string& prefix) {
    VANTREL_TRY(db.Exec("DELETE FROM sg_interface_records WHERE sg_id = ? AND vm_prefix = ?", {sgId, prefix}));
    return {};
}

Result<int64_t> CountSGBindings(Database& db, uint32_t sgId) {
    return countOf(db.Query("SELECT COUNT(*) AS n FROM sg_interface_records WHERE sg_id = ?", {sgId}));
}

Result<std::vector<model::SGInterfaceRecord>> ListSGBindings(Database& db) {
    // Without ORDER BY the row order is up to SQLite, so callers must not depend on it.
    auto rows = VANTREL_TRY(db.Query("SELECT sg_id, vm_prefix FROM sg_interface_records"));
    std::vector<model::SGInterfaceRecord> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        model::SGInterfaceRecord b;
        RowReader in(row);
        in("sg_id", b.SGID)("vm_prefix", b.VmPrefix);
        VANTREL_TRY(in.status());
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace vantrel::db
