#pragma once
// Flow records marked to withdraw. A guest that is deleted or moved away
// loses its entries; when the controller cannot remove them at that moment,
// the records are marked instead of kept as something to restore. A marked
// record is never installed again (not by a restore, not by the
// reconciliation of its switch, not handed to another host); the
// reconciliation removes its entry when the controller answers, then the
// record and its mark. Recording the same entry again (find-or-create)
// takes the mark off: the entry is wanted again.

#include <cstdint>
#include <set>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "utils/db/database.h"

namespace vantrel::utils {

// Marks every record of `cookie` on switch `dpid`; returns how many records
// carry the mark now (the database's error unchanged).
Result<int64_t> MarkFlowsToWithdraw(db::Database& db, uint64_t dpid, uint64_t cookie);

// The marked records of switch `dpid`, in id order.
Result<std::vector<model::FlowRecord>> GetWithdrawnRecords(db::Database& db, uint64_t dpid);

// The ids of every marked record.
Result<std::set<uint64_t>> WithdrawnRecordIds(db::Database& db);

// Deletes the records with these ids and their marks in one transaction;
// marks whose record is gone go too.
Status DeleteWithdrawnRecords(db::Database& db, const std::vector<uint64_t>& ids);

}  // namespace vantrel::utils
