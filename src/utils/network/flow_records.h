#pragma once
// The flow records: one row of "flow_records" per distinct entry the agent
// installed, the lasting copy from which entries are removed, re-installed
// and handed to another host.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/flow.h"
#include "model/records.h"
#include "utils/db/database.h"

namespace vantrel::utils {

// The record of `entry` (cookie mask and time-outs are not kept).
model::FlowRecord FlowRecordOf(const model::FlowEntry& entry, const std::string& netName, uint64_t kvmId);

// Finds or creates the record: an existing row with the same DPID, cookie,
// net name and MatchJSON (and the same table id when the table id is not 0)
// is left unchanged; otherwise the record is inserted with its own time
// stamps, or now where one is zero. An existing row marked to withdraw
// loses its mark (the entry is wanted again). Lookup and insert run in one
// transaction, so concurrent callers never create two rows for one entry.
// Returns true when a row was inserted. The database's error is returned unchanged.
Result<bool> FindOrCreateFlowRecord(db::Database& db, const model::FlowRecord& record);

// Whether the row FindOrCreateFlowRecord would leave unchanged exists.
Result<bool> FlowRecordExists(db::Database& db, const model::FlowRecord& record);

// Logs "对应的流表记录为：<record>" and finds or creates the record of `entry`.
Status SaveFlowToDb(db::Database& db, const std::string& netName, uint64_t kvmId, const model::FlowEntry& entry);

// Logs every record as SaveFlowToDb does and finds or creates them all in
// one transaction: either every record is there afterwards or, on the
// database's error (returned unchanged), none of this call's is.
Status SaveFlowRecords(db::Database& db, const std::vector<model::FlowRecord>& records);

// Every record of guest `kvmId`, in insertion order, except those marked to
// withdraw (flow_withdrawals.h): they are a gone guest's.
// Error: "查询数据库流表记录失败: <cause>".
Result<std::vector<model::FlowRecord>> GetFlowRecordsByVmName(db::Database& db, uint64_t kvmId);

// The distinct switches guest `kvmId` has records on, ascending (the
// database's error unchanged).
Result<std::vector<uint64_t>> GetFlowDpidsByKvmId(db::Database& db, uint64_t kvmId);

// Every record of switch `dpid`, in insertion order (the database's error
// unchanged).
Result<std::vector<model::FlowRecord>> GetFlowRecordsByDpid(db::Database& db, uint64_t dpid);

// Deletes the records with this DPID and cookie; returns how many.
Result<int64_t> DeleteFlowRecordsByCookie(db::Database& db, uint64_t dpid, uint64_t cookie);

// Deletes every record of switch `dpid`; returns how many.
Result<int64_t> DeleteFlowRecordsByDpid(db::Database& db, uint64_t dpid);

// Deletes every record of guest `kvmId` on every switch; returns how many.
Result<int64_t> DeleteFlowRecordsByKvmId(db::Database& db, uint64_t kvmId);

// Every record whose net name is `netName`, in insertion order.
Result<std::vector<model::FlowRecord>> GetFlowRecordsByNetName(db::Database& db, const std::string& netName);

// Every record of guest `kvmId` with net name `netName`, in insertion order.
Result<std::vector<model::FlowRecord>> GetFlowRecordsByKvmAndNetName(db::Database& db, uint64_t kvmId,
                                                                     const std::string& netName);

// The records of `dpid` in `tableId` with net name `netName` and exactly this
// MatchJSON, in insertion order.
Result<std::vector<model::FlowRecord>> FindFlowRecordsByMatch(db::Database& db, uint64_t dpid, int tableId,
                                                              const std::string& netName,
                                                              const std::string& matchJson);

// The number of another guest (0: the base pipelines) that has a record of
// the same switch entry as `record` (same switch, table, priority and
// MatchJSON, a different KvmId), records marked to withdraw left out;
// nothing when there is none.
Result<std::optional<uint64_t>> OtherOwnerOfEntry(db::Database& db, const model::FlowRecord& record);

// Deletes the record with this id; returns how many rows went.
Result<int64_t> DeleteFlowRecordById(db::Database& db, uint64_t id);

// Every record of the given switch and table, in insertion order.
Result<std::vector<model::FlowRecord>> GetFlowRecordsByTable(db::Database& db, uint64_t dpid, int tableId);

// One line for the log.
std::string DescribeFlowRecord(const model::FlowRecord& r);

}  // namespace vantrel::utils
