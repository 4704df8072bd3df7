/*
 * Keeps the set of cut-off guests in the network_cutoffs table, one row per guest, and passes
 * database errors on to the caller.
 */
#include "utils/network/cutoff_records.h"

#include <chrono>

namespace vantrel::utils {

Status MarkGuestCutOff(db::Database& db, uint64_t kvmId) {
    // Ignoring a repeated mark relies on kvm_id being unique in the table; the first created_at
    // then stays.
    auto r = db.Exec("INSERT OR IGNORE INTO network_cutoffs (kvm_id, created_at) VALUES (?, ?)",
                     {kvmId, std::chrono::system_clock::now()});
    if (!r) return Fail(r.error());
    return {};
}

Status ClearGuestCutOff(db::Database& db, uint64_t kvmId) {
    auto r = db.Exec("DELETE FROM network_cutoffs WHERE kvm_id = ?", {kvmId});
    if (!r) return Fail(r.error());
    return {};
}

Result<std::set<uint64_t>> CutOffGuests(db::Database& db) {
    auto rows = db.Query("SELECT kvm_id FROM network_cutoffs");
    if (!rows) return Fail(rows.error());
    std::set<uint64_t> out;
    for (const auto& row : *rows) {
        auto id = row.Int64("kvm_id");
        // One unreadable row fails the whole call, since a partial set would make a marked guest
        // look unmarked.
        if (!id) return Fail(id.error());
        out.insert(static_cast<uint64_t>(*id));
    }
    return out;
}

}  // namespace vantrel::utils
