#pragma once
// The host's network interfaces as the node inventory reports them.

#include <string>
#include <vector>

#include "core/error.h"
#include "model/node.h"
#include "utils/network/ovs_bridge.h"

namespace vantrel::node {

// One interface as the system lists it.
struct HostInterface {
    std::string name;
    std::string mac;  // "aa:bb:cc:dd:ee:ff"; empty when the link has no hardware address
    int mtu = 0;
    bool up = false;                 // IFF_UP
    std::vector<std::string> addrs;  // every address, IPv4 and IPv6, without prefix length, in system order
};

// Every interface of the current network namespace, in index order.
// Failure: "获取网卡信息失败: %v".
Result<std::vector<HostInterface>> ListHostInterfaces();

// The inventory from the interfaces and the OVS topology: "lo" and names
// beginning with "kvm" (guest taps) or "ovs" (the switch's own devices) are
// left out; only IPv4 addresses are kept; an interface the topology maps to
// itself is a "Bridge", one it maps to another name is a "PhyNet" attached
// to that bridge, any other a "PhyNet" without attachment.
std::vector<model::NodeNICInfo> BuildNodeNICs(const std::vector<HostInterface>& interfaces,
                                              const utils::OvsTopology& topology);

// ListHostInterfaces, the topology (an empty one when OVS cannot be asked),
// then BuildNodeNICs.
Result<std::vector<model::NodeNICInfo>> FetchNodeNICs(const utils::OvsTools& ovs);

}  // namespace vantrel::node
