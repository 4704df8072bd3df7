// Taking a guest off the network and putting it back from its records, and
// installing the records another host hands over with a moved guest.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/flow.h"
#include "model/flow_parse.h"
#include "service/network_service.h"
#include "utils/db/time_text.h"
#include "utils/libvirt/lookup.h"
#include "utils/libvirt/undefine.h"
#include "utils/network/cutoff_records.h"
#include "utils/network/flow_input.h"
#include "utils/network/flow_records.h"
#include "utils/network/meter_records.h"
#include "utils/vmxml/nic_devices.h"

namespace vantrel::service {

namespace {

struct Guest {
    int64_t kvmId = 0;
    uint64_t cookie = 0;
};

// The guest a "kvm_name" names. Only a guest's own name is taken: a name
// without a number would give number 0, whose records are the base
// pipelines', and a cut-off of those would cut off every guest.
Result<Guest> guestOf(const std::string& kvmName) {
    auto id = libvirt::OwnKvmId(kvmName);
    if (!id) return Fail(id.error().text(), ErrorKind::Invalid);
    auto cookie = model::CookieForKvmId(*id);
    if (!cookie) return Fail(cookie.error().text(), ErrorKind::Invalid);
    return Guest{*id, *cookie};
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// One received record made ready to install: its entry with this host's
// port number, and the record to store.
struct Prepared {
    model::FlowEntry entry;
    model::FlowRecord record;
};

Result<SystemTime> receivedTime(const std::string& text, size_t index, const char* key) {
    if (text.empty()) return SystemTime{};
    auto t = db::ParseDbTime(text);
    if (!t) return Fail(fmt::format("第 {} 条流表记录的 {} 无效: {}", index + 1, key, text), ErrorKind::Invalid);
    return *t;
}

// Everything about the body that needs no switch: one guest, not number 0,
// that guest's cookie on every record, readable texts and time stamps.
Result<std::vector<Prepared>> checkBody(const std::vector<model::MigratedFlowRecord>& flows) {
    const uint64_t kvmId = flows.front().KvmId;
    if (kvmId == 0) return Fail("第 1 条流表记录的 KvmId 为 0: 编号 0 为基础流表保留", ErrorKind::Invalid);
    auto cookie = model::CookieForKvmId(static_cast<int64_t>(std::min<uint64_t>(kvmId, INT64_MAX)));
    if (!cookie) return Fail(cookie.error().text(), ErrorKind::Invalid);
    std::vector<Prepared> out;
    out.reserve(flows.size());
    for (size_t i = 0; i < flows.size(); ++i) {
        const auto& f = flows[i];
        if (f.KvmId != kvmId)
            return Fail(fmt::format("流表记录不属于同一台虚拟机: 第 {} 条的 KvmId 为 {}，第 1 条为 {}", i + 1,
                                    f.KvmId, kvmId),
                        ErrorKind::Invalid);
        if (f.Cookie != *cookie)
            return Fail(fmt::format("第 {} 条流表记录的 Cookie {} 不是虚拟机 [KVM ID: {}] 的 Cookie {}", i + 1,
                                    f.Cookie, kvmId, *cookie),
                        ErrorKind::Invalid);
        if (f.NetName.empty())
            return Fail(fmt::format("第 {} 条流表记录缺少 NetName", i + 1), ErrorKind::Invalid);
        auto match = model::ParseMatchJSON(f.MatchJSON);
        if (!match) return Fail(match.error().wrap("解析 MatchJSON 失败: ").text(), ErrorKind::Invalid);
        auto actions = model::ParseInstructionsJSON(f.InstructionsJSON);
        if (!actions) return Fail(actions.error().wrap("解析 Instructions 失败: ").text(), ErrorKind::Invalid);
        auto created = receivedTime(f.CreatedAt, i, "created_at");
        if (!created) return Fail(created.error());
        auto updated = receivedTime(f.UpdatedAt, i, "updated_at");
        if (!updated) return Fail(updated.error());

        Prepared p;
        p.entry.DPID = f.DPID;
        p.entry.Cookie = f.Cookie;
        p.entry.TableID = f.TableID;
        p.entry.Priority = f.Priority;
        p.entry.Match = std::move(*match);
        p.entry.Actions = std::move(*actions);
        p.record.CreatedAt = *created;
        p.record.UpdatedAt = *updated;
        p.record.DPID = f.DPID;
        p.record.Cookie = f.Cookie;
        p.record.TableID = f.TableID;
        p.record.Priority = f.Priority;
        p.record.NetName = f.NetName;
        p.record.KvmId = f.KvmId;
        p.record.InstructionsJSON = f.InstructionsJSON;
        out.push_back(std::move(p));
    }
    return out;
}

// Port numbers differ between hosts: "in_port" becomes the number the net
// name has on this host's switch.
void correctInPort(Prepared& p, int64_t port) {
    auto it = p.entry.Match.find("in_port");
    if (it == p.entry.Match.end()) return;
    const auto& v = it->second;
    if (!v.is_number()) {
        log::Printf("⚠️ 网卡 [{}] 的流表 in_port 不是数字 ({})，保持原样", p.record.NetName, v.dump());
        return;
    }
    const bool same = v.is_number_float()      ? v.get<double>() == static_cast<double>(port)
                      : v.is_number_unsigned() ? port >= 0 && v.get<uint64_t>() == static_cast<uint64_t>(port)
                                               : v.get<int64_t>() == port;
    if (same)
        log::Printf("网卡 [{}] 的 OVS 端口未发生改变 (巧合): {}", p.record.NetName, port);
    else
        log::Printf("网卡 [{}] 的 OVS 端口发生漂移: {} -> {}，正在修正流表...", p.record.NetName, v.dump(), port);
    // Written as this host's integer either way (a sender may write 7.0).
    it->second = port;
}

}  // namespace

Status NetworkService::DisconnectVmNetwork(const std::string& kvmName) {
    auto guest = guestOf(kvmName);
    if (!guest) return Fail(guest.error());
    log::Printf("🔒 开始对虚拟机 [KVM ID: {}] 执行一键断网，目标 Cookie: {}", guest->kvmId, guest->cookie);

    auto dpids = utils::GetFlowDpidsByKvmId(*db_, static_cast<uint64_t>(guest->kvmId));
    if (!dpids) return Fail(dpids.error().wrap("断网失败，查询流表 DPID 失败: "));
    if (dpids->empty()) {
        log::Printf("ℹ️ 提示：数据库中未发现虚拟机 [KVM ID: {}] 的激活流表，无需底层断网", guest->kvmId);
        return {};
    }

    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未执行断网", ErrorKind::Unavailable);
    // Marked before the entries go, so that no reconciliation of the
    // switches puts them back.
    if (auto st = utils::MarkGuestCutOff(*db_, static_cast<uint64_t>(guest->kvmId)); !st)
        return Fail(st.error().wrap("断网失败，记录断网状态失败: "));
    std::vector<std::string> failed;
    for (uint64_t dpid : *dpids) {
        const nlohmann::json payload = {{"cookie", guest->cookie},
                                        {"cookie_mask", model::kExactCookieMask},
                                        {"dpid", dpid},
                                        {"table_id", model::kAllTables}};
        if (auto st = ryu_->SendFlowToRyu("/delete", payload); !st) {
            log::Printf("⚠️ 警告：清空交换机 {} 上的断网流表失败: {}", dpid, st.error().text());
            failed.push_back(fmt::format("交换机 {}: {}", dpid, st.error().text()));
        } else {
            log::Printf("✅ 交换机 {} 上的虚拟机运行时流表已被成功剥离", dpid);
        }
    }
    // The guest is only cut off when every switch dropped its entries; the
    // caller must not believe otherwise.
    if (!failed.empty()) return Fail("断网未完成，以下交换机上的流表未能清空: " + joined(failed, "; "));
    log::Printf("🔒 虚拟机 [KVM ID: {}] 底层断网成功，网络配置状态已在 SQLite 中锁定", guest->kvmId);
    return {};
}

Status NetworkService::ReconnectVmNetwork(const std::string& kvmName) {
    auto guest = guestOf(kvmName);
    if (!guest) return Fail(guest.error());
    log::Printf("🔓 开始恢复虚拟机 [KVM ID: {}] 的网络通信...", guest->kvmId);

    auto records = utils::GetFlowRecordsByVmName(*db_, static_cast<uint64_t>(guest->kvmId));
    if (!records) return Fail(records.error().wrap("网络恢复失败，读取数据库流表失败: "));
    if (records->empty()) return Fail("网络恢复失败：未在数据库中找到该虚拟机的历史流表记录");
    // The records of a guest that left this host are no entries to install.
    auto defined = guestDefined(kvmName);
    if (!defined) return Fail(defined.error().wrap("网络恢复失败，无法确认虚拟机是否在本机定义: "));
    if (!*defined) return Failf("网络恢复失败：虚拟机 {} 未在本机定义", kvmName);

    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未恢复网络", ErrorKind::Unavailable);
    // Unmarked first: an entry whose post fails below is put back by the
    // next reconciliation of its switch.
    if (auto st = utils::ClearGuestCutOff(*db_, static_cast<uint64_t>(guest->kvmId)); !st)
        return Fail(st.error().wrap("网络恢复失败，清除断网状态失败: "));
    size_t pushed = 0;
    std::vector<std::string> failedIds;
    std::string firstCause;
    for (const auto& rec : *records) {
        auto match = model::ParseMatchJSON(rec.MatchJSON);
        if (!match) {
            log::Printf("⚠️ 解析流表 MatchJSON 失败 (ID: {}): {}", rec.ID, match.error().text());
            continue;
        }
        nlohmann::json actions;
        try {
            actions = nlohmann::json::parse(rec.InstructionsJSON);
        } catch (const nlohmann::json::exception& e) {
            log::Printf("⚠️ 解析流表 InstructionsJSON 失败 (ID: {}): {}", rec.ID, e.what());
            continue;
        }
        if (!actions.is_array()) {
            log::Printf("⚠️ 解析流表 InstructionsJSON 失败 (ID: {}): 不是 JSON 数组", rec.ID);
            continue;
        }
        nlohmann::json matchMap = nlohmann::json::object();
        for (const auto& [k, v] : *match) matchMap[k] = v;
        const nlohmann::json payload = {{"actions", std::move(actions)}, {"cookie", rec.Cookie},
                                        {"dpid", rec.DPID},              {"match", std::move(matchMap)},
                                        {"priority", rec.Priority},      {"table_id", rec.TableID}};
        if (auto st = ryu_->SendFlowToRyu("/add", payload); !st) {
            log::Printf("❌ 实时重灌流表失败 (ID: {}, Table: {}): {}", rec.ID, rec.TableID, st.error().text());
            failedIds.push_back(std::to_string(rec.ID));
            if (firstCause.empty()) firstCause = st.error().text();
            continue;
        }
        ++pushed;
    }
    log::Printf("🔓 恢复完成！共将 {}/{} 条流表重新灌入底层 OVS 管道，虚拟机 [KVM ID: {}] 网络恢复畅通", pushed,
                records->size(), guest->kvmId);
    if (!failedIds.empty())
        return Fail(fmt::format("网络恢复未完成：{}/{} 条流表重新下发失败 (记录 ID: {})，首个错误: {}", failedIds.size(),
                                records->size(), joined(failedIds, ", "), firstCause));
    return {};
}

Result<bool> NetworkService::guestDefined(const std::string& kvmName) {
    auto ref = libvirt::GetDomPtr(hypervisor_, kvmName);
    if (ref) return true;
    if (ref.error().kind() == ErrorKind::NotFound) return false;
    return Fail(ref.error());
}

Result<utils::ImportingGuest> NetworkService::importingGuest(uint64_t kvmId) {
    utils::ImportingGuest guest;
    guest.name = fmt::format("kvm{}", kvmId);
    auto ref = libvirt::GetDomPtr(hypervisor_, guest.name);
    if (!ref) {
        if (ref.error().kind() == ErrorKind::NotFound)
            return Fail(fmt::format("第 1 条流表记录的虚拟机 {} 未在本机定义", guest.name), ErrorKind::Invalid);
        return Fail(ref.error().wrap(fmt::format("无法读取虚拟机 {}: ", guest.name)));
    }
    auto xml = libvirt::DomainXml(ref->dom.get());
    if (!xml) return Fail(xml.error());
    auto interfaces = vmxml::ParseInterfaces(*xml);
    if (!interfaces) return Fail(interfaces.error().wrap("解析虚拟机 XML 失败: "));
    // The patch port each NIC's return traffic enters by; an uplink whose
    // bridge is unknown leaves it empty (its return-path entries are refused).
    std::map<uint64_t, std::string> patches;
    for (const auto& i : *interfaces) {
        utils::ImportingGuest::Nic nic{i.targetDev, utils::LowerMac(i.mac), ""};
        if (auto uplink = model::UplinkOfNicName(i.targetDev)) {
            auto known = patches.find(*uplink);
            if (known == patches.end()) {
                std::string patch;
                if (*uplink == model::kDefaultUplinkSelector) {
                    patch = model::kDefaultPatchOnGuestSwitch;
                } else if (auto bridge = ryu_->GetBridgeNameByDpid(*uplink)) {
                    patch = model::PatchOnGuestSwitch(*bridge);
                } else {
                    log::Printf("⚠️ 网卡 {} 的上联交换机(DPID:{})不可用: {}", i.targetDev, *uplink,
                                bridge.error().text());
                }
                known = patches.emplace(*uplink, patch).first;
            }
            nic.patch = known->second;
        }
        guest.nics.push_back(std::move(nic));
    }
    auto meters = utils::GetAllMetersFromDb(*db_);
    if (!meters) return Fail(meters.error());
    for (const auto& m : *meters) guest.meters[m.MeterID] = m.DPID;
    return guest;
}

Status NetworkService::ProcessMigratedFlows(const std::vector<model::MigratedFlowRecord>& flows) {
    if (flows.empty()) return {};
    auto prepared = checkBody(flows);
    if (!prepared) return Fail(prepared.error());

    // Only the entries the agent makes for the NICs of that guest, defined
    // here, go into this host's switches.
    auto guest = importingGuest(flows.front().KvmId);
    if (!guest) return Fail(guest.error());
    std::vector<utils::ImportedFlow> imported;
    imported.reserve(prepared->size());
    for (size_t i = 0; i < prepared->size(); ++i)
        imported.push_back({flows[i].ID, (*prepared)[i].record.NetName, (*prepared)[i].entry});
    if (auto st = utils::CheckImportedFlows(*guest, imported); !st) {
        log::Printf("⚠️ 拒绝导入迁移流表: {}", st.error().text());
        return st;
    }

    // Every net name is resolved before anything is installed; one port
    // description per switch serves all its records.
    std::map<uint64_t, nlohmann::json> descriptions;
    for (auto& p : *prepared) {
        auto desc = descriptions.find(p.record.DPID);
        if (desc == descriptions.end()) {
            auto d = ryu_->GetPortDescription(p.record.DPID);
            if (!d) return Failf("获取网卡 [{}] 的新 OVS 端口失败: {}", p.record.NetName, d.error().text());
            desc = descriptions.emplace(p.record.DPID, std::move(*d)).first;
        }
        auto port = utils::RyuClient::OfPortIn(desc->second, p.record.DPID, p.record.NetName);
        if (!port) return Failf("获取网卡 [{}] 的新 OVS 端口失败: {}", p.record.NetName, port.error().text());
        correctInPort(p, *port);
        p.record.MatchJSON = model::MatchJSON(p.entry.Match);
    }

    // An entry identical to another guest's (or a base entry) would replace
    // it in the switch under this guest's cookie: refused.
    for (size_t i = 0; i < prepared->size(); ++i) {
        auto owner = utils::OtherOwnerOfEntry(*db_, (*prepared)[i].record);
        if (!owner) return Fail(owner.error().wrap("流表存入目标机 SQLite 失败: "));
        if (!*owner) continue;
        const std::string why = **owner == 0 ? std::string("与本机基础流表相同，不能接管")
                                             : fmt::format("与虚拟机 [KVM ID: {}] 已有的流表相同，不能接管", **owner);
        auto text = utils::RefusedRecordText(i, imported[i], why);
        log::Printf("⚠️ 拒绝导入迁移流表: {}", text);
        return Fail(text, ErrorKind::Invalid);
    }

    // Entries already recorded here (a body sent again) stay whatever
    // happens below; only the ones this call adds are taken back.
    std::vector<bool> isNew;
    for (const auto& p : *prepared) {
        auto found = utils::FlowRecordExists(*db_, p.record);
        if (!found) return Fail(found.error().wrap("流表存入目标机 SQLite 失败: "));
        isNew.push_back(!*found);
    }

    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未导入流表", ErrorKind::Unavailable);
    size_t posted = 0;
    auto takeBack = [&] {
        for (size_t i = 0; i < posted; ++i) {
            if (!isNew[i]) continue;
            model::FlowEntry undo = (*prepared)[i].entry;
            undo.CookieMask = model::kExactCookieMask;
            if (auto st = ryu_->SendFlowToRyu("/delete_strict", undo); !st)
                log::Printf("警告：撤回未入库的迁移流表失败: {}", st.error().text());
        }
    };
    for (; posted < prepared->size(); ++posted) {
        if (auto st = ryu_->SendFlowToRyu("/add", (*prepared)[posted].entry); !st) {
            takeBack();
            return Fail(st.error().wrap("向对端 Ryu 下发流表失败: "));
        }
    }
    std::vector<model::FlowRecord> records;
    records.reserve(prepared->size());
    for (const auto& p : *prepared) records.push_back(p.record);
    if (auto st = utils::SaveFlowRecords(*db_, records); !st) {
        takeBack();
        return Fail(st.error().wrap("流表存入目标机 SQLite 失败: "));
    }
    for (const auto& p : *prepared) log::Printf("流表 [Cookie={}] 已成功注入目标环境并入库", p.record.Cookie);
    return {};
}

}  // namespace vantrel::service
