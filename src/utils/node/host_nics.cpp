/*
 * Lists the host's interfaces and shapes them into inventory entries. One getifaddrs list is
 * walked twice, first to create an entry per link and then to attach IP addresses to those entries
 * by name. Building the inventory is a pure step over that result and the OVS topology, so it
 * needs no system access. Failing to list interfaces fails the fetch, while failing to read the
 * topology only loses the bridge information.
 */
#include "utils/node/host_nics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unique_fd.h"

namespace vantrel::node {
namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

// Stops at 8 bytes because sll_addr holds no more, even if the reported length is larger. A length
// of 0 gives an empty string.
std::string macText(const sockaddr_ll* ll) {
    std::string s;
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
        if (i) s += ':';
        s += fmt::format("{:02x}", ll->sll_addr[i]);
    }
    return s;
}

int mtuOf(int sock, const std::string& name) {
    // The zeroed struct and the copy of at most IFNAMSIZ - 1 characters keep the name terminated.
    // A failed query reports an MTU of 0.
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
    return req.ifr_mtu;
}

HostInterface* findByName(std::vector<HostInterface>& all, const char* name) {
    for (auto& i : all)
        if (i.name == name) return &i;
    return nullptr;
}

}  // namespace

Result<std::vector<HostInterface>> ListHostInterfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        const int err = errno;
        return Fail(Error("getifaddrs: " + ErrnoText(err), KindOfErrno(err), err).wrap("获取网卡信息失败: "));
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    // Serves only as a handle for the MTU ioctl; if it cannot be opened, the listing goes on with
    // MTU 0.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

    // The link entries (AF_PACKET) come first, one per interface in index
    // order; address entries follow in the order the kernel keeps them.
    std::vector<HostInterface> all;
    for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        HostInterface i;
        i.name = a->ifa_name;
        i.mac = macText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
        i.up = (a->ifa_flags & IFF_UP) != 0;
        i.mtu = sock ? mtuOf(sock.get(), i.name) : 0;
        all.push_back(std::move(i));
    }
    // Needs the finished first pass: addresses whose name has no link entry are skipped, and the
    // pointers from findByName stay valid because `all` no longer grows.
    for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        HostInterface* i = findByName(all, a->ifa_name);
        if (!i) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        if (::inet_ntop(family, bytes, text, sizeof text)) i->addrs.emplace_back(text);
    }
    return all;
}

std::vector<model::NodeNICInfo> BuildNodeNICs(const std::vector<HostInterface>& interfaces,
                                              const utils::OvsTopology& topology) {
    std::vector<model::NodeNICInfo> nics;
    for (const auto& i : interfaces) {
        if (i.name == "lo" || i.name.starts_with("kvm") || i.name.starts_with("ovs")) continue;
        model::NodeNICInfo n;
        n.Name = i.name;
        n.MACAddress = i.mac;
        n.MTU = i.mtu;
        n.Flags = i.up ? "up" : "down";
        for (const auto& a : i.addrs) {
            if (a.find('.') == std::string::npos || a.find(':') != std::string::npos) continue;
            n.IPAddresses.push_back(a.substr(0, a.find('/')));
        }
        n.Type = "PhyNet";
        // The topology maps a name to its bridge: {"br0": "br0", "eth0": "br0"} makes br0 a Bridge
        // and leaves eth0 a PhyNet attached to br0.
        if (auto it = topology.find(i.name); it != topology.end()) {
            if (it->second == i.name) n.Type = "Bridge";
            else n.AttachedTo = it->second;
        }
        nics.push_back(std::move(n));
    }
    return nics;
}

Result<std::vector<model::NodeNICInfo>> FetchNodeNICs(const utils::OvsTools& ovs) {
    auto interfaces = ListHostInterfaces();
    if (!interfaces) return Fail(interfaces.error());
    auto topology = utils::GetOvsTopology(ovs);
    // Only logged: the NICs are still reported, each as an unattached PhyNet.
    if (!topology) log::Printf("⚠️ 读取 OVS 拓扑失败，按无网桥处理: {}", topology.error().text());
    return BuildNodeNICs(*interfaces, topology ? *topology : utils::OvsTopology{});
}

}  // namespace vantrel::node
