#pragma once
// NICs whose entries wait for their port: a NIC added to a shut-off guest
// has no tap on "Ovs-Br" yet, so the port number its entries match is
// unknown until the guest starts. What the entries are built from is kept
// here until then.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "utils/db/database.h"

namespace vantrel::utils {

struct PendingNic {
    std::string netName;  // "<vm>-<uplink>.<index>"
    uint64_t kvmId = 0;
    std::string mac;
    std::vector<std::string> addresses;
    uint64_t uplink = 0;  // the uplink selector
};

// Keeps `nic`, replacing what was kept for the same NIC name.
Status SavePendingNic(db::Database& db, const PendingNic& nic);
// Every kept NIC, oldest first. A row whose addresses do not read back is
// returned without addresses.
Result<std::vector<PendingNic>> GetPendingNics(db::Database& db);
// Forgets the NIC `netName` (none is fine).
Status DeletePendingNic(db::Database& db, const std::string& netName);
// Forgets every NIC of guest `kvmId`.
Status DeletePendingNicsOfGuest(db::Database& db, uint64_t kvmId);

}  // namespace vantrel::utils
