#pragma once
// The meter records: one row of "meter_flow_records" per meter the agent
// put on a switch. The meter id is unique across the host.

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "utils/db/database.h"

namespace vantrel::utils {

// Inserts the record (flags as given, both time stamps now); returns its id.
// A meter id that has a record already fails with the database's
// constraint error (kind Conflict).
Result<int64_t> InsertMeterToDb(db::Database& db, const model::MeterFlowRecord& record);

// Sets DPID, rate and burst size of the record with `meterId` and refreshes
// its update time; returns how many rows changed (0: no such record).
Result<int64_t> UpdateMeterInDb(db::Database& db, uint32_t meterId, uint64_t dpid, uint32_t rate,
                                uint32_t burstSize);

// Deletes the record with `meterId`; returns how many rows went.
Result<int64_t> DeleteMeterFromDb(db::Database& db, uint32_t meterId);

// The record with `meterId`. None: "数据库中未找到 MeterID=<id> 的记录" (kind
// NotFound).
Result<model::MeterFlowRecord> GetMeterByID(db::Database& db, uint32_t meterId);

// Every record, newest first (create time, then id, descending).
Result<std::vector<model::MeterFlowRecord>> GetAllMetersFromDb(db::Database& db);

}  // namespace vantrel::utils
