#pragma once
// Which guests are cut off. A cut-off guest keeps its flow records while its
// entries are out of the switches; the mark tells the reconciliation of the
// switches to leave those records alone until the guest is restored.

#include <cstdint>
#include <set>

#include "core/error.h"
#include "utils/db/database.h"

namespace vantrel::utils {

// Marks guest `kvmId` cut off (marking it again changes nothing).
Status MarkGuestCutOff(db::Database& db, uint64_t kvmId);
// Clears the mark (none is fine).
Status ClearGuestCutOff(db::Database& db, uint64_t kvmId);
// Every marked guest.
Result<std::set<uint64_t>> CutOffGuests(db::Database& db);

}  // namespace vantrel::utils
