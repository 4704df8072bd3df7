#pragma once
// Routing netlink for the security-group manager: list the host's links,
// replace an interface's clsact discipline, add direct-action BPF filters,
// and watch for links that appear later. The uplink bridges read the host's
// addresses and routes through it too.
//
// Every call opens its own netlink socket (libmnl) so that callers on
// different threads never share one. A failure is an Error that keeps the
// errno (Error::sysErrno) and its kind: the kernel's refusal of a request
// (EEXIST for a discipline that is there already, ENOENT for one that is
// gone, ...) as well as a failed socket call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

struct mnl_socket;

namespace vantrel::secgroup {

// Closes a libmnl socket.
struct MnlSocketCloser {
    void operator()(mnl_socket* s) const;
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketCloser>;

struct Link {
    uint32_t ifindex = 0;
    std::string name;
    std::string kind;       // driver kind of a virtual link ("tun", "veth", ...); empty for a physical one
    bool tap = false;       // a tun-driver device in TAP (Ethernet) mode, as QEMU's guest NICs are
    bool up = false;        // administratively up (IFF_UP)
    bool loopback = false;  // the loopback device (IFF_LOOPBACK)
};

// One address of an interface.
struct Address {
    uint32_t ifindex = 0;
    int family = 0;       // AF_INET or AF_INET6
    std::string address;  // text form, without prefix length
    uint8_t prefixLen = 0;
    uint8_t scope = 0;  // RT_SCOPE_*
    std::string cidr() const { return address + "/" + std::to_string(prefixLen); }
};

// One route of any table, as the kernel lists it.
struct Route {
    int family = 0;   // AF_INET or AF_INET6
    std::string dst;  // destination network without prefix length; empty for a default route
    uint8_t dstLen = 0;
    uint32_t table = 0;
    uint8_t protocol = 0;               // RTPROT_*
    uint8_t scope = 0;                  // RT_SCOPE_*
    uint8_t type = 0;                   // RTN_*
    std::string gateway;                // empty without one
    std::string prefsrc;                // preferred source address; empty without one
    uint32_t oif = 0;                   // output interface; 0 for a multipath route
    std::vector<uint32_t> nexthopOifs;  // the output interfaces of a multipath route's next hops
    bool hasPriority = false;
    uint32_t priority = 0;  // the metric
};

// The two hooks of the clsact discipline.
enum class TcHook { Ingress, Egress };

// All links of the host in the current network namespace.
Result<std::vector<Link>> ListLinks();

// Every address of every interface, IPv4 and IPv6.
Result<std::vector<Address>> ListAddresses();

// Every route of every table, IPv4 and IPv6.
Result<std::vector<Route>> ListRoutes();

// The route the kernel picks for traffic to `address` (IPv4 or IPv6 text),
// as `ip route get` shows it. A local destination answers a route of type
// RTN_LOCAL through the loopback device. Failures: an address that does not
// parse (ErrorKind::Invalid), an unreachable destination (its errno).
Result<Route> LookupRoute(const std::string& address);

// Removes the clsact discipline (handle ffff:0000, parent ffff:fff1) and with
// it every filter on both hooks.
Status DeleteClsact(uint32_t ifindex);

// Creates the clsact discipline with create-exclusive flags; an existing one
// fails with EEXIST.
Status AddClsact(uint32_t ifindex);

// Adds a cls_bpf filter in direct-action mode on `hook` (parent ffff:fff2 for
// ingress, ffff:fff3 for egress): priority 1, handle 1, protocol all,
// create-exclusive, running program `progFd`, named `name`.
Status AddBpfFilter(uint32_t ifindex, TcHook hook, int progFd, const std::string& name);

// Watches the link notifications of routing netlink on a thread of its own.
// `onChange` is called on that thread for every new or changed link with the
// full current list of links whenever the notification stream may have lost
// messages (the socket's buffer overflowed), and with the single link
// otherwise; `onGone` for every removed link.
class LinkMonitor {
public:
    using ChangeFn = std::function<void(const std::vector<Link>& links, bool complete)>;
    using GoneFn = std::function<void(uint32_t ifindex)>;

    // Subscribes before returning, so that links created after Start returns
    // are never missed.
    static Result<std::unique_ptr<LinkMonitor>> Start(ChangeFn onChange, GoneFn onGone);
    ~LinkMonitor();

    LinkMonitor(const LinkMonitor&) = delete;
    LinkMonitor& operator=(const LinkMonitor&) = delete;

private:
    LinkMonitor(MnlSocket sock, UniqueFd stop, ChangeFn onChange, GoneFn onGone);
    void run();

    MnlSocket sock_;
    UniqueFd stop_;
    ChangeFn onChange_;
    GoneFn onGone_;
    std::thread thread_;
};

}  // namespace vantrel::secgroup
