/*
 * Reads and writes the rows of one table through a shared column list. Both lookups go through one
 * query helper, which differs only in its WHERE text and turns each row into a record by column
 * name. Insert binds its values by position against the same list, so the list, the placeholders
 * and the bound values have to change together. Database errors are passed on to the caller
 * unchanged.
 */
#include "utils/network/uplink_records.h"

namespace vantrel::utils {

namespace {

// The order matters for the insert: eleven names here, eleven placeholders and eleven bound values
// there, matched by position.
constexpr const char* kColumns =
    "bridge_name, dpid, nic_name, nic_up, nic_addresses, nic_routes, nic_file_existed, nic_file_text, "
    "nic_file_mode, bridge_address, created_at";

Result<model::UplinkBridgeRecord> readRecord(const db::Row& row) {
    model::UplinkBridgeRecord r;
    // The flags are read as integers and turned into bool below; any nonzero value counts as true.
    int64_t up = 0, existed = 0;
    db::RowReader in(row);
    in("bridge_name", r.BridgeName)("dpid", r.DPID)("nic_name", r.NicName)("nic_up", up)(
        "nic_addresses", r.NicAddresses)("nic_routes", r.NicRoutes)("nic_file_existed", existed)(
        "nic_file_text", r.NicFileText)("nic_file_mode", r.NicFileMode)("bridge_address", r.BridgeAddress)("created_at",
                                                                                                           r.CreatedAt);
    // The reader is asked once after the whole chain, so a failure on any column is caught here,
    // before the record is used.
    if (!in.status()) return Fail(in.status().error());
    r.NicUp = up != 0;
    r.NicFileExisted = existed != 0;
    return r;
}

// `where` is pasted into the SQL text, so it must be fixed text with placeholders; values belong
// in `params`. One unreadable row fails the whole result.
Result<std::vector<model::UplinkBridgeRecord>> query(db::Database& db, const std::string& where,
                                                     const db::Params& params) {
    auto rows = db.Query(fmt::format("SELECT {} FROM uplink_bridges {} ORDER BY bridge_name", kColumns, where), params);
    if (!rows) return Fail(rows.error());
    std::vector<model::UplinkBridgeRecord> out;
    for (const auto& row : *rows) {
        auto r = readRecord(row);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

Status InsertUplinkRecord(db::Database& db, const model::UplinkBridgeRecord& r) {
    // A record whose creation time was left at the epoch default is stamped with the current time;
    // a time already set is kept.
    const SystemTime created = r.CreatedAt == SystemTime{} ? std::chrono::system_clock::now() : r.CreatedAt;
    auto id = db.Insert(fmt::format("INSERT INTO uplink_bridges ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?)", kColumns),
                        {r.BridgeName, r.DPID, r.NicName, r.NicUp, r.NicAddresses, r.NicRoutes, r.NicFileExisted,
                         r.NicFileText, r.NicFileMode, r.BridgeAddress, created});
    if (!id) return Fail(id.error());
    return {};
}

Result<std::optional<model::UplinkBridgeRecord>> GetUplinkRecord(db::Database& db, const std::string& name) {
    auto list = query(db, "WHERE bridge_name = ?", {name});
    if (!list) return Fail(list.error());
    if (list->empty()) return std::optional<model::UplinkBridgeRecord>();
    return std::optional<model::UplinkBridgeRecord>(std::move(list->front()));
}

Result<std::vector<model::UplinkBridgeRecord>> ListUplinkRecords(db::Database& db) { return query(db, "", {}); }

Status DeleteUplinkRecord(db::Database& db, const std::string& name) {
    auto n = db.Exec("DELETE FROM uplink_bridges WHERE bridge_name = ?", {name});
    if (!n) return Fail(n.error());
    return {};
}

}  // namespace vantrel::utils
