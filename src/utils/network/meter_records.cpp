/*
 * Keeps the rows of meter_flow_records, one single statement per call and no transaction of its
 * own. Update, delete and lookup go by meter_id and not by the row's id. Reads share kColumns and
 * readMeter, so a new column has to be added to both.
 */
#include "utils/network/meter_records.h"

#include <chrono>

#include <fmt/format.h>

namespace vantrel::utils {

namespace {

constexpr const char* kColumns = "id, dp_id, meter_id, rate, burst_size, flags, create_time, update_time";

// The status is checked once after all columns, so a record with an unreadable field is not
// returned.
Result<model::MeterFlowRecord> readMeter(const db::Row& row) {
    model::MeterFlowRecord r;
    db::RowReader in(row);
    in("id", r.ID)("dp_id", r.DPID)("meter_id", r.MeterID)("rate", r.Rate)("burst_size", r.BurstSize);
    in("flags", r.Flags)("create_time", r.CreateTime)("update_time", r.UpdateTime);
    if (!in.status()) return Fail(in.status().error());
    return r;
}

}  // namespace

// The clock is read once, so both stamps of a new row are equal. ID, CreateTime and UpdateTime of
// the given record are ignored.
Result<int64_t> InsertMeterToDb(db::Database& db, const model::MeterFlowRecord& r) {
    const auto now = std::chrono::system_clock::now();
    return db.Insert(
        "INSERT INTO meter_flow_records (dp_id, meter_id, rate, burst_size, flags, create_time, update_time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {r.DPID, r.MeterID, r.Rate, r.BurstSize, r.Flags, now, now});
}

// Flags and create time keep their values. The meter id is bound last because its placeholder
// stands in the WHERE clause.
Result<int64_t> UpdateMeterInDb(db::Database& db, uint32_t meterId, uint64_t dpid, uint32_t rate,
                                uint32_t burstSize) {
    return db.Exec(
        "UPDATE meter_flow_records SET dp_id = ?, rate = ?, burst_size = ?, update_time = ? WHERE meter_id = ?",
        {dpid, rate, burstSize, std::chrono::system_clock::now(), meterId});
}

Result<int64_t> DeleteMeterFromDb(db::Database& db, uint32_t meterId) {
    return db.Exec("DELETE FROM meter_flow_records WHERE meter_id = ?", {meterId});
}

Result<model::MeterFlowRecord> GetMeterByID(db::Database& db, uint32_t meterId) {
    auto rows = db.Query(fmt::format("SELECT {} FROM meter_flow_records WHERE meter_id = ? LIMIT 1", kColumns),
                         {meterId});
    if (!rows) return Fail(rows.error());
    // The NotFound kind lets a caller tell a missing meter from a database error.
    if (rows->empty()) return Fail(fmt::format("数据库中未找到 MeterID={} 的记录", meterId), ErrorKind::NotFound);
    return readMeter(rows->front());
}

// The id breaks ties between equal create times, so the order stays the same between calls.
Result<std::vector<model::MeterFlowRecord>> GetAllMetersFromDb(db::Database& db) {
    auto rows = db.Query(
        fmt::format("SELECT {} FROM meter_flow_records ORDER BY create_time DESC, id DESC", kColumns));
    if (!rows) return Fail(rows.error());
    std::vector<model::MeterFlowRecord> out;
    for (const auto& row : *rows) {
        auto r = readMeter(row);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace vantrel::utils
