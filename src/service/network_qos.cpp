/*
 * Puts a guest NIC under a recorded meter and takes it off again, one flow entry per traffic
 * direction. Both methods identify an upload entry by the NIC's switch port and a download entry
 * by its lower-cased MAC, so a deletion rebuilds the match to find what an add recorded. Each
 * change goes to the controller first and to the database second, under a pass from the shutdown
 * gate. A refused post therefore leaves the records as they were.
 */
#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/meter.h"
#include "service/network_service.h"
#include "utils/libvirt/lookup.h"
#include "utils/network/flow_builder.h"
#include "utils/network/flow_input.h"
#include "utils/network/flow_records.h"
#include "utils/network/meter_records.h"
#include "utils/network/qos_records.h"

namespace vantrel::service {

namespace {

// The guest number of a NIC name. A name without one would give the entry
// the cookie of no guest (number 0 keys the base pipelines' records), so it
// is refused, as is number 0.
Result<int64_t> nicKvmId(const std::string& netName) {
    auto kvmId = libvirt::GetKvmIdFromName(netName);
    if (!kvmId) return Fail(kvmId.error().text(), ErrorKind::Invalid);
    if (*kvmId == 0) return Failf("网卡名称 {} 的编号 0 为基础流表保留", netName);
    return kvmId;
}

}  // namespace

Status NetworkService::AddVmQosFlow(uint64_t dpid, uint32_t meterId, const std::string& direction,
                                    const std::string& netName, const std::string& macIn) {
    auto kvmId = nicKvmId(netName);
    if (!kvmId) return Fail(kvmId.error());
    // The cookie is derived from the guest number, which ties the entry to its guest; the same
    // number is stored with the record at the end.
    auto cookie = model::CookieForKvmId(*kvmId);
    if (!cookie) return Fail(cookie.error());
    if (auto st = model::CheckMeterId(meterId); !st) return st;
    const std::string mac = utils::LowerMac(macIn);

    // The meter must be one the agent put on this switch: an entry pointing
    // at a meter the switch lacks is refused by the switch behind the
    // controller's 200, and would be recorded all the same.
    auto meter = utils::GetMeterByID(*db_, meterId);
    // Only a missing record becomes the NotFound text; a database failure keeps its own error, so
    // a caller can tell the two apart.
    if (!meter) {
        if (meter.error().kind() == ErrorKind::NotFound)
            return Fail(fmt::format("MeterID={} 在交换机(DPID:{})上没有记录", meterId, dpid), ErrorKind::NotFound);
        return Fail(meter.error());
    }
    // A meter recorded on switch 2 is refused for a request naming switch 1, even though its id
    // exists.
    if (meter->DPID != dpid)
        return Fail(fmt::format("MeterID={} 在交换机(DPID:{})上没有记录 (它属于 DPID {})", meterId, dpid, meter->DPID),
                    ErrorKind::Invalid);

    utils::FormValues values;
    values.meterId = meterId;
    const utils::FlowForm* form = nullptr;
    // Each direction fills just the form value its match needs. The port is looked up on the
    // switch at call time, while the MAC comes from the request and is checked here, in the
    // download case alone.
    if (direction == "upload") {
        auto port = ryu_->GetOfPortByName(dpid, netName);
        log::Printf("获取到网卡端口：{}", port ? std::to_string(*port) : port.error().text());
        if (!port) return Fail(port.error().wrap("获取限制上传端口号失败: "));
        values.nicPort = *port;
        form = &utils::QosUploadForm();
    } else if (direction == "download") {
        if (!utils::IsMacAddress(mac)) return Fail(fmt::format("MAC 地址格式无效: {}", macIn), ErrorKind::Invalid);
        values.mac = mac;
        form = &utils::QosDownloadForm();
    } else {
        return Fail(fmt::format("未知的流量方向: {}", direction), ErrorKind::Invalid);
    }
    const model::FlowEntry entry = utils::EntryOfForm(*form, dpid, *cookie, values);

    log::Printf(">> [Service] 准备下发 {} QoS 流表\n", direction);
    // The pass is a local that lives until the return, so it spans both the post and the record
    // write.
    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未下发流表", ErrorKind::Unavailable);
    if (auto st = ryu_->SendFlowToRyu("/add", entry); !st) return st;
    // An add for the same NIC and direction replaced the switch's entry; the
    // record follows it.
    return utils::SaveQosFlowRecord(*db_, netName, static_cast<uint64_t>(*kvmId), entry);
}

// Finds the recorded entry by its rebuilt match, confirms that it carries a meter, then removes it
// from the switch and from the database. The dpid, NIC name and direction must be those the entry
// was added with.
Status NetworkService::DeleteVmQosFlow(uint64_t dpid, const std::string& netName, const std::string& macIn,
                                       const std::string& direction) {
    const std::string mac = utils::LowerMac(macIn);
    model::FlowMatch match;
    if (direction == "upload") {
        auto port = ryu_->GetOfPortByName(dpid, netName);
        if (!port) return Fail(port.error().wrap("获取底层 OVS 端口失败: "));
        match["in_port"] = *port;
    } else if (direction == "download") {
        if (mac.empty()) return Fail("删除下载限速流表必须提供 mac_addr 参数", ErrorKind::Invalid);
        match["dl_dst"] = mac;
    } else {
        return Fail(fmt::format("未知的限速方向: {}", direction), ErrorKind::Invalid);
    }
    // The lookup compares this text with the stored match, so both must come from the same
    // serialisation.
    const std::string matchJson = model::MatchJSON(match);

    auto found = utils::FindFlowRecordsByMatch(*db_, dpid, utils::kQosTable, netName, matchJson);
    if (!found) return Failf("数据库中未找到对应的 QoS 流表记录 (Match: {}): {}", matchJson, found.error().text());
    if (found->empty())
        return Fail(fmt::format("数据库中未找到对应的 QoS 流表记录 (Match: {}): record not found", matchJson),
                    ErrorKind::NotFound);
    const model::FlowRecord rec = found->front();

    auto meterId = utils::MeterIdOfInstructions(rec.InstructionsJSON);
    if (!meterId) return Fail(meterId.error());
    // Zero stands for instructions without a meter. Such an entry is not a QoS entry even if its
    // match fits, and deleting it would cut other traffic handling.
    if (*meterId == 0) return Fail("该流表不是合法的 QoS 流表 (未找到 METER 指令)，拒绝删除", ErrorKind::Invalid);

    log::Printf(">> [Service] 校验成功，准备删除 {} QoS 流表 (关联 MeterID: {})\n", direction, *meterId);
    nlohmann::json matchObj = nlohmann::json::object();
    for (const auto& [k, v] : match) matchObj[k] = v;
    // Cookie, priority and table are taken from the record, because a strict delete removes only
    // the entry whose match and priority are identical.
    const nlohmann::json payload = {{"cookie", rec.Cookie},     {"cookie_mask", model::kExactCookieMask},
                                    {"dpid", dpid},             {"match", matchObj},
                                    {"priority", rec.Priority}, {"table_id", rec.TableID}};
    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未删除流表", ErrorKind::Unavailable);
    // When the controller fails, the record stays and the deletion can be requested again.
    if (auto st = ryu_->SendFlowToRyu("/delete_strict", payload); !st)
        return Fail(st.error().wrap("OVS 拆除 QoS 流表失败: "));
    log::Printf("要删除的qos流表：\n{}", utils::DescribeFlowRecord(rec));
    if (auto n = utils::DeleteFlowRecordById(*db_, rec.ID); !n) return Fail(n.error().wrap("数据库删除流表记录失败: "));
    return {};
}

}  // namespace vantrel::service
