#pragma once
// The records of the uplink bridges the agent made (table "uplink_bridges"):
// which NIC each took over and what that NIC held before, kept until the
// bridge is deleted or its creation undone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "utils/db/database.h"

namespace vantrel::utils {

// Inserts the record; one for the same bridge name or DPID is refused
// (the database's uniqueness error, ErrorKind::Conflict).
Status InsertUplinkRecord(db::Database& db, const model::UplinkBridgeRecord& record);

// The record of bridge `name`, if any.
Result<std::optional<model::UplinkBridgeRecord>> GetUplinkRecord(db::Database& db, const std::string& name);

// Every record, by bridge name.
Result<std::vector<model::UplinkBridgeRecord>> ListUplinkRecords(db::Database& db);

// Removes the record of bridge `name` (none is fine).
Status DeleteUplinkRecord(db::Database& db, const std::string& name);

}  // namespace vantrel::utils
