// NodeService: the host's uplink bridges on its NICs.

#include "service/node_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "model/flow.h"
#include "utils/network/flow_records.h"
#include "utils/network/switch_queries.h"
#include "utils/network/uplink_records.h"
#include "utils/secgroup/rtnetlink.h"

namespace vantrel::service {

namespace {

// OVS takes requested OpenFlow port numbers only up to 65279 (0xfeff): a
// larger datapath id could not number the patch ports.
constexpr uint64_t kMaxUplinkDpid = 65279;

// These two bridges are the agent's own base switches; creation refuses the names for both the
// bridge and the NIC, and deletion refuses them for the bridge.
bool reservedBridge(const std::string& name) {
    return name == model::kGuestSwitchName || name == model::kDefaultUplinkName;
}

// Stored as a JSON array of strings, with [] for a NIC without addresses; parseAddresses reads it
// back.
std::string addressesJson(const std::vector<std::string>& addresses) { return nlohmann::json(addresses).dump(); }

// Text that is malformed or is not an array of strings makes the JSON library throw; the catch
// turns that into an error result, so removeUplink can stop before it changes anything.
Result<std::vector<std::string>> parseAddresses(const std::string& text) {
    try {
        return nlohmann::json::parse(text).get<std::vector<std::string>>();
    } catch (const std::exception& e) {
        return Failf("网桥记录中的地址无法解析: {}", e.what());
    }
}

}  // namespace

// Checks the request against the switch, the records and the NIC, writes the record, then builds
// the bridge, waits for the controller to see it and installs the base entries. Each failure after
// the record is written goes through undoCreation before the error is returned.
Status NodeService::CreateAndBindOvsBridge(const model::CreateOvsBridgeReq& req) {
    const std::string& nic = req.NicName;
    const std::string& bridge = req.BridgeName;
    // Everything below is checked before the first change: the names and
    // the address end up in shell-sourced ifcfg files and in commands.
    if (auto st = utils::CheckInterfaceName(nic, "网卡"); !st) return st;
    if (auto st = utils::CheckInterfaceName(bridge, "网桥"); !st) return st;
    if (reservedBridge(bridge) || reservedBridge(nic) || nic == bridge)
        return Fail(fmt::format("操作被拒绝：网桥名称 {} 或网卡名称 {} 不可用", bridge, nic), ErrorKind::Invalid);
    // With the limit of 65279, a DPID of 65279 passes while 0 and 65280 are refused.
    if (req.Dpid == 0 || req.Dpid > kMaxUplinkDpid)
        return Fail(fmt::format("操作被拒绝：DPID 必须在 1 到 {} 之间: {}", kMaxUplinkDpid, req.Dpid),
                    ErrorKind::Invalid);
    // Stays empty when no address is requested; then any address found on the NIC below causes a
    // refusal, since nothing would carry it over.
    std::string wantAddress;
    if (!req.IPAddress.empty()) {
        auto a = utils::ParseHostAddress(req.IPAddress);
        if (!a) return Fail(a.error());
        wantAddress = a->cidr();
    }

    // Held to the return, including the wait for the controller, so no other creation or deletion
    // can invalidate the checks. undoCreation and removeUplink run under this lock and do not take
    // it themselves.
    std::lock_guard lock(bridgeMutex_);
    auto topo = utils::GetOvsTopology(ovs_);
    if (!topo) return Fail(topo.error());
    if (auto it = topo->find(nic); it != topo->end())
        return Fail(fmt::format("操作被拒绝：网卡 [{}] 已经被桥接到了 [{}] 上", nic, it->second), ErrorKind::Conflict);
    auto ids = utils::BridgeDatapathIds(ovs_);
    if (!ids) return Fail(ids.error());
    // Both the name and the datapath id must be unused. The records are searched for the same
    // clashes further down, because a record can exist without its bridge.
    for (const auto& [name, id] : *ids) {
        if (name == bridge)
            return Fail(fmt::format("操作被拒绝：网桥 {} 已存在，其 DPID 为 {}", bridge, id), ErrorKind::Conflict);
        if (id == req.Dpid)
            return Fail(fmt::format("操作被拒绝：DPID {} 已被网桥 {} 使用", req.Dpid, name), ErrorKind::Conflict);
    }
    // A record without its bridge is one whose deletion or undoing did not
    // finish: the NIC's earlier state is in it, and only a deletion gives
    // it back.
    auto records = utils::ListUplinkRecords(netsvc.db());
    if (!records) return Fail(records.error().wrap("读取网桥记录失败: "));
    for (const auto& r : *records) {
        if (r.BridgeName == bridge)
            return Fail(
                fmt::format("操作被拒绝：网桥 {} 尚有未回收的记录 (网卡 {})，请先删除该网桥", bridge, r.NicName),
                ErrorKind::Conflict);
        if (r.NicName == nic)
            return Fail(fmt::format("操作被拒绝：网卡 [{}] 已经被桥接到了 [{}] 上", nic, r.BridgeName),
                        ErrorKind::Conflict);
        if (r.DPID == req.Dpid)
            return Fail(fmt::format("操作被拒绝：DPID {} 已被网桥 {} 使用", req.Dpid, r.BridgeName),
                        ErrorKind::Conflict);
    }
    // The DPID doubles as the requested number of the patch port on the guest switch. For DPID 7,
    // any other port already numbered 7 is a conflict, but this bridge's own patch port left there
    // is accepted. Negative numbers are skipped before the cast, which would otherwise turn them
    // into huge unsigned values.
    auto ports = utils::BridgeOfPorts(ovs_, model::kGuestSwitchName);
    if (!ports) return Fail(ports.error());
    for (const auto& [name, no] : *ports)
        if (no >= 0 && static_cast<uint64_t>(no) == req.Dpid && name != model::PatchOnGuestSwitch(bridge))
            return Fail(fmt::format("操作被拒绝：DPID {} 已是 {} 上端口 {} 的端口号 (OVS 会为它改号)", req.Dpid,
                                    model::kGuestSwitchName, name),
                        ErrorKind::Conflict);
    if (auto st = utils::CheckBridgeScriptFree(options_.bridges.scriptsDir, bridge); !st) return st;

    // The state is read before any change, because these facts are both what the checks judge and
    // what the record later gives back to the NIC.
    auto facts = utils::ReadNicFacts(nic);
    if (!facts) return Fail(facts.error());
    // The NIC's addresses are flushed: one the request does not move to the
    // bridge would be lost to the host.
    for (const auto& a : facts->addresses)
        if (a != wantAddress)
            return Fail(fmt::format("操作被拒绝：网卡 [{}] 上的地址 {} 不在请求中 (ip_address: {})，接管后将丢失", nic,
                                    a, req.IPAddress.empty() ? "无" : req.IPAddress),
                        ErrorKind::Conflict);
    utils::TakeoverGuards guards;
    guards.listenHost = options_.listenHost;
    if (options_.platformAddress) guards.platformAddress = options_.platformAddress();
    if (!guards.platformAddress.empty()) {
        // A failed route lookup is not fatal: the outgoing interface stays unset and the creation
        // continues without that check.
        if (auto route = secgroup::LookupRoute(guards.platformAddress); route)
            guards.platformOif = route->oif;
        else
            log::Printf("⚠️ 查询到平台地址 {} 的路由失败 (跳过该项检查): {}",
                        guards.platformAddress, route.error().text());
    }
    if (auto st = utils::CheckNicTakeover(*facts, guards); !st) return st;
    // The script's existence, text and mode are captured while the file is still untouched, so the
    // record can restore it or note that there was none.
    auto nicFile = utils::SaveNicScript(options_.bridges.scriptsDir, nic);
    if (!nicFile) return Fail(nicFile.error());

    // The record comes first: from here on every failure is undone from it.
    model::UplinkBridgeRecord record;
    record.BridgeName = bridge;
    record.DPID = req.Dpid;
    record.NicName = nic;
    record.NicUp = facts->up;
    record.NicAddresses = addressesJson(facts->addresses);
    record.NicRoutes = utils::NicRoutesJson(facts->routes);
    record.NicFileExisted = nicFile->existed;
    record.NicFileText = nicFile->text;
    record.NicFileMode = nicFile->mode;
    record.BridgeAddress = wantAddress;
    // If the insert fails, nothing on the host has changed yet, so a plain return is enough and no
    // undoing is needed.
    if (auto st = utils::InsertUplinkRecord(netsvc.db(), record); !st)
        return Fail(st.error().wrap(fmt::format("记录网桥 {} 失败: ", bridge)));

    log::Printf("开始接管网卡 [{}]，创建网桥 [{}]，DPID: {}...\n", nic, bridge, req.Dpid);
    if (auto st = utils::SetupOvsBridgeAndBindNic(ovs_, options_.bridges, nic, bridge, req.Dpid, req.IPAddress,
                                                  facts->routes);
        !st) {
        // Setup may have stopped at any step. The undo looks at what exists now instead of
        // assuming how far it got.
        undoCreation(record);
        return st;
    }

    // The base entries go to the controller once it has the new switch;
    // before that, posts would fail and only the records be written.
    const auto end = std::chrono::steady_clock::now() + options_.switchWait;
    bool listed = false;
    for (;;) {
        // A failed query counts the same as a switch not yet listed and is simply tried again
        // until the deadline.
        if (auto sw = utils::GetConnectedSwitches(netsvc.ryu());
            sw && std::find(sw->begin(), sw->end(), req.Dpid) != sw->end()) {
            listed = true;
            break;
        }
        // Tested after the query, so the controller is asked at least once even with a wait of
        // zero.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!listed) {
        undoCreation(record);
        return Failf("网桥 {} (DPID:{}) 未在 {} 毫秒内连上控制器，基础流表未下发，创建已撤销", bridge, req.Dpid,
                     options_.switchWait.count());
    }
    // A failed post is only logged by this call, as its declaration says, so an error here means
    // the records could not be written and the bridge is undone.
    if (auto st = netsvc.InitOvsBridgeFlows(req.Dpid, bridge); !st) {
        undoCreation(record);
        return Fail("下发流表并入库失败");
    }
    return {};
}

// Tells whether the bridge is missing, made by this agent, or made by something else. Callers
// depend on the difference: a foreign bridge must never be destroyed.
Result<NodeService::BridgeState> NodeService::bridgeState(const std::string& bridge) const {
    auto ids = utils::BridgeDatapathIds(ovs_);
    if (!ids) return Fail(ids.error());
    // Absence is settled first, so ownership is asked only about a bridge that exists.
    if (!ids->contains(bridge)) return BridgeState::Absent;
    auto ours = utils::IsAgentBridge(ovs_, bridge);
    if (!ours) return Fail(ours.error());
    return *ours ? BridgeState::Ours : BridgeState::Foreign;
}

// Returns nothing: the outcome is only logged, and the caller reports the error that made the
// creation fail. The record must already be in the database, since it is what a later deletion
// works from if the undo stops halfway.
void NodeService::undoCreation(const model::UplinkBridgeRecord& record) {
    log::Printf("⚠️ 网桥 [{}] 创建失败，正在撤销全部改动，恢复网卡 [{}]...", record.BridgeName,
                record.NicName);
    // A bridge of that name that is not ours was made by someone else
    // between the checks and the creation: it stays.
    auto state = bridgeState(record.BridgeName);
    // Without a known state, removing the bridge could hit a foreign one, so nothing is touched
    // and the record remains.
    if (!state) {
        log::Printf("⚠️ 撤销网桥 [{}] 的创建未能完成，记录保留待删除: {}", record.BridgeName,
                    state.error().text());
        return;
    }
    if (auto st = removeUplink(record.BridgeName, record.DPID, *state, record); !st)
        log::Printf("⚠️ 撤销网桥 [{}] 的创建未能完成，记录保留待删除: {}", record.BridgeName,
                    st.error().text());
    else
        log::Printf("网桥 [{}] 的创建已全部撤销", record.BridgeName);
}

// Confirms that name and DPID belong together, both on the switch and in the records, before
// handing over to removeUplink. A bridge that is already gone passes these checks, which lets an
// unfinished deletion be completed.
Status NodeService::DeleteOvsBridge(const model::DeleteBridgeRequest& req) {
    const std::string& bridge = req.BridgeName;
    if (auto st = utils::CheckInterfaceName(bridge, "网桥"); !st) return st;
    if (reservedBridge(bridge)) return Fail(fmt::format("操作被拒绝：网桥 {} 不可删除", bridge), ErrorKind::Invalid);

    std::lock_guard lock(bridgeMutex_);
    auto ids = utils::BridgeDatapathIds(ovs_);
    if (!ids) return Fail(ids.error());
    // The pair is checked from both sides. If the named bridge has id 9 and the request says 7, it
    // is refused; so is a request whose id 7 belongs to another bridge. Otherwise the later
    // erasure by DPID would remove another bridge's flow records.
    for (const auto& [name, id] : *ids) {
        if (name == bridge) {
            if (id != req.Dpid)
                return Fail(fmt::format("操作被拒绝：网桥 {} 的 DPID 为 {}，不是 {}", bridge, id, req.Dpid),
                            ErrorKind::Conflict);
        } else if (id == req.Dpid) {
            return Fail(fmt::format("操作被拒绝：DPID {} 属于网桥 {}", req.Dpid, name), ErrorKind::Conflict);
        }
    }
    auto records = utils::ListUplinkRecords(netsvc.db());
    if (!records) return Fail(records.error().wrap("读取网桥记录失败: "));
    // Stays empty for a bridge without a record; removeUplink then takes the NIC's state from the
    // bridge itself.
    std::optional<model::UplinkBridgeRecord> record;
    for (const auto& r : *records) {
        if (r.BridgeName == bridge) {
            if (r.DPID != req.Dpid)
                return Fail(fmt::format("操作被拒绝：网桥 {} 的 DPID 为 {}，不是 {}", bridge, r.DPID, req.Dpid),
                            ErrorKind::Conflict);
            record = r;
        } else if (r.DPID == req.Dpid) {
            return Fail(fmt::format("操作被拒绝：DPID {} 属于网桥 {}", req.Dpid, r.BridgeName), ErrorKind::Conflict);
        }
    }
    // Read under the lock and passed on, so removeUplink acts on the same state that was checked
    // here.
    auto state = bridgeState(bridge);
    if (!state) return Fail(state.error());
    if (*state == BridgeState::Foreign)
        return Fail(fmt::format("操作被拒绝：网桥 {} 不是本代理创建的，不可删除", bridge), ErrorKind::Conflict);

    log::Printf("🗑️ 开始执行网桥 [{}] 的回收流程...", bridge);
    return removeUplink(bridge, req.Dpid, *state, record);
}

// Shared by deletion and undo. It collects what the NIC gets back, destroys the bridge, restores
// the NIC and its files, erases the flow records and drops the uplink record last. The caller must
// hold the bridge lock and supply the current state.
Status NodeService::removeUplink(const std::string& bridge, uint64_t dpid, BridgeState state,
                                 const std::optional<model::UplinkBridgeRecord>& record) {
    // What goes back to the NIC: what the record kept; for a bridge made
    // before records were kept, what the bridge holds now.
    std::string nic;
    // Without a record the NIC's earlier link state is unknown, and it is brought up.
    bool up = true;
    std::vector<std::string> addresses;
    std::vector<utils::NicRoute> routes;
    std::optional<utils::SavedFile> nicCopy;
    if (record) {
        nic = record->NicName;
        up = record->NicUp;
        // Parsing comes before the first change: a record that cannot be read ends the call with
        // bridge and NIC as they are.
        auto a = parseAddresses(record->NicAddresses);
        if (!a) return Fail(a.error());
        addresses = std::move(*a);
        auto r = utils::ParseNicRoutesJson(record->NicRoutes);
        if (!r) return Fail(r.error());
        routes = std::move(*r);
        nicCopy = utils::SavedFile{record->NicFileExisted, record->NicFileText, record->NicFileMode};
    } else if (state == BridgeState::Ours) {
        // The bridge's own port and its patch port are set aside, and the port left over is taken
        // as the NIC. This has to be read before the bridge is destroyed, as do the addresses and
        // routes below.
        if (auto ports = utils::BridgeOfPorts(ovs_, bridge))
            for (const auto& [name, no] : *ports)
                if (name != bridge && name != model::PatchOnUplink(bridge)) nic = name;
        if (auto held = utils::ReadNicFacts(bridge)) {
            addresses = held->addresses;
            routes = held->routes;
        }
    }

    // A foreign bridge can only arrive here from undoCreation. Its switch side is left alone,
    // while the NIC, the files and the records are still put back.
    if (state != BridgeState::Foreign) {
        log::Printf("🧹 正在清空网桥 [{}] 的运行时流表...", bridge);
        // Clearing the flows needs an existing bridge, so it is skipped when absent. The two
        // commands after it use --if-exists and therefore also finish a removal that was
        // interrupted earlier.
        if (state == BridgeState::Ours)
            if (auto r = ovs_.RunOvsOfctl({"del-flows", bridge}); !r)
                log::Printf("⚠️ 警告: 清空运行时流表遇到异常 (跳过): {}", r.error().text());
        const std::string patch = model::PatchOnGuestSwitch(bridge);
        // Failing to clear flows or to remove the patch port is only logged, but failing to delete
        // the bridge ends the call, because the NIC could still be attached to it.
        if (auto r = ovs_.RunOvsVsctl({"--if-exists", "del-port", model::kGuestSwitchName, patch}); !r)
            log::Printf("⚠️ 警告: 拔除级联端口失败 (可能已被清理或名称错误): {}",
                        r.error().text());
        else
            log::Printf("✅ 级联端口 [{}] 已从主交换机安全拔除！", patch);
        log::Printf("💥 正在销毁 OVS 网桥 [{}]...", bridge);
        if (auto r = ovs_.RunOvsVsctl({"--if-exists", "del-br", bridge}); !r)
            return Fail(r.error().wrap("删除底层 OVS 网桥失败: "));
    }

    // The record stays until the NIC has everything back, so that a
    // deletion that could not finish can be asked for again.
    Status nicBack;
    // Runs after the bridge is gone, since addresses and routes cannot return to a NIC that is
    // still a bridge port. With no NIC known, the status keeps its default, which is success.
    if (!nic.empty()) nicBack = utils::RestoreNic(options_.bridges, nic, up, addresses, routes);
    if (!nicBack) log::Printf("⚠️ 网卡 [{}] 未能完全恢复: {}", nic, nicBack.error().text());
    // Attempted even when the NIC was not fully restored. Both results are held back until the
    // flow records are erased, so one failure does not prevent the other cleanup steps.
    auto files = utils::RestoreOvsNetworkScripts(options_.bridges.scriptsDir, nic, bridge, nicCopy);

    log::Printf("🗄️ 正在从数据库擦除 DPID [{}] 的所有流表记录...", dpid);
    // The bridge is gone by now, so its entries have no switch left to be installed on; a database
    // error here still leaves the uplink record for another attempt.
    auto n = utils::DeleteFlowRecordsByDpid(netsvc.db(), dpid);
    if (!n) return Fail(n.error().wrap("清理数据库流表记录失败: "));
    log::Printf("✅ 数据库清理完成，共物理抹除 {} 条历史流表记录", *n);

    // If both restorations failed, the NIC's error is the one returned; the file error is looked
    // at only after it.
    if (!nicBack)
        return Fail(nicBack.error().wrap(fmt::format("网桥 {} 已删除，但网卡 {} 未能完全恢复: ", bridge, nic)));
    if (!files) return Fail(files.error().wrap(fmt::format("网桥 {} 已删除，但配置文件未能恢复: ", bridge)));
    // Reached only when NIC, files and flow records all succeeded. Dropping the record earlier
    // would lose the NIC's saved state, and a repeated deletion could not restore it.
    if (record)
        if (auto st = utils::DeleteUplinkRecord(netsvc.db(), bridge); !st)
            return Fail(st.error().wrap(fmt::format("删除网桥 {} 的记录失败: ", bridge)));
    log::Printf("🎉 网桥 [{}] 及其所有关联资产已彻底安全回收！", bridge);
    return {};
}

}  // namespace vantrel::service
