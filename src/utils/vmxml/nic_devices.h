#pragma once
// Guest NICs in the domain description, and hot-adding and hot-removing
// them.

#include <cstdint>
#include <string>
#include <vector>

#include <libvirt/libvirt.h>

#include "core/error.h"

namespace vantrel::vmxml {

// One interface element of a domain description.
struct DomainInterface {
    std::string type;         // interface type
    std::string mac;          // mac address, as written
    std::string bridge;       // source bridge
    std::string portType;     // virtualport type
    std::string targetDev;    // target dev (the NIC name)
    std::string model;        // model type
};

// The interfaces of a domain description, in document order.
Result<std::vector<DomainInterface>> ParseInterfaces(const std::string& domainXml);

// The index of the next NIC: one more than the largest decimal number after
// the last "." of a target name, 0 when no target has one.
size_t NextNicIndex(const std::vector<DomainInterface>& interfaces);

// The device fragment of a hot-added NIC: a bridge interface on "Ovs-Br"
// with MAC `mac` (lower-cased), an openvswitch virtual port, VLAN tag 233,
// target `targetDev` and a virtio model.
Result<std::string> NewNicFragment(const std::string& mac, const std::string& targetDev);

// The fragment that names an existing interface for its removal.
std::string RemovedNicFragment(const DomainInterface& iface);

// Whether the domain is running (a failed query counts as not running).
bool DomainRunning(virDomainPtr dom);

// Attaches the NIC "<vmName>-<dpid>.<index>" with MAC `mac` to the
// persistent definition and, when the guest runs, to the running guest.
// Failure: "在 [开机|关机] 状态下挂载网卡硬件失败 (MAC: <mac>): <cause>".
Status AttachNetworkInterface(virDomainPtr dom, const std::string& vmName, const std::string& mac, uint64_t dpid,
                              size_t index);

// Detaches the first interface whose MAC equals `mac` ignoring letter case
// from the persistent definition and, when the guest runs, from the running
// guest (which may let it go only later). Failures: "获取虚拟机 XML 失败:
// <cause>", "解析虚拟机 XML 失败: <cause>", "未找到 MAC 地址为 <mac> 的网卡",
// "在 [开机|关机] 状态下卸载网卡硬件失败 (MAC: <mac>): <cause>".
Status DetachNetworkInterface(virDomainPtr dom, const std::string& mac);

// Whether the running guest's live description still has an interface with
// MAC `mac` (letter case ignored). A failed read counts as "still there".
bool LiveHasInterface(virDomainPtr dom, const std::string& mac);

}  // namespace vantrel::vmxml
