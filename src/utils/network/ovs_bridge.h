#pragma once
// Host uplink bridges: an OVS bridge that takes over a host NIC, joined to
// "Ovs-Br" by a patch pair, under the local controller, and kept in the
// host's network-scripts files.

#include <chrono>
#include <cstdint>
#include <map>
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

// Writes "ifcfg-<nic>" and "ifcfg-<bridge>" in `dir`, each atomically with
// mode 0644. Failures: "写入物理网卡配置文件失败: <cause>", "写入 OVS 网桥配置文件失败:
// <cause>".
Status WriteOvsNetworkScripts(const std::string& dir, const std::string& nic, const std::string& bridge,
                              const std::string& ipAddress);

// The set-up commands, one after the other; the first failure ends it with
// its text. Steps done before stay. Besides the steps of the host scripts,
// the address moves onto the bridge at once (not only at the next ifup)
// and both patch ports are checked to have OpenFlow port number `dpid`.
Status SetupOvsBridgeAndBindNic(const OvsTools& ovs, const BridgeOptions& opts, const std::string& nic,
                                const std::string& bridge, uint64_t dpid, const std::string& ipAddress);

// The addresses (IPv4 and IPv6, "addr/prefix") on device `dev`, link-scope
// ones left out.
// Failure: "读取网卡 <dev> 地址失败: <cause>".
Result<std::vector<std::string>> InterfaceAddresses(const BridgeOptions& opts, const std::string& dev);

// Bridge name -> datapath id in use (ovs-vsctl's datapath_id column).
Result<std::map<std::string, uint64_t>> BridgeDatapathIds(const OvsTools& ovs);

// Interface name -> OpenFlow port number of the interfaces on `bridge`
// (-1 while OVS has none assigned).
Result<std::map<std::string, int64_t>> BridgeOfPorts(const OvsTools& ovs, const std::string& bridge);

// Runs the ip tool with `args`; its standard output, or its failure.
Result<std::string> RunIp(const BridgeOptions& opts, const std::vector<std::string>& args);

}  // namespace vantrel::utils
