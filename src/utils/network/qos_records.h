#pragma once
// The flow records of QoS entries (table 60, a METER action first): found
// by their exact match, kept in step with the switch when an entry is
// replaced, and removed with the meter they use.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "model/flow.h"
#include "model/records.h"
#include "utils/db/database.h"
#include "utils/network/flow_builder.h"

namespace vantrel::utils {

// The meter id of the first "METER" action of an InstructionsJSON text;
// 0 when there is none. Unreadable text: "解析数据库指令 JSON 失败: <cause>".
Result<uint32_t> MeterIdOfInstructions(const std::string& instructionsJson);

// Records the QoS entry: the record of the same switch, table, net name
// and match is updated to the entry's cookie, priority and actions (the
// switch replaced that entry), otherwise a record is inserted. One
// transaction.
Status SaveQosFlowRecord(db::Database& db, const std::string& netName, uint64_t kvmId, const model::FlowEntry& entry);

// Deletes the records on `dpid` in table 60 whose first METER action uses
// `meterId`; returns how many.
Result<int64_t> DeleteQosRecordsOfMeter(db::Database& db, uint64_t dpid, uint32_t meterId);

}  // namespace vantrel::utils
