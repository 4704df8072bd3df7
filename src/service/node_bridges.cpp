// NodeService: the host's uplink bridges on its NICs.

#include "service/node_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "model/flow.h"
#include "utils/network/flow_records.h"
#include "utils/network/switch_queries.h"

namespace vantrel::service {

namespace {

// OVS takes requested OpenFlow port numbers only up to 65279 (0xfeff): a
// larger datapath id could not number the patch ports.
constexpr uint64_t kMaxUplinkDpid = 65279;

bool reservedBridge(const std::string& name) {
    return name == model::kGuestSwitchName || name == model::kDefaultUplinkName;
}

}  // namespace

Status NodeService::CreateAndBindOvsBridge(const model::CreateOvsBridgeReq& req) {
    const std::string& nic = req.NicName;
    const std::string& bridge = req.BridgeName;
    // Everything below is checked before the first command: the names and
    // the address end up in shell-sourced ifcfg files and in commands.
    if (auto st = utils::CheckInterfaceName(nic, "网卡"); !st) return st;
    if (auto st = utils::CheckInterfaceName(bridge, "网桥"); !st) return st;
    if (reservedBridge(bridge) || reservedBridge(nic) || nic == bridge)
        return Fail(fmt::format("操作被拒绝：网桥名称 {} 或网卡名称 {} 不可用", bridge, nic), ErrorKind::Invalid);
    if (req.Dpid == 0 || req.Dpid > kMaxUplinkDpid)
        return Fail(fmt::format("操作被拒绝：DPID 必须在 1 到 {} 之间: {}", kMaxUplinkDpid, req.Dpid),
                    ErrorKind::Invalid);
    std::string wantAddress;
    if (!req.IPAddress.empty()) {
        auto a = utils::ParseHostAddress(req.IPAddress);
        if (!a) return Fail(a.error());
        wantAddress = a->cidr();
    }

    auto topo = utils::GetOvsTopology(ovs_);
    if (!topo) return Fail(topo.error());
    if (auto it = topo->find(nic); it != topo->end())
        return Fail(fmt::format("操作被拒绝：网卡 [{}] 已经被桥接到了 [{}] 上", nic, it->second), ErrorKind::Conflict);
    auto ids = utils::BridgeDatapathIds(ovs_);
    if (!ids) return Fail(ids.error());
    for (const auto& [name, id] : *ids) {
        if (name == bridge && id != req.Dpid)
            return Fail(fmt::format("操作被拒绝：网桥 {} 已存在，其 DPID 为 {}", bridge, id), ErrorKind::Conflict);
        if (name != bridge && id == req.Dpid)
            return Fail(fmt::format("操作被拒绝：DPID {} 已被网桥 {} 使用", req.Dpid, name), ErrorKind::Conflict);
    }
    auto ports = utils::BridgeOfPorts(ovs_, model::kGuestSwitchName);
    if (!ports) return Fail(ports.error());
    for (const auto& [name, no] : *ports)
        if (no >= 0 && static_cast<uint64_t>(no) == req.Dpid && name != model::PatchOnGuestSwitch(bridge))
            return Fail(fmt::format("操作被拒绝：DPID {} 已是 {} 上端口 {} 的端口号 (OVS 会为它改号)", req.Dpid,
                                    model::kGuestSwitchName, name),
                        ErrorKind::Conflict);
    // The NIC's addresses are flushed: one the request does not move to the
    // bridge would be lost to the host.
    auto held = utils::InterfaceAddresses(options_.bridges, nic);
    if (!held) return Fail(held.error());
    for (const auto& a : *held)
        if (a != wantAddress)
            return Fail(fmt::format("操作被拒绝：网卡 [{}] 上的地址 {} 不在请求中 (ip_address: {})，接管后将丢失", nic,
                                    a, req.IPAddress.empty() ? "无" : req.IPAddress),
                        ErrorKind::Conflict);

    log::Printf("开始接管网卡 [{}]，创建网桥 [{}]，DPID: {}...\n", nic, bridge, req.Dpid);
    if (auto st = utils::SetupOvsBridgeAndBindNic(ovs_, options_.bridges, nic, bridge, req.Dpid, req.IPAddress); !st)
        return st;

    // The base entries go to the controller once it has the new switch;
    // before that, posts would fail and only the records be written.
    const auto end = std::chrono::steady_clock::now() + options_.switchWait;
    bool listed = false;
    for (;;) {
        if (auto sw = utils::GetConnectedSwitches(netsvc.ryu());
            sw && std::find(sw->begin(), sw->end(), req.Dpid) != sw->end()) {
            listed = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!listed)
        return Failf("网桥 {} (DPID:{}) 未在 {} 毫秒内连上控制器，基础流表未下发", bridge, req.Dpid,
                     options_.switchWait.count());
    if (auto st = netsvc.InitOvsBridgeFlows(req.Dpid, bridge); !st) return Fail("下发流表并入库失败");
    return {};
}

Status NodeService::DeleteOvsBridge(const model::DeleteBridgeRequest& req) {
    const std::string& bridge = req.BridgeName;
    if (auto st = utils::CheckInterfaceName(bridge, "网桥"); !st) return st;
    if (reservedBridge(bridge))
        return Fail(fmt::format("操作被拒绝：网桥 {} 不可删除", bridge), ErrorKind::Invalid);
    auto ids = utils::BridgeDatapathIds(ovs_);
    if (!ids) return Fail(ids.error());
    bool exists = false;
    for (const auto& [name, id] : *ids) {
        if (name == bridge) {
            exists = true;
            if (id != req.Dpid)
                return Fail(fmt::format("操作被拒绝：网桥 {} 的 DPID 为 {}，不是 {}", bridge, id, req.Dpid),
                            ErrorKind::Conflict);
        } else if (id == req.Dpid) {
            return Fail(fmt::format("操作被拒绝：DPID {} 属于网桥 {}", req.Dpid, name), ErrorKind::Conflict);
        }
    }

    // What goes back to the NIC afterwards: the bridge's addresses.
    std::string nic;
    std::vector<std::string> addresses;
    if (exists) {
        auto ports = utils::BridgeOfPorts(ovs_, bridge);
        if (ports)
            for (const auto& [name, no] : *ports)
                if (name != bridge && name != model::PatchOnUplink(bridge)) nic = name;
        if (auto a = utils::InterfaceAddresses(options_.bridges, bridge); a) addresses = *a;
    }

    log::Printf("🗑️ 开始执行网桥 [{}] 的回收流程...", bridge);
    log::Printf("🧹 正在清空网桥 [{}] 的运行时流表...", bridge);
    if (exists)
        if (auto r = ovs_.RunOvsOfctl({"del-flows", bridge}); !r)
            log::Printf("⚠️ 警告: 清空运行时流表遇到异常 (跳过): {}", r.error().text());
    const std::string patch = model::PatchOnGuestSwitch(bridge);
    if (auto r = ovs_.RunOvsVsctl({"--if-exists", "del-port", model::kGuestSwitchName, patch}); !r)
        log::Printf("⚠️ 警告: 拔除级联端口失败 (可能已被清理或名称错误): {}", r.error().text());
    else
        log::Printf("✅ 级联端口 [{}] 已从主交换机安全拔除！", patch);
    log::Printf("💥 正在销毁 OVS 网桥 [{}]...", bridge);
    if (auto r = ovs_.RunOvsVsctl({"--if-exists", "del-br", bridge}); !r)
        return Fail(r.error().wrap("删除底层 OVS 网桥失败: "));

    // The host keeps its address: it returns to the NIC the bridge held.
    if (!nic.empty()) {
        if (auto r = utils::RunIp(options_.bridges, {"link", "set", nic, "up"}); !r)
            log::Printf("⚠️ 启动网卡 {} 失败: {}", nic, r.error().text());
        for (const auto& a : addresses)
            if (auto r = utils::RunIp(options_.bridges, {"addr", "replace", a, "dev", nic}); !r)
                log::Printf("⚠️ 地址 {} 未能恢复到网卡 {}: {}", a, nic, r.error().text());
            else
                log::Printf("地址 {} 已恢复到网卡 {}", a, nic);
    }

    const std::string file = (std::filesystem::path(options_.bridges.scriptsDir) / ("ifcfg-" + bridge)).string();
    log::Printf("📄 正在检查并清理持久化网卡配置文件: {}", file);
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT)
            log::Printf("ℹ️ 提示: 配置文件 [{}] 不存在，无需清理", file);
        else
            log::Printf("⚠️ 警告: 配置文件清理失败 (请确认进程是否有 root 权限): {}", std::strerror(errno));
    } else {
        log::Write("✅ 宿主机持久化配置文件已粉碎！");
    }

    log::Printf("🗄️ 正在从数据库擦除 DPID [{}] 的所有流表记录...", req.Dpid);
    auto n = utils::DeleteFlowRecordsByDpid(netsvc.db(), req.Dpid);
    if (!n) return Fail(n.error().wrap("清理数据库流表记录失败: "));
    log::Printf("✅ 数据库清理完成，共物理抹除 {} 条历史流表记录", *n);
    log::Printf("🎉 网桥 [{}] 及其所有关联资产已彻底安全回收！", bridge);
    return {};
}

}  // namespace vantrel::service
