#include <arpa/inet.h>

#include <cctype>

#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/flow.h"
#include "service/network_service.h"
#include "utils/libvirt/lookup.h"
#include "utils/network/flow_builder.h"
#include "utils/network/flow_records.h"

namespace vantrel::service {

namespace {

// Largest number of a physical OpenFlow port (OFPP_MAX).
constexpr uint64_t kMaxOfPort = 0xFFFFFF00ull;

bool isIpv4(const std::string& s) {
    in_addr a{};
    return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Six colon-separated pairs of hex digits.
bool isMac(const std::string& s) {
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i % 3 == 2) {
            if (s[i] != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

std::string describeEntries(const std::vector<model::FlowEntry>& entries) {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += " ";
        out += model::CompactJson(model::ToJson(entries[i]));
    }
    return out + "]";
}

}  // namespace

Status NetworkService::AddVmNetworkFlows(const std::string& netName, const std::string& mac,
                                         const std::vector<std::string>& ips, uint64_t dpid) {
    auto kvmId = libvirt::GetKvmIdFromName(netName);
    if (!kvmId) return Fail(kvmId.error());
    log::Printf("获取的KVMId: {}", *kvmId);
    auto cookie = model::CookieForKvmId(*kvmId);
    if (!cookie) return Fail(cookie.error());
    log::Printf("生成的cookie: {}", *cookie);

    // Refused before anything is sent, so that bad input never leaves half
    // of a NIC's entries behind.
    if (dpid == 0 || dpid > kMaxOfPort) return Failf("上联交换机 DPID 无效: {}", dpid);
    if (!isMac(mac)) return Failf("MAC 地址格式无效: {}", mac);
    for (const auto& ip : ips)
        if (!isIpv4(ip)) return Failf("IP 地址格式无效: {}", ip);

    auto inPort = ryu_->GetOfPortByName(model::kGuestSwitchDpid, netName);
    if (!inPort) return Fail(inPort.error().wrap("获取 in_port 失败: "));
    auto bridge = ryu_->GetBridgeNameByDpid(dpid);
    if (!bridge) return Fail(bridge.error().wrap("获取 in_port 失败: "));
    log::Printf("获取的in_port端口是：{}", *inPort);

    const std::string patchName = dpid == model::kDefaultUplinkSelector ? std::string(model::kDefaultPatchOnGuestSwitch)
                                                                      : model::PatchOnGuestSwitch(*bridge);
    for (size_t n = 0; n < ips.size(); ++n) {
        const std::string& ip = ips[n];
        auto entries = utils::BuildFlowEntries(dpid, *cookie, *inPort, mac, ip);
        log::Printf("构造出来的第{}组流表:{}\n", n + 1, describeEntries(entries));
        for (const auto& entry : entries) {
            // Posting and recording are one step that shutdown waits for.
            auto pass = ProcessShutdownGate().Enter();
            if (!pass) return Fail("服务正在关闭，未下发流表", ErrorKind::Unavailable);
            if (auto st = ryu_->SendFlowToRyu("/add", entry); !st) return st;
            auto tpa = entry.Match.find("arp_tpa");
            auto dst = entry.Match.find("dl_dst");
            const bool returnPath = (tpa != entry.Match.end() && tpa->second == ip) ||
                                    (dst != entry.Match.end() && dst->second == mac);
            const std::string& recordName = returnPath ? patchName : netName;
            if (auto st = utils::SaveFlowToDb(*db_, recordName, static_cast<uint64_t>(*kvmId), entry); !st) {
                log::Printf("警告：流表已发但备份失败: {}\n", st.error().text());
                // An entry without its record could never be found, moved
                // or restored with the guest: take it back out of the switch.
                if (auto undo = ryu_->SendFlowToRyu("/delete_strict", entry); !undo)
                    log::Printf("警告：撤回未备份的流表失败: {}\n", undo.error().text());
                return st;
            }
        }
    }
    return {};
}

Status NetworkService::SetupVmNetworkFlows(const std::string& vmName, const model::NetworkConfig& config) {
    size_t index = 0;
    for (const auto& [key, nic] : config.Interfaces) {
        const std::string nicName = model::NicName(vmName, nic.Dpid, index++);
        std::vector<std::string> ips;
        for (const auto& subnet : nic.IpList)
            for (const auto& ip : subnet.IPs) ips.push_back(ip.substr(0, ip.find('/')));
        log::Printf("=> 开始为虚拟机网卡 [{}] 自动下发流表...\n", nicName);
        if (auto st = AddVmNetworkFlows(nicName, nic.Mac, ips, nic.Dpid); !st)
            return Fail(st.error().wrap(fmt::format("为网卡 {} 下发流表失败: ", nicName)));
    }
    return {};
}

Status NetworkService::DeleteVmNetworkFlows(uint64_t dpid, int64_t kvmId) {
    auto cookie = model::CookieForKvmId(kvmId);
    if (!cookie) return Fail(cookie.error());
    const nlohmann::json payload = {
        {"cookie", *cookie}, {"cookie_mask", model::kExactCookieMask}, {"dpid", dpid}, {"table_id", model::kAllTables}};
    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未删除流表", ErrorKind::Unavailable);
    // The records stay while the switch may still hold the entries: they are
    // the only way to find them again, and the caller must learn that the
    // guest is not cut off.
    if (auto st = ryu_->SendFlowToRyu("/delete", payload); !st) {
        log::Printf("警告: 底层流表可能已清理完毕或发生网络异常: {}\n", st.error().text());
        return Fail(st.error().wrap("删除交换机流表失败: "));
    }
    if (auto n = utils::DeleteFlowRecordsByCookie(*db_, dpid, *cookie); !n)
        return Fail(n.error().wrap("清理数据库流表备份失败: "));
    log::Printf("成功！KVM ID = {} (Cookie: {}) 的底层规则和数据库记录均已清除\n", kvmId, *cookie);
    return {};
}

}  // namespace vantrel::service
