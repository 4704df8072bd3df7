/*
 * Adds and removes a guest's NICs so that its libvirt definition, its flow entries with their
 * records, and its cloud-init seed follow a requested network configuration. Both operations
 * validate the request, read the guest, change hardware and flows, rebuild the seed, and then run
 * the rendered script inside a running guest. Flow trouble with a single NIC is collected and
 * returned at the end, so the seed and the script still get their turn. NICs added to a guest that
 * is not running are stored as pending, and a separate pass, meant to be called again and again,
 * installs their flows once their port shows on the guest switch.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/flow.h"
#include "service/network_service.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/lookup.h"
#include "utils/network/flow_input.h"
#include "utils/network/flow_records.h"
#include "utils/network/pending_nics.h"
#include "utils/seed/cloud_init.h"
#include "utils/seed/guest_agent_apply.h"
#include "utils/seed/ip_range.h"
#include "utils/seed/network_script.h"
#include "utils/text/base64.h"
#include "utils/vmxml/nic_devices.h"

namespace vantrel::service {

namespace {

// What both NIC operations read of the guest before they change anything.
struct GuestNics {
    // Keeps the domain handle alive: the raw pointer both operations take from it is usable only
    // while this struct exists.
    libvirt::DomainRef ref;
    bool running = false;
    std::vector<vmxml::DomainInterface> interfaces;
};

// Reads one snapshot that is not refreshed while an operation runs. The connection is only checked
// here, so that a libvirt that cannot be reached is reported as such and not as a guest that was
// not found.
Result<GuestNics> readGuest(libvirt::Hypervisor& hypervisor, const std::string& vm) {
    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return Fail(conn.error().wrap("获取 Libvirt 连接失败: "));
    auto ref = libvirt::GetDomPtr(hypervisor, vm);
    if (!ref) return Fail(ref.error().wrap("查找虚拟机失败: "));
    GuestNics g;
    g.ref = std::move(*ref);
    int state = 0, reason = 0;
    if (virDomainGetState(g.ref.dom.get(), &state, &reason, 0) < 0)
        return Fail(libvirt::LastError().wrap("获取虚拟机状态失败: "));
    // Only VIR_DOMAIN_RUNNING counts. A paused guest takes the same path as a shut-off one: its
    // new NICs are saved as pending and no script is run in it.
    g.running = state == VIR_DOMAIN_RUNNING;
    // The persistent definition is the one both operations change; a NIC
    // being detached from the running guest is gone from it already.
    char* xml = virDomainGetXMLDesc(g.ref.dom.get(), VIR_DOMAIN_XML_INACTIVE);
    if (!xml) return Fail(libvirt::LastError().wrap("获取虚拟机 XML 失败: "));
    // libvirt returns the XML in a buffer the caller has to free, so the raw pointer goes straight
    // to TakeText and is not used afterwards.
    auto ifaces = vmxml::ParseInterfaces(libvirt::TakeText(xml));
    if (!ifaces) return Fail(ifaces.error().wrap("解析虚拟机 XML 失败: "));
    g.interfaces = std::move(*ifaces);
    return g;
}

// Checks shared by both operations, before anything changes: the guest's
// name is its number's own, the configuration fits the address budget, its
// ranges expand, every NIC is one the flows can be built for, and the
// script renders. Returns the normalised configuration and the script in
// Base64.
struct Prepared {
    // A copy of the request's configuration, normalised in place. After prepare() the operations
    // work from this copy, not from req.NetConfig.
    model::NetworkConfig config;
    // Plain text, kept for the log; the Base64 form is what the seed and the guest agent are
    // given.
    std::string script;
    std::string scriptB64;
};

Result<Prepared> prepare(const model::ConfigIpsReq& req, size_t maxAddresses) {
    const std::string& vm = req.VmName;
    // Both operations later dereference OwnKvmId(vm) without testing it. That is valid only
    // because a name without a number of its own is refused here.
    if (auto own = libvirt::OwnKvmId(vm); !own) return Fail(own.error().text(), ErrorKind::Invalid);
    Prepared p;
    p.config = req.NetConfig;
    // Comes before the normalisation, so that a request over the budget is refused without that
    // work being done.
    if (auto st = seed::CheckAddressBudget(p.config, maxAddresses); !st) return Fail(st.error());
    if (auto st = seed::NormalizeNetworkConfig(p.config); !st) log::Printf("⚠️ [{}] {}", vm, st.error().text());
    // Checks the same address list, from NicFlowAddresses, that the flows are later built from, so
    // a bad MAC, address or uplink fails before any hardware is attached.
    for (const auto& [key, nic] : p.config.Interfaces)
        if (auto st = utils::CheckNicFlowInput(nic.Mac, utils::NicFlowAddresses(nic), nic.Dpid); !st)
            return Fail(st.error().wrap(fmt::format("网卡 {} 配置无效: ", key)));
    auto script = seed::RenderNetworkScript(p.config);
    if (!script) return Fail(script.error().wrap("渲染网络配置脚本失败: "));
    p.script = *script;
    p.scriptB64 = text::Base64Encode(*script);
    return p;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Probes first and looks at the clock afterwards, so ok() runs at least once even with a limit of
// zero. The last sleep is not shortened: with a limit of 1000 ms and an interval of 300 ms the
// probes fall at about 0, 300, 600, 900 and 1200 ms, and only then does it return false.
bool waitUntil(std::chrono::milliseconds limit, std::chrono::milliseconds interval, const std::function<bool()>& ok) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ok()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(interval);
    }
}

// Builds a delete that names one entry by its table, priority and match, and narrows it by cookie
// so that an equal match with another cookie is left alone. The match is passed in parsed, because
// callers must already have rejected records whose text is not a JSON object.
nlohmann::json strictDelete(const model::FlowRecord& r, const nlohmann::json& match) {
    return {{"cookie", r.Cookie},     {"cookie_mask", model::kExactCookieMask}, {"dpid", r.DPID},
            {"match", match},         {"priority", r.Priority},                 {"table_id", r.TableID}};
}

}  // namespace

// Attaches the NICs whose MAC the persistent definition lacks. NICs the guest already has are not
// touched, and those the request leaves out are not removed. Errors up to and including the attach
// return at once; flow errors are held back until the seed and the script are done, so an error
// status can also come from a run that attached its NICs.
Status NetworkService::AddNicAndApplyNetwork(const model::ConfigIpsReq& req) {
    const std::string& vm = req.VmName;
    auto prepared = prepare(req, maxAddresses_);
    if (!prepared) return Fail(prepared.error());
    const model::NetworkConfig& config = prepared->config;
    log::Printf("重新生成后的网卡配置: {} 张网卡", config.Interfaces.size());

    auto guest = readGuest(hypervisor_, vm);
    if (!guest) return Fail(guest.error());
    virDomainPtr dom = guest->ref.dom.get();

    // MACs are lowered on both sides, here and for the request, so that a difference in letter
    // case does not make an existing NIC look new.
    std::set<std::string> current;
    for (const auto& i : guest->interfaces) current.insert(utils::LowerMac(i.mac));
    // Read once and then counted up locally, as the interface list is not read again after an
    // attach. If it starts at 3, two new NICs get the suffixes .3 and .4.
    size_t index = vmxml::NextNicIndex(guest->interfaces);

    // The NICs to add, and a check of each one's uplink before any is
    // attached: a NIC on an uplink the controller does not know would be
    // attached without a way to pass traffic.
    std::vector<std::pair<std::string, const model::InterfaceConfig*>> wanted;
    // Guards against two keys with the same MAC: the first one met is attached, the second is
    // skipped.
    std::set<std::string> seen;
    for (const auto& [key, nic] : config.Interfaces) {
        const std::string mac = utils::LowerMac(nic.Mac);
        if (mac.empty() || current.count(mac) || !seen.insert(mac).second) continue;
        // Stores a pointer into prepared->config, which must therefore stay unchanged until the
        // function ends.
        wanted.emplace_back(key, &nic);
    }
    for (const auto& [key, nic] : wanted)
        if (auto bridge = ryu_->GetBridgeNameByDpid(nic->Dpid); !bridge)
            return Fail(bridge.error().wrap(fmt::format("网卡 {} 的上联交换机(DPID:{})不可用: ", key, nic->Dpid)));

    struct Added {
        std::string name;
        std::string mac;
        const model::InterfaceConfig* nic;
    };
    std::vector<Added> added;
    for (const auto& [key, nic] : wanted) {
        const std::string mac = utils::LowerMac(nic->Mac);
        log::Printf(">>> 发现新网卡需求 [{}] MAC: {}, 将分配设备号后缀 .{} ...", key, mac, index);
        if (auto st = vmxml::AttachNetworkInterface(dom, vm, mac, nic->Dpid, index); !st)
            return Fail(st.error().wrap(fmt::format("添加网卡 {} 硬件失败: ", key)));
        // Worked out apart from the attach but from the same guest, uplink and index. The two must
        // agree, since the port lookup, the flows and the pending record go by this name.
        const std::string name = model::NicName(vm, nic->Dpid, index);
        log::Printf("✅ 硬件网卡 [{}] (MAC: {}, Dev: {}) 挂载成功", key, mac, name);
        added.push_back({name, mac, nic});
        ++index;
    }

    // Flows: a running guest's new tap shows on "Ovs-Br" once libvirt has
    // plugged it; a shut-off guest has no tap, so what its new NICs' entries
    // are built from is kept, and they are installed once the port shows
    // (InstallPendingNicFlows).
    std::vector<std::string> failed;
    for (const auto& a : added) {
        log::Printf(">>> 正在为新网卡 {} (MAC: {}) 初始化流表...", a.name, a.mac);
        const auto ips = utils::NicFlowAddresses(*a.nic);
        log::Printf("提取出的纯净IP列表：[{}]", joinNames(ips));
        if (!guest->running) {
            // Holds the arguments AddVmNetworkFlows needs plus the guest's number, so that
            // InstallPendingNicFlows can finish the work without the request.
            const utils::PendingNic pending{.netName = a.name,
                                            .kvmId = static_cast<uint64_t>(*libvirt::OwnKvmId(vm)),
                                            .mac = a.mac,
                                            .addresses = ips,
                                            .uplink = a.nic->Dpid};
            if (auto st = utils::SavePendingNic(*db_, pending); !st) {
                log::Printf("⚠️ 初始化流表失败 (网卡: {}): {}", a.name, st.error().text());
                failed.push_back(a.name + " (待下发流表记录失败: " + st.error().text() + ")");
            } else {
                log::Printf(
                    "ℹ️ 虚拟机未运行，新网卡 {} "
                    "的流表将在其端口出现在交换机上后自动下发",
                    a.name);
            }
            continue;
        }
        // The result is ignored on purpose of flow: after a timeout AddVmNetworkFlows is still
        // tried, and its status decides whether the NIC counts as failed.
        waitUntil(netOps_.nicPortWait, netOps_.pollInterval,
                  [&] { return static_cast<bool>(ryu_->GetOfPortByName(model::kGuestSwitchDpid, a.name)); });
        if (auto st = AddVmNetworkFlows(a.name, a.mac, ips, a.nic->Dpid); !st) {
            log::Printf("⚠️ 初始化流表失败 (网卡: {}): {}", a.name, st.error().text());
            failed.push_back(a.name + " (" + st.error().text() + ")");
        } else {
            log::Printf("✅ 新网卡 {} 的安全流表已一键下发并备份至 SQLite", a.name);
        }
    }

    log::Printf("网卡变更后生成的网络脚本已就绪:\n{}", prepared->script);
    // Done whatever became of the flows, and before the script runs, so that a guest that is off
    // or does not answer its agent still finds the new configuration in its seed at the next boot.
    auto seedDir = seeds_.Layout().SeedDir(vm);
    if (!seedDir) return Fail(seedDir.error().wrap("持久化 Cloud-Init 镜像失败: "));
    if (auto st = seeds_.RebuildCloudInitISO(*seedDir, prepared->scriptB64); !st)
        return Fail(st.error().wrap("持久化 Cloud-Init 镜像失败: "));

    // A default Status is success, and it stays so for a guest that is not running, where there is
    // nothing to apply live.
    Status applied;
    if (guest->running) {
        // The script configures NICs by MAC and runs once: a hot-added NIC
        // must be through the guest's hotplug first (slow on a busy host).
        std::vector<std::string> macs;
        for (const auto& a : added) macs.push_back(a.mac);
        // With nothing added, as in a pure address change, there is no hotplug to wait for and the
        // script runs at once.
        if (!macs.empty() &&
            !waitUntil(netOps_.nicPortWait, netOps_.pollInterval, [&] { return seed::GuestSeesMacs(dom, macs); }))
            log::Printf("⚠️ [{}] 虚拟机内尚未出现新网卡 ({})，仍执行网络脚本", vm,
                        joinNames(macs));
        if (auto st = seed::HotApplyScriptViaQGA(dom, prepared->scriptB64); !st) {
            log::Printf("⚠️ [{}] 硬件和持久化已完成，但虚拟机内热生效脚本失败: {}", vm, st.error().text());
            // Hardware and seed are in place by now, so the caller is told that a restart is
            // needed; the agent's own error goes to the log only.
            applied = Fail("底层配置已就绪，但由于虚拟机内未安装 QGA 或未响应，需重启后生效 IP");
        } else {
            log::Printf("🎉 [{}] 硬件挂载、流表同步、网络热更新全链路完美完成！", vm);
        }
    } else {
        log::Printf("ℹ️ [{}] 虚拟机处于关机状态，硬件及网络配置均已更新完毕，下次开机自动生效", vm);
    }
    // Flow failures lead the message and a failed live apply is appended after "; ", so that
    // neither hides the other.
    if (!failed.empty()) {
        std::string text = fmt::format("网卡已挂载，但以下网卡流表未就绪: {}", joinNames(failed));
        if (!applied) text += "; " + applied.error().text();
        return Fail(text);
    }
    return applied;
}

// The request lists the NICs to keep: a guest with MACs A, B and C and a request with A and C
// loses B. For each NIC the pending record goes first, then its own entries, then its return path,
// and the hardware last, because the flow records are what tells which entries and addresses
// belonged to it.
Status NetworkService::RemoveNicAndApplyNetwork(const model::ConfigIpsReq& req) {
    const std::string& vm = req.VmName;
    auto prepared = prepare(req, maxAddresses_);
    if (!prepared) return Fail(prepared.error());
    const model::NetworkConfig& config = prepared->config;
    const auto kvmId = static_cast<uint64_t>(*libvirt::OwnKvmId(vm));

    auto guest = readGuest(hypervisor_, vm);
    if (!guest) return Fail(guest.error());
    virDomainPtr dom = guest->ref.dom.get();

    std::set<std::string> keep;
    for (const auto& [key, nic] : config.Interfaces) keep.insert(utils::LowerMac(nic.Mac));
    log::Printf(">>> 目标配置包含 {} 张网卡: [{}]", keep.size(),
                joinNames(std::vector<std::string>(keep.begin(), keep.end())));
    log::Printf(">>> 当前虚拟机有 {} 张网卡", guest->interfaces.size());

    // The MAC is held in lower case, which the dl_dst comparison in the return-path search relies
    // on. The name is the key its flow records are looked up by.
    struct Removed {
        std::string mac;
        std::string name;
    };
    std::vector<Removed> removed;
    for (const auto& i : guest->interfaces) {
        const std::string mac = utils::LowerMac(i.mac);
        if (keep.count(mac)) continue;
        removed.push_back({mac, i.targetDev});
        log::Printf(">>> 发现需要删除的网卡: MAC={}, Dev={}", mac, i.targetDev);
    }

    // Held from before the first deletion until the last NIC has been through its detach, so that
    // entries, records and hardware are dealt with under one pass. Nothing has been changed yet
    // when it is refused.
    auto pass = ProcessShutdownGate().Enter();
    if (!pass) return Fail("服务正在关闭，未删除网卡", ErrorKind::Unavailable);
    // Entries have the form "name (reason)". The unplug wait further down recognises a failed NIC
    // by that prefix, so new reasons must keep the form.
    std::vector<std::string> failed;
    // Not an early exit: the seed is still rebuilt and the script still run, which is how an
    // address change without a NIC change takes effect.
    if (removed.empty()) {
        log::Write("ℹ️ 没有需要删除的网卡，可能是纯 IP 变更操作");
    } else {
        log::Printf(">>> 共需要删除 {} 张网卡", removed.size());
    }
    for (const auto& r : removed) {
        log::Printf(">>> 开始清理网卡 [{}] (MAC: {}) 的流表...", r.name, r.mac);
        // A NIC that never had its port waits no longer.
        if (auto st = utils::DeletePendingNic(*db_, r.name); !st)
            log::Printf("⚠️ 清除网卡 [{}] 的待下发流表失败: {}", r.name, st.error().text());
        // If this read fails, the NIC's entries and addresses are unknown, so the loop moves on
        // without touching its flows or detaching it.
        auto own = utils::GetFlowRecordsByNetName(*db_, r.name);
        if (!own) {
            log::Printf("⚠️ 查询流表记录失败 (net_name: {}): {}", r.name, own.error().text());
            failed.push_back(r.name + " (流表记录无法读取，未改动)");
            continue;
        }
        log::Printf("查询到 {} 条流表记录 (net_name: {})", own->size(), r.name);
        // The NIC's addresses, read before its records go: its return-path
        // ARP entries are known only by them.
        std::set<std::string> addresses;
        // Turns false when an entry or record could not be dealt with. It feeds the final message
        // and does not hold back the detach.
        bool nicOk = true;
        int deleted = 0;
        for (const auto& rec : *own) {
            // With exceptions switched off, malformed text gives a discarded value instead of
            // throwing, so one bad record does not end the whole removal.
            auto match = nlohmann::json::parse(rec.MatchJSON, nullptr, false);
            if (match.is_discarded() || !match.is_object()) {
                log::Printf("⚠️ 解析流表 match 失败: {}", rec.MatchJSON);
                nicOk = false;
                continue;
            }
            // Collects the addresses the NIC sends from, in ARP and in IP. This happens before the
            // delete is sent, so an address is known even if that delete fails.
            for (const char* k : {"arp_spa", "nw_src"})
                if (auto a = match.find(k); a != match.end() && a->is_string()) addresses.insert(a->get<std::string>());
            if (auto st = ryu_->SendFlowToRyu("/delete_strict", strictDelete(rec, match)); !st) {
                // The entry may still be in the switch: its record stays, the
                // only way to find it again.
                log::Printf("⚠️ Ryu 删除流表失败: {}", st.error().text());
                nicOk = false;
                continue;
            }
            // Counts deletes the controller accepted, including those whose record could not be
            // removed afterwards.
            ++deleted;
            if (auto n = utils::DeleteFlowRecordById(*db_, rec.ID); !n) {
                log::Printf("⚠️ 删除数据库流表记录失败: {}", n.error().text());
                nicOk = false;
            }
        }
        log::Printf("✅ 网卡 [{}] 的流表已清理完成，共删除 {} 条", r.name, deleted);

        // Return path: entries 7 (dl_dst = the NIC's MAC) and 4 (arp_tpa =
        // one of its addresses) are recorded under the uplink's patch port
        // and carry the cookie all the guest's NICs share; only this NIC's
        // go. An address another NIC of the guest still uses keeps its ARP
        // entry (the two NICs' entries 4 are one entry then).
        log::Printf(">>> 开始通过 dl_dst 锚点精准定位并清理 MAC [{}] 相关的回程流表...", r.mac);
        // Covers the whole guest. Records of this NIC that could not be removed above may still be
        // among them, which is why both loops below skip its own name.
        auto all = utils::GetFlowRecordsByVmName(*db_, kvmId);
        if (!all) {
            log::Printf("⚠️ 查询回程流表集合失败: {}", all.error().text());
            failed.push_back(r.name + " (回程流表记录无法读取)");
            nicOk = false;
        } else {
            // Addresses still used by the guest's other NICs, taken from their table 24 records.
            // If the leaving NIC has X and Y and another has Y, the ARP entry for X goes and the
            // one for Y stays. It must be filled completely before the second loop starts
            // deleting.
            std::set<std::string> othersAddresses;
            for (const auto& rec : *all) {
                if (rec.NetName == r.name || rec.TableID != 24) continue;
                auto m = nlohmann::json::parse(rec.MatchJSON, nullptr, false);
                if (!m.is_object()) continue;
                for (const char* k : {"arp_spa", "nw_src"})
                    if (auto a = m.find(k); a != m.end() && a->is_string()) othersAddresses.insert(a->get<std::string>());
            }
            int returnDeleted = 0;
            std::string patch;
            for (const auto& rec : *all) {
                if (rec.NetName == r.name || rec.TableID != 0) continue;
                auto m = nlohmann::json::parse(rec.MatchJSON, nullptr, false);
                if (!m.is_object()) continue;
                bool mine = false;
                if (auto d = m.find("dl_dst"); d != m.end() && d->is_string())
                    mine = utils::LowerMac(d->get<std::string>()) == r.mac;
                if (auto t = m.find("arp_tpa"); t != m.end() && t->is_string())
                    mine = addresses.count(t->get<std::string>()) && !othersAddresses.count(t->get<std::string>());
                if (!mine) continue;
                // Only for the log: it keeps the port name of the first hit and does not restrict
                // later ones. Still empty after the loop, it means no return entry was found.
                if (patch.empty()) {
                    patch = rec.NetName;
                    log::Printf("🎯 成功锁定目标回程网口: [{}] (依据 dl_dst={})", patch, r.mac);
                }
                // Same order as above: the record is deleted only once the controller has accepted
                // the delete, so a refused entry can still be found by its record.
                if (auto st = ryu_->SendFlowToRyu("/delete_strict", strictDelete(rec, m)); !st) {
                    log::Printf("⚠️ Ryu 删除回程流表失败 (ID: {}): {}", rec.ID, st.error().text());
                    nicOk = false;
                    continue;
                }
                ++returnDeleted;
                if (auto n = utils::DeleteFlowRecordById(*db_, rec.ID); !n) nicOk = false;
            }
            if (patch.empty())
                log::Printf("⚠️ 未找到包含 dl_dst={} 的回程记录，该网卡可能没有回程流表 (KVM ID: {})", r.mac, kvmId);
            else
                log::Printf("✅ 成功清理公共网口 [{}] 上的回程流表，共删除 {} 条", patch, returnDeleted);
        }
        if (!nicOk) failed.push_back(r.name + " (部分流表未能删除，记录已保留)");

        if (auto st = vmxml::DetachNetworkInterface(dom, r.mac); !st) {
            log::Printf("⚠️ 卸载网卡硬件失败 (MAC: {}): {}", r.mac, st.error().text());
            failed.push_back(r.name + " (" + st.error().text() + ")");
            continue;
        }
        log::Printf("✅ 网卡硬件 (MAC: {}) 已从虚拟机 XML 中移除", r.mac);
    }
    // Given back before the waits, the seed and the script, which may take long, so the pass is
    // not held for them.
    pass.reset();

    // The running guest lets a NIC go only once it has answered the unplug.
    if (guest->running) {
        // NICs with a failure already noted are skipped, as waiting for them would only add time
        // and a second message. The prefix includes " (" so that a name ending in .1 does not
        // match a failure of one ending in .10.
        for (const auto& r : removed) {
            if (std::any_of(failed.begin(), failed.end(),
                            [&](const std::string& f) { return f.rfind(r.name + " (", 0) == 0; }))
                continue;
            // Asks the live guest, as the unplug is finished there and not in the persistent
            // definition. The limit applies to each NIC separately: three that are never released
            // cost three full waits.
            if (!waitUntil(netOps_.nicDetachWait, netOps_.pollInterval,
                           [&] { return !vmxml::LiveHasInterface(dom, r.mac); }))
                failed.push_back(r.name + " (运行中的虚拟机仍持有该网卡)");
        }
    }

    log::Printf(">>> 生成的网络配置脚本:\n{}", prepared->script);
    // Reached even when some removals failed, so the seed follows the requested configuration and
    // not what was achieved.
    auto seedDir = seeds_.Layout().SeedDir(vm);
    if (!seedDir) return Fail(seedDir.error().wrap("持久化 Cloud-Init 镜像失败: "));
    if (auto st = seeds_.RebuildCloudInitISO(*seedDir, prepared->scriptB64); !st)
        return Fail(st.error().wrap("持久化 Cloud-Init 镜像失败: "));
    log::Write("✅ 网络配置已持久化到 Cloud-Init ISO");

    Status applied;
    if (guest->running) {
        if (auto st = seed::HotApplyScriptViaQGA(dom, prepared->scriptB64); !st) {
            log::Printf("⚠️ [{}] 配置已持久化，但热生效失败: {}", vm, st.error().text());
            applied = Fail("网卡已删除且配置已落盘，但虚拟机未响应热更新，需重启生效");
        } else {
            log::Write("✅ 网络配置已通过 QGA 热更新到虚拟机");
        }
    } else {
        log::Printf("ℹ️ [{}] 虚拟机处于关机状态，配置已更新，下次开机自动生效", vm);
    }
    // As in the add path, the NICs that were not fully removed come first and a failed live apply
    // is appended.
    if (!failed.empty()) {
        std::string text = fmt::format("以下网卡未能完整删除: {}", joinNames(failed));
        if (!applied) text += "; " + applied.error().text();
        return Fail(text);
    }
    return applied;
}

}  // namespace vantrel::service

namespace vantrel::service {

// Handles the pending NICs whose port exists at this moment. A NIC leaves the list once its flows
// are in, or once its guest or the NIC itself is gone; in other cases its record stays for the
// next call. There is no status to return, so failures show in the log only.
void NetworkService::InstallPendingNicFlows() {
    auto pending = utils::GetPendingNics(*db_);
    if (!pending || pending->empty()) return;
    // Fetched once and used for the whole list; a port that appears after this is picked up by the
    // next call.
    auto desc = ryu_->GetPortDescription(model::kGuestSwitchDpid);
    // The controller away: tried again at the next call.
    if (!desc) return;

    // One line per NIC and cause, not one per call.
    auto logOnce = [&](const std::string& nic, const std::string& text) {
        std::lock_guard lock(pendingMutex_);
        // A NIC not seen before starts with an empty text, so its first message is written. The
        // causes A, A, B, A in four calls give three lines: only the repeated A is dropped.
        auto& last = pendingLogged_[nic];
        if (last == text) return;
        last = text;
        log::Printf("{}", text);
    };
    // Gives up on a NIC for good. If its record cannot be deleted, it stays listed and the next
    // call comes to the same decision again.
    auto forget = [&](const std::string& nic, const std::string& why) {
        if (auto st = utils::DeletePendingNic(*db_, nic); !st) {
            logOnce(nic, fmt::format("⚠️ 清除网卡 [{}] 的待下发流表失败: {}", nic, st.error().text()));
            return;
        }
        log::Printf("ℹ️ 网卡 [{}] 不再等待下发流表: {}", nic, why);
        // Locked only here because logOnce takes the same mutex. Erasing the text lets a later NIC
        // of the same name log from a fresh start.
        std::lock_guard lock(pendingMutex_);
        pendingLogged_.erase(nic);
    };

    for (const auto& nic : *pending) {
        auto port = utils::RyuClient::OfPortIn(*desc, model::kGuestSwitchDpid, nic.netName);
        // Passed over without a log line: a missing port is the normal state while the guest is
        // off.
        if (!port) continue;
        // The guest must still have this NIC: a guest deleted and made again
        // under the same name may have another one by that name.
        const std::string vm = fmt::format("kvm{}", nic.kvmId);
        auto ref = libvirt::GetDomPtr(hypervisor_, vm);
        if (!ref) {
            // Only NotFound proves that the guest is gone. Other errors may pass, so they keep the
            // record.
            if (ref.error().kind() == ErrorKind::NotFound)
                forget(nic.netName, fmt::format("虚拟机 {} 已不在本机", vm));
            else
                logOnce(nic.netName,
                        fmt::format("⚠️ 网卡 [{}] 的流表暂未下发，无法读取虚拟机 {}: {}",
                                    nic.netName, vm, ref.error().text()));
            continue;
        }
        // Flags of 0 give the live definition of a running guest, unlike readGuest, which asks for
        // the persistent one.
        char* xml = virDomainGetXMLDesc(ref->dom.get(), 0);
        if (!xml) {
            logOnce(nic.netName,
                    fmt::format("⚠️ 网卡 [{}] 的流表暂未下发，获取虚拟机 XML 失败: {}",
                                nic.netName, libvirt::LastError().text()));
            continue;
        }
        auto ifaces = vmxml::ParseInterfaces(libvirt::TakeText(xml));
        if (!ifaces) {
            logOnce(nic.netName,
                    fmt::format("⚠️ 网卡 [{}] 的流表暂未下发，解析虚拟机 XML 失败: {}",
                                nic.netName, ifaces.error().text()));
            continue;
        }
        // Both must match: the same device name with another MAC is a different NIC, and the
        // stored addresses must not be applied to it.
        const bool present = std::any_of(ifaces->begin(), ifaces->end(), [&](const vmxml::DomainInterface& i) {
            return i.targetDev == nic.netName && utils::LowerMac(i.mac) == utils::LowerMac(nic.mac);
        });
        // Releases the domain, which nothing below needs, before the flow work starts.
        ref = {};
        if (!present) {
            forget(nic.netName, fmt::format("虚拟机 {} 已没有 MAC 为 {} 的该网卡", vm, nic.mac));
            continue;
        }
        log::Printf(">>> 网卡 {} 的端口已出现 ({})，开始下发其流表...", nic.netName, *port);
        // On failure the record is kept, so the next call tries the installation again.
        if (auto st = AddVmNetworkFlows(nic.netName, nic.mac, nic.addresses, nic.uplink); !st) {
            logOnce(nic.netName,
                    fmt::format("⚠️ 初始化流表失败 (网卡: {}): {}", nic.netName, st.error().text()));
            continue;
        }
        if (auto st = utils::DeletePendingNic(*db_, nic.netName); !st)
            log::Printf("⚠️ 清除网卡 [{}] 的待下发流表失败: {}", nic.netName, st.error().text());
        {
            std::lock_guard lock(pendingMutex_);
            pendingLogged_.erase(nic.netName);
        }
        log::Printf("✅ 新网卡 {} 的安全流表已一键下发并备份至 SQLite", nic.netName);
    }
}

}  // namespace vantrel::service
