#pragma once
// Host uplink bridges: an OVS bridge that takes over a host NIC, joined to
// "Ovs-Br" by a patch pair, under the local controller, and kept in the
// host's network-scripts files. What the NIC held (addresses, routes, its own
// file) is read first so that it can be given back.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "utils/network/ovs_tools.h"

namespace vantrel::utils {

struct BridgeOptions {
    std::string scriptsDir = "/etc/sysconfig/network-scripts";  // ifcfg-<name> files
    std::string controllerTarget = "tcp:127.0.0.1:6653";        // the bridges' OpenFlow controller
    std::string datapathType;                                   // empty: OVS's default
    std::string ip = "ip";
    std::string ifup = "ifup";
    std::chrono::seconds timeout = std::chrono::seconds(60);  // one ip or ifup run
    size_t outputLimit = kDefaultOutputLimit;
};

// Port name -> bridge name, from `ovs-vsctl show`.
using OvsTopology = std::map<std::string, std::string>;

// Reads the topology. Failure: "执行 ovs-vsctl show 失败: <cause>".
Result<OvsTopology> GetOvsTopology(const OvsTools& ovs);
// The topology in the text of `ovs-vsctl show`: a line "Bridge X" names the
// current bridge, a line "Port Y" maps Y to it (surrounding quotes
// stripped, lines trimmed).
OvsTopology ParseOvsShow(const std::string& text);

// A name the kernel and the shell-sourced ifcfg files take as an interface
// name: 1 to 15 characters of letters, digits, "_", "-" and ".", not
// starting with "-" or ".". Error: "<what> 名称无效: <name>".
Status CheckInterfaceName(const std::string& name, const char* what);

// "a.b.c.d" or "a.b.c.d/p" (p 0..32) as address and prefix ("24" when none
// is given). Error: "IP 地址格式无效 (需为 a.b.c.d 或 a.b.c.d/前缀 0-32): <text>".
struct HostAddress {
    std::string ip;
    std::string prefix;
    std::string cidr() const { return ip + "/" + prefix; }
};
Result<HostAddress> ParseHostAddress(const std::string& text);

// The two file texts.
std::string NicScriptText(const std::string& nic, const std::string& bridge);
std::string BridgeScriptText(const std::string& bridge, const std::string& ipAddress);

// --- the host's persistent network configuration ----------------------------
// Every file the uplink bridges read or write on the host goes through the
// functions below (today the network-scripts form: "ifcfg-<name>" in one
// directory).

// A network file as it was before the agent replaced it.
struct SavedFile {
    bool existed = false;
    std::string text;
    uint32_t mode = 0;
};

// The NIC's own file as it is now (existed false when there is none).
// Failure: "读取网卡配置文件 <path> 失败: <cause>".
Result<SavedFile> SaveNicScript(const std::string& dir, const std::string& nic);

// Refuses, before anything is written, a bridge whose file exists already:
// "操作被拒绝：网桥配置文件 <path> 已存在".
Status CheckBridgeScriptFree(const std::string& dir, const std::string& bridge);

// Writes "ifcfg-<nic>" (replacing the NIC's own file: keep its copy first,
// SaveNicScript) and "ifcfg-<bridge>" (never over an existing file), each
// atomically with mode 0644. Failures: "写入物理网卡配置文件失败: <cause>", "写入
// OVS 网桥配置文件失败: <cause>".
Status WriteOvsNetworkScripts(const std::string& dir, const std::string& nic, const std::string& bridge,
                              const std::string& ipAddress);

// Undoes WriteOvsNetworkScripts, touching only files that still hold what
// it wrote (or none): the bridge's file is removed; the NIC's file gets
// `nicCopy` back (it is removed when the NIC had none or no copy is known;
// nothing happens when `nic` is empty). A file that holds anything else is
// left as it is, with a warning in the log.
// Failure: the first file that could not be removed or written back.
Status RestoreOvsNetworkScripts(const std::string& dir, const std::string& nic, const std::string& bridge,
                                const std::optional<SavedFile>& nicCopy);

// --- the NIC the bridge takes over --------------------------------------------

// A route that moves with the NIC's address: what `ip route` needs to put it
// on another device.
struct NicRoute {
    bool ipv6 = false;
    std::string dst;  // "10.50.0.0/16"; "default" for a default route
    std::string gateway;
    std::string prefsrc;
    uint32_t table = 254;  // main
    bool hasMetric = false;
    uint32_t metric = 0;
    int protocol = 0;
    int scope = 0;

    // "route", "replace", the destination, ..., "dev", `dev` (with "-6" in
    // front for IPv6): the arguments of the ip tool.
    std::vector<std::string> IpArgs(const std::string& dev) const;
    // The route much as `ip route` prints it, for messages.
    std::string Text() const;
    bool operator==(const NicRoute&) const = default;
};

// Routes as JSON text for the bridge's record, and back.
std::string NicRoutesJson(const std::vector<NicRoute>& routes);
Result<std::vector<NicRoute>> ParseNicRoutesJson(const std::string& text);

// What a host interface holds now.
struct NicFacts {
    std::string name;
    uint32_t ifindex = 0;
    bool up = false;
    bool loopback = false;
    std::vector<std::string> addresses;   // "address/prefix", link-scope ones left out
    std::vector<NicRoute> routes;         // the routes that move with the addresses
    std::vector<NicRoute> defaultRoutes;  // default routes through it, in any table
    std::vector<NicRoute> multipath;      // multipath routes with a next hop through it
};

// Reads the interface `dev`: its addresses and its routes in every table
// but the local one, leaving out those the kernel derives from the
// addresses. Failures: "读取网卡 <dev> 失败: 网卡不存在", "读取网卡 <dev> 地址失败:
// <cause>", "读取网卡 <dev> 路由失败: <cause>".
Result<NicFacts> ReadNicFacts(const std::string& dev);

// What must stay reachable while a NIC is taken over.
struct TakeoverGuards {
    std::string listenHost;       // the agent's listen address (empty or a wildcard: none)
    std::string platformAddress;  // the address the agent is bound to (empty: none yet)
    uint32_t platformOif = 0;     // the interface the kernel routes that address through
};

// Refuses a NIC whose takeover would cut the host off: the loopback device,
// one that carries a default route, the agent's listen address or the route
// to the bound platform address; and one with a multipath route, which
// cannot move with its address.
Status CheckNicTakeover(const NicFacts& nic, const TakeoverGuards& guards);

// The external_ids key that marks a bridge the agent made; its value is
// the NIC the bridge took over.
inline constexpr const char* kUplinkMarkKey = "vantrel-uplink";

// Whether `bridge` is one the agent made: it carries the mark, or (a bridge
// made before bridges were marked) its patch port "<bridge>-to-Obr" is the
// peer of "Obr-to-<bridge>".
Result<bool> IsAgentBridge(const OvsTools& ovs, const std::string& bridge);

// The set-up commands, one after the other; the first failure ends it with
// its text and leaves the undoing to the caller. Besides the steps of the
// host scripts: the bridge is marked as the agent's when it is made (and an
// existing bridge is never taken), the address and `routes` move onto the
// bridge at once (not only at the next ifup), and both patch ports are
// checked to have OpenFlow port number `dpid`.
Status SetupOvsBridgeAndBindNic(const OvsTools& ovs, const BridgeOptions& opts, const std::string& nic,
                                const std::string& bridge, uint64_t dpid, const std::string& ipAddress,
                                const std::vector<NicRoute>& routes = {});

// Gives a NIC back what it held: its link state, `addresses` and `routes`
// (each put on `nic`). Every step is tried; the failures come back together,
// each naming what it could not restore.
Status RestoreNic(const BridgeOptions& opts, const std::string& nic, bool up, const std::vector<std::string>& addresses,
                  const std::vector<NicRoute>& routes);

// The addresses (IPv4 and IPv6, "addr/prefix") on device `dev`, link-scope
// ones left out.
// Failure: "读取网卡 <dev> 地址失败: <cause>" (or "读取网卡 <dev> 失败: 网卡不存在").
Result<std::vector<std::string>> InterfaceAddresses(const std::string& dev);

// Bridge name -> datapath id in use (ovs-vsctl's datapath_id column).
Result<std::map<std::string, uint64_t>> BridgeDatapathIds(const OvsTools& ovs);

// Interface name -> OpenFlow port number of the interfaces on `bridge`
// (-1 while OVS has none assigned).
Result<std::map<std::string, int64_t>> BridgeOfPorts(const OvsTools& ovs, const std::string& bridge);

// Runs the ip tool with `args`; its standard output, or its failure.
Result<std::string> RunIp(const BridgeOptions& opts, const std::vector<std::string>& args);

}  // namespace vantrel::utils
