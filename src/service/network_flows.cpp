#include <map>
#include <optional>

#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/flow.h"
#include "service/network_service.h"
#include "utils/libvirt/lookup.h"
#include "utils/network/cutoff_records.h"
#include "utils/network/flow_builder.h"
#include "utils/network/flow_input.h"
#include "utils/network/flow_records.h"
#include "utils/network/flow_withdrawals.h"
#include "utils/network/pending_nics.h"

namespace vantrel::service {

namespace {

std::string describeEntries(const std::vector<model::FlowEntry>& entries) {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += " ";
        out += model::CompactJson(model::ToJson(entries[i]));
    }
    return out + "]";
}

// What one installation reads from the controller once and uses for every
// NIC it installs: the port description of "Ovs-Br" (every NIC's port
// number, and the bridge name for the default uplink) and the names of the
// other uplink bridges.
struct Lookups {
    std::optional<nlohmann::json> guestSwitch;
    std::map<uint64_t, std::string> bridgeNames;
};

Result<int64_t> nicPort(utils::RyuClient& ryu, Lookups& lk, const std::string& netName) {
    if (!lk.guestSwitch) {
        auto desc = ryu.GetPortDescription(model::kGuestSwitchDpid);
        if (!desc) return Fail(desc.error());
        lk.guestSwitch = std::move(*desc);
    }
    return utils::RyuClient::OfPortIn(*lk.guestSwitch, model::kGuestSwitchDpid, netName);
}

Result<std::string> bridgeName(utils::RyuClient& ryu, Lookups& lk, uint64_t dpid) {
    if (dpid == model::kGuestSwitchDpid && lk.guestSwitch) return utils::RyuClient::BridgeNameIn(*lk.guestSwitch, dpid);
    if (auto it = lk.bridgeNames.find(dpid); it != lk.bridgeNames.end()) return it->second;
    auto name = ryu.GetBridgeNameByDpid(dpid);
    if (name) lk.bridgeNames[dpid] = *name;
    return name;
}

Status installNic(utils::RyuClient& ryu, db::Database& db, Lookups& lk, const std::string& netName,
                  const std::string& mac, const std::vector<std::string>& ips, uint64_t dpid) {
    auto kvmId = libvirt::GetKvmIdFromName(netName);
    if (!kvmId) return Fail(kvmId.error());
    log::Printf("获取的KVMId: {}", *kvmId);
    auto cookie = model::CookieForKvmId(*kvmId);
    if (!cookie) return Fail(cookie.error());
    log::Printf("生成的cookie: {}", *cookie);

    if (auto st = utils::CheckNicFlowInput(mac, ips, dpid); !st) return st;

    auto inPort = nicPort(ryu, lk, netName);
    if (!inPort) return Fail(inPort.error().wrap("获取 in_port 失败: "));
    auto bridge = bridgeName(ryu, lk, dpid);
    if (!bridge) return Fail(bridge.error().wrap("获取 in_port 失败: "));
    log::Printf("获取的in_port端口是：{}", *inPort);

    const std::string patchName = dpid == model::kDefaultUplinkSelector ? std::string(model::kDefaultPatchOnGuestSwitch)
                                                                        : model::PatchOnGuestSwitch(*bridge);
    std::vector<model::FlowEntry> batch;
    std::vector<std::string> recordNames;
    for (size_t n = 0; n < ips.size(); ++n) {
        const std::string& ip = ips[n];
        auto entries = utils::BuildFlowEntries(dpid, *cookie, *inPort, mac, ip);
        log::Printf("构造出来的第{}组流表:{}\n", n + 1, describeEntries(entries));
        for (auto& entry : entries) {
            auto tpa = entry.Match.find("arp_tpa");
            auto dst = entry.Match.find("dl_dst");
            const bool returnPath =
                (tpa != entry.Match.end() && tpa->second == ip) || (dst != entry.Match.end() && dst->second == mac);
            recordNames.push_back(returnPath ? patchName : netName);
            batch.push_back(std::move(entry));
        }
    }

    // The entries of one NIC go out as one batch whose posts may reach the
    // switch in any order. That cannot change what the switch does while
    // they arrive: each entry only admits traffic of this NIC (its port,
    // its MAC, one of its addresses), none overrides another entry (entries
    // of one table that overlap are for disjoint EtherTypes, ports or
    // addresses), and guest traffic is only forwarded once it has passed
    // tables 0, 24 and 25 in turn, so before the last of its links is in
    // place a packet is dropped exactly as it was before the installation.
    // The entries repeated for every address are identical, and an
    // identical entry replaces itself in one step, so a re-installation
    // never leaves a gap either.
    // Posting and recording are one step that shutdown waits for.
    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未下发流表", ErrorKind::Unavailable);
    const auto results = ryu.SendFlowsToRyu("/add", batch);
    std::vector<model::FlowRecord> records;
    std::vector<model::FlowEntry> taken;
    Status posted;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (results[i]) {
            records.push_back(utils::FlowRecordOf(batch[i], recordNames[i], static_cast<uint64_t>(*kvmId)));
            taken.push_back(batch[i]);
        } else if (posted) {
            posted = results[i];
        }
    }
    // Every entry the switch took is recorded, in one transaction.
    if (!records.empty()) {
        if (auto st = utils::SaveFlowRecords(db, records); !st) {
            log::Printf("警告：流表已发但备份失败: {}\n", st.error().text());
            // Entries without records could never be found, moved or
            // restored with the guest: take them back out of the switch.
            for (const auto& undo : ryu.SendFlowsToRyu("/delete_strict", taken))
                if (!undo) log::Printf("警告：撤回未备份的流表失败: {}\n", undo.error().text());
            return st;
        }
    }
    return posted;
}

}  // namespace

Status NetworkService::AddVmNetworkFlows(const std::string& netName, const std::string& mac,
                                         const std::vector<std::string>& ips, uint64_t dpid) {
    Lookups lookups;
    return installNic(*ryu_, *db_, lookups, netName, mac, ips, dpid);
}

Status NetworkService::SetupVmNetworkFlows(const std::string& vmName, const model::NetworkConfig& config) {
    Lookups lookups;
    size_t index = 0;
    for (const auto& [key, nic] : config.Interfaces) {
        const std::string nicName = model::NicName(vmName, nic.Dpid, index++);
        log::Printf("=> 开始为虚拟机网卡 [{}] 自动下发流表...\n", nicName);
        if (auto st = installNic(*ryu_, *db_, lookups, nicName, nic.Mac, utils::NicFlowAddresses(nic), nic.Dpid); !st)
            return Fail(st.error().wrap(fmt::format("为网卡 {} 下发流表失败: ", nicName)));
    }
    return {};
}

Status NetworkService::DeleteVmNetworkFlows(uint64_t dpid, int64_t kvmId) {
    auto w = removeGuestFlows(dpid, kvmId, false);
    if (!w) return Fail(w.error());
    return {};
}

Result<NetworkService::Withdrawal> NetworkService::WithdrawVmNetworkFlows(uint64_t dpid, int64_t kvmId) {
    return removeGuestFlows(dpid, kvmId, true);
}

Result<NetworkService::Withdrawal> NetworkService::removeGuestFlows(uint64_t dpid, int64_t kvmId, bool withdraw) {
    auto cookie = model::CookieForKvmId(kvmId);
    if (!cookie) return Fail(cookie.error());
    const nlohmann::json payload = {
        {"cookie", *cookie}, {"cookie_mask", model::kExactCookieMask}, {"dpid", dpid}, {"table_id", model::kAllTables}};
    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未删除流表", ErrorKind::Unavailable);
    // NICs that wait for their port would bring entries back.
    if (withdraw || dpid == model::kGuestSwitchDpid)
        if (auto st = utils::DeletePendingNicsOfGuest(*db_, static_cast<uint64_t>(kvmId)); !st)
            log::Printf("⚠️ 清除虚拟机 [KVM ID: {}] 待下发网卡流表失败: {}", kvmId,
                        st.error().text());
    // The records stay while the switch may still hold the entries: they are
    // the only way to find them again, and the caller must learn that the
    // guest is not cut off. A guest that leaves this host keeps them only as
    // entries to remove.
    if (auto st = ryu_->SendFlowToRyu("/delete", payload); !st) {
        log::Printf("警告: 底层流表可能已清理完毕或发生网络异常: {}\n", st.error().text());
        if (!withdraw) return Fail(st.error().wrap("删除交换机流表失败: "));
        auto marked = utils::MarkFlowsToWithdraw(*db_, dpid, *cookie);
        if (!marked) return Fail(marked.error().wrap("标记待撤除流表失败: "));
        if (*marked > 0)
            log::Printf(
                "⏳ 交换机 {} 暂时无法删除虚拟机 [KVM ID: {}] 的流表，{} 条记录已标记为待撤除，"
                "控制器恢复后由流表核对删除",
                dpid, kvmId, *marked);
        return Withdrawal{*marked, st.error().wrap("删除交换机流表失败: ").text()};
    }
    if (auto n = utils::DeleteFlowRecordsByCookie(*db_, dpid, *cookie); !n)
        return Fail(n.error().wrap("清理数据库流表备份失败: "));
    forgetCutOffWhenGone(static_cast<uint64_t>(kvmId));
    log::Printf("成功！KVM ID = {} (Cookie: {}) 的底层规则和数据库记录均已清除\n", kvmId, *cookie);
    return Withdrawal{};
}

void NetworkService::forgetCutOffWhenGone(uint64_t kvmId) {
    auto left = utils::GetFlowDpidsByKvmId(*db_, kvmId);
    if (!left || !left->empty()) return;
    if (auto st = utils::ClearGuestCutOff(*db_, kvmId); !st)
        log::Printf("⚠️ 清除虚拟机 [KVM ID: {}] 的断网标记失败: {}", kvmId, st.error().text());
}

}  // namespace vantrel::service
