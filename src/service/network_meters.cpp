#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/meter.h"
#include "service/network_service.h"
#include "utils/network/flow_records.h"
#include "utils/network/meter_records.h"
#include "utils/network/qos_records.h"
#include "utils/network/switch_queries.h"

namespace vantrel::service {

Status NetworkService::AddMeterConfig(const model::AddMeterRequest& req) {
    if (auto st = model::CheckMeterId(req.MeterID); !st) return st;

    // A meter id with a record is someone's meter: adding it again must not
    // reach the switch, whose undo below would delete the live meter (and
    // with it every entry that uses it).
    if (auto rec = utils::GetMeterByID(*db_, req.MeterID); rec)
        return Fail(fmt::format("数据库插入 Meter 失败 (可能 MeterID 已存在): MeterID={} 已有记录 (DPID={})",
                                req.MeterID, rec->DPID),
                    ErrorKind::Conflict);
    else if (rec.error().kind() != ErrorKind::NotFound)
        return Fail(rec.error().wrap("数据库插入 Meter 失败 (可能 MeterID 已存在): "));
    // Nor is a meter the switch holds without a record this call's to take
    // over or remove.
    auto held = utils::GetSwitchMeter(*ryu_, req.DPID, req.MeterID);
    if (!held) return Fail(held.error().wrap("OVS 下发新增 Meter 失败: "));
    if (*held)
        return Fail(fmt::format("OVS 下发新增 Meter 失败: 交换机(DPID:{})上已存在 MeterID={} 的 Meter (无记录)",
                                req.DPID, req.MeterID),
                    ErrorKind::Conflict);

    const auto entry = model::BuildMeterEntry(req.DPID, req.MeterID, req.Rate, req.BurstSize);
    log::Printf(">> [Service层] 成功生成 Meter 实体准备新增: {}\n", model::DescribeMeterEntry(entry));
    if (auto st = ryu_->SendMeterToRyu("/add", entry); !st) return Fail(st.error().wrap("OVS 下发新增 Meter 失败: "));
    if (!utils::WaitSwitchMeter(*ryu_, req.DPID, req.MeterID, entry.Bands[0], netOps_.meterWait,
                                netOps_.pollInterval))
        return Fail(fmt::format("OVS 下发新增 Meter 失败: 交换机(DPID:{})未接受 MeterID={} (速率 {} kbps, 突发 {})",
                                req.DPID, req.MeterID, req.Rate, req.BurstSize));

    model::MeterFlowRecord rec;
    rec.DPID = req.DPID;
    rec.MeterID = req.MeterID;
    rec.Rate = req.Rate;
    rec.BurstSize = req.BurstSize;
    rec.Flags = model::kMeterFlags;
    if (auto id = utils::InsertMeterToDb(*db_, rec); !id) {
        // The meter is this call's own (the switch had none before): take it
        // back out so that switch and records agree.
        if (auto undo = ryu_->SendMeterToRyu("/delete", model::MeterDeleteEntry(req.DPID, req.MeterID)); !undo)
            return Fail(undo.error());
        log::Write("持久化到数据库失败，已撤销meter");
        return Fail(id.error().wrap("数据库插入 Meter 失败 (可能 MeterID 已存在): "));
    }
    log::Printf("✅ Meter 记录已新增: DPID={}, MeterID={}, Rate={}\n", req.DPID, req.MeterID, req.Rate);
    return {};
}

Status NetworkService::UpdateMeterConfig(const model::AddMeterRequest& req) {
    if (auto st = model::CheckMeterId(req.MeterID); !st) return st;
    // The record is found first: a meter without one is not the agent's to
    // change, and a change the record could not follow would leave the two
    // out of step.
    auto rec = utils::GetMeterByID(*db_, req.MeterID);
    if (!rec) {
        if (rec.error().kind() == ErrorKind::NotFound)
            return Fail(fmt::format("未找到 MeterID={} 的记录，更新失败", req.MeterID), ErrorKind::NotFound);
        return Fail(rec.error().wrap("数据库更新 Meter 失败: "));
    }
    // A modify on another switch would change (or fail on) a meter there
    // while the record moved: a meter stays on its switch.
    if (rec->DPID != req.DPID)
        return Fail(fmt::format("MeterID={} 位于交换机(DPID:{})上，不能改到 DPID {}", req.MeterID, rec->DPID, req.DPID),
                    ErrorKind::Invalid);

    const auto entry = model::BuildMeterEntry(req.DPID, req.MeterID, req.Rate, req.BurstSize);
    log::Printf(">> [Service层] 成功生成 Meter 实体准备修改: {}\n", model::DescribeMeterEntry(entry));
    if (auto st = ryu_->SendMeterToRyu("/modify", entry); !st) return Fail(st.error().wrap("OVS 修改 Meter 失败: "));
    if (!utils::WaitSwitchMeter(*ryu_, req.DPID, req.MeterID, entry.Bands[0], netOps_.meterWait,
                                netOps_.pollInterval))
        return Fail(fmt::format("OVS 修改 Meter 失败: 交换机(DPID:{})未接受 MeterID={} 的新配置 (速率 {} kbps, 突发 {})",
                                req.DPID, req.MeterID, req.Rate, req.BurstSize));

    auto n = utils::UpdateMeterInDb(*db_, req.MeterID, req.DPID, req.Rate, req.BurstSize);
    if (!n) return Fail(n.error().wrap("数据库更新 Meter 失败: "));
    if (*n == 0) return Fail(fmt::format("未找到 MeterID={} 的记录，更新失败", req.MeterID), ErrorKind::NotFound);
    log::Printf("✅ Meter 记录已更新: DPID={}, MeterID={}, 新Rate={}\n", req.DPID, req.MeterID, req.Rate);
    return {};
}

Status NetworkService::DeleteMeterConfig(uint32_t meterId) {
    if (auto st = model::CheckMeterId(meterId); !st) return st;
    auto rec = utils::GetMeterByID(*db_, meterId);
    if (!rec) return Fail(rec.error().wrap("删除失败，无法获取 Meter 信息: "));

    log::Printf(">> [Service层] 准备从 OVS(DPID:{}) 删除 MeterID:{}\n", rec->DPID, meterId);
    // The meter, its entries and their records go in one step.
    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未删除 Meter", ErrorKind::Unavailable);
    if (auto st = ryu_->SendMeterToRyu("/delete", model::MeterDeleteEntry(rec->DPID, meterId)); !st)
        return Fail(st.error().wrap("OVS 删除 Meter 失败: "));

    // The switch drops every entry that uses the meter together with it;
    // their records go too, or they would restore entries pointing at a
    // meter that no longer exists.
    auto dropped = utils::DeleteQosRecordsOfMeter(*db_, rec->DPID, meterId);
    if (!dropped) return Fail(dropped.error().wrap("数据库删除记录失败: "));
    if (*dropped > 0) log::Printf("已删除使用 MeterID={} 的 {} 条 QoS 流表记录", meterId, *dropped);

    auto n = utils::DeleteMeterFromDb(*db_, meterId);
    if (!n) return Fail(n.error().wrap("数据库删除记录失败: "));
    if (*n == 0) return Failf("数据库删除记录失败: 数据库中未找到 MeterID={} 的记录", meterId);
    return {};
}

Result<std::vector<model::MeterFlowRecord>> NetworkService::ListMeterConfigs() {
    return utils::GetAllMetersFromDb(*db_);
}

}  // namespace vantrel::service
