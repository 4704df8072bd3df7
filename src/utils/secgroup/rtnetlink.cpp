/*
 * Reads links, addresses and routes from the kernel, changes tc disciplines and filters, and
 * watches links, all over rtnetlink through libmnl. A request is built in a local buffer and
 * passed to exchange, which opens a socket for it alone and, for queries, feeds the answer to a
 * collect callback that appends to the caller's vector. The parsers keep pointers into the receive
 * buffer only while a message is handled; what leaves them is copied. LinkMonitor has its own
 * subscribed socket and a thread that shares the link parser, and an eventfd ends that thread.
 */
#include "utils/secgroup/rtnetlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/log.h"

namespace vantrel::secgroup {

void MnlSocketCloser::operator()(mnl_socket* s) const {
    if (s != nullptr) mnl_socket_close(s);
}

namespace {

// Large enough for a dump message of a link with many attributes.
constexpr size_t kBufSize = 32768;

// `groups` is a bit mask of multicast groups: 0 for a request socket, RTMGRP_LINK for the monitor.
// The kernel picks the port id at bind, so several sockets of one process do not collide.
Result<MnlSocket> openSocket(unsigned groups) {
    MnlSocket s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!s) return FailErrno(errno, "打开 netlink 套接字失败");
    if (mnl_socket_bind(s.get(), groups, MNL_SOCKET_AUTOPID) < 0) return FailErrno(errno, "绑定 netlink 套接字失败");
    return s;
}

// Sends one request and reads the answer up to its end: the acknowledgement
// of a plain request, the done message of a dump. Each message of the
// answer goes to `cb`, when there is one. The kernel's refusal keeps its
// errno.
Status exchange(nlmsghdr* nlh, bool dump, mnl_cb_t cb, void* data) {
    // A socket per request keeps the answers of concurrent callers apart, and leftovers of a
    // failed exchange go away with it.
    auto s = openSocket(0);
    if (!s) return Fail(s.error());
    const unsigned seq = static_cast<unsigned>(time(nullptr));
    nlh->nlmsg_seq = seq;
    // Without NLM_F_ACK a successful change gets no answer and the loop below would block; a dump
    // ends with its own done message instead.
    nlh->nlmsg_flags |= dump ? NLM_F_DUMP : NLM_F_ACK;
    const unsigned portid = mnl_socket_get_portid(s->get());
    if (mnl_socket_sendto(s->get(), nlh, nlh->nlmsg_len) < 0) return FailErrno(errno, "发送 netlink 请求失败");
    std::vector<char> buf(kBufSize);
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(s->get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno(errno, "读取 netlink 应答失败");
        }
        // libmnl walks the messages of this datagram, checks their sequence number and port id,
        // and returns MNL_CB_STOP at the acknowledgement or the done message; MNL_CB_OK means more
        // is to come. An error message from the kernel becomes a negative result with its code in
        // errno.
        int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
        if (rc < 0) return FailErrno(errno, "内核拒绝请求");
        if (rc == MNL_CB_STOP) return {};
    }
}

Status transact(nlmsghdr* nlh) { return exchange(nlh, false, nullptr, nullptr); }

// Starts a tc message in `buf`, which must have room for the attributes the caller appends; the
// returned header points into it. `info` matters for filters (priority and protocol); the
// discipline requests pass 0.
nlmsghdr* tcRequest(char* buf, uint16_t type, uint16_t flags, uint32_t ifindex, uint32_t handle, uint32_t parent,
                    uint32_t info) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    auto* tc = static_cast<tcmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
    tc->tcm_family = AF_UNSPEC;
    tc->tcm_ifindex = static_cast<int>(ifindex);
    tc->tcm_handle = handle;
    tc->tcm_parent = parent;
    tc->tcm_info = info;
    return nlh;
}

struct LinkAttrs {
    Link* link;
    const nlattr* info = nullptr;  // IFLA_LINKINFO
};

// Kind and, for the tun driver, the device type out of IFLA_LINKINFO.
void parseLinkInfo(const nlattr* info, Link& out) {
    struct Info {
        const nlattr* kind = nullptr;
        const nlattr* data = nullptr;
    } parts;
    // Both attributes are collected first, because the data can be read only once the kind is
    // known: its attribute numbers mean something different for each driver.
    mnl_attr_parse_nested(
        info,
        [](const nlattr* attr, void* data) -> int {
            auto* p = static_cast<Info*>(data);
            if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
                p->kind = attr;
            if (mnl_attr_get_type(attr) == IFLA_INFO_DATA && mnl_attr_validate(attr, MNL_TYPE_NESTED) >= 0)
                p->data = attr;
            return MNL_CB_OK;
        },
        &parts);
    if (parts.kind == nullptr) return;
    out.kind = mnl_attr_get_str(parts.kind);
    if (out.kind != "tun" || parts.data == nullptr) return;
    uint8_t type = 0;
    mnl_attr_parse_nested(
        parts.data,
        [](const nlattr* attr, void* data) -> int {
            if (mnl_attr_get_type(attr) == IFLA_TUN_TYPE && mnl_attr_validate(attr, MNL_TYPE_U8) >= 0)
                *static_cast<uint8_t*>(data) = mnl_attr_get_u8(attr);
            return MNL_CB_OK;
        },
        &type);
    // The type is 1 (IFF_TUN) for layer 3 and 2 (IFF_TAP) for Ethernet; still 0, when the kernel
    // sent none, it leaves tap false.
    out.tap = (type & IFF_TAP) != 0;
}

// Reads one RTM_NEWLINK/RTM_DELLINK message.
bool parseLink(const nlmsghdr* nlh, Link& out) {
    // The length is checked before the payload is read as ifinfomsg; a shorter message is refused,
    // as is one that turns out to have no name.
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return false;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    out = Link{};
    out.ifindex = static_cast<uint32_t>(ifi->ifi_index);
    out.up = (ifi->ifi_flags & IFF_UP) != 0;
    out.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    LinkAttrs attrs{&out};
    mnl_attr_parse(
        nlh, sizeof(ifinfomsg),
        [](const nlattr* attr, void* data) -> int {
            auto* a = static_cast<LinkAttrs*>(data);
            if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
                a->link->name = mnl_attr_get_str(attr);
            if (mnl_attr_get_type(attr) == IFLA_LINKINFO && mnl_attr_validate(attr, MNL_TYPE_NESTED) >= 0)
                a->info = attr;
            return MNL_CB_OK;
        },
        &attrs);
    if (attrs.info != nullptr) parseLinkInfo(attrs.info, out);
    return !out.name.empty();
}

int collectLink(const nlmsghdr* nlh, void* data) {
    Link link;
    if (nlh->nlmsg_type == RTM_NEWLINK && parseLink(nlh, link))
        static_cast<std::vector<Link>*>(data)->push_back(std::move(link));
    return MNL_CB_OK;
}

}  // namespace

Result<std::vector<Link>> ListLinks() {
    std::vector<char> buf(kBufSize);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* gen = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
    gen->rtgen_family = AF_PACKET;
    std::vector<Link> links;
    if (auto st = exchange(nlh, true, collectLink, &links); !st) return Fail(st.error().wrap("列出网卡失败: "));
    return links;
}

namespace {

std::string addressText(int family, const void* raw) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, raw, text, sizeof(text)) == nullptr) return {};
    return text;
}

// An attribute holding an address of `family`, as text; empty when its size
// does not fit the family.
std::string addressAttr(const nlattr* attr, int family) {
    const size_t want = family == AF_INET ? 4 : 16;
    if (mnl_attr_get_payload_len(attr) != want) return {};
    return addressText(family, mnl_attr_get_payload(attr));
}

struct AddressAttrs {
    const nlattr* local = nullptr;    // IFA_LOCAL
    const nlattr* address = nullptr;  // IFA_ADDRESS
};

int collectAddress(const nlmsghdr* nlh, void* data) {
    if (nlh->nlmsg_type != RTM_NEWADDR || nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) return MNL_CB_OK;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return MNL_CB_OK;
    AddressAttrs attrs;
    // The code relies on no attribute order, so both are noted and the choice is made after the
    // walk.
    mnl_attr_parse(
        nlh, sizeof(ifaddrmsg),
        [](const nlattr* attr, void* d) -> int {
            auto* a = static_cast<AddressAttrs*>(d);
            if (mnl_attr_get_type(attr) == IFA_LOCAL) a->local = attr;
            if (mnl_attr_get_type(attr) == IFA_ADDRESS) a->address = attr;
            return MNL_CB_OK;
        },
        &attrs);
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's
    // on a point-to-point link and the same as IFA_LOCAL elsewhere.
    const nlattr* own = attrs.local != nullptr ? attrs.local : attrs.address;
    if (own == nullptr) return MNL_CB_OK;
    Address a;
    a.ifindex = ifa->ifa_index;
    a.family = ifa->ifa_family;
    a.address = addressAttr(own, a.family);
    a.prefixLen = ifa->ifa_prefixlen;
    a.scope = ifa->ifa_scope;
    if (!a.address.empty()) static_cast<std::vector<Address>*>(data)->push_back(std::move(a));
    return MNL_CB_OK;
}

struct RouteAttrs {
    Route* route;
    const nlattr* multipath = nullptr;
};

// The output interfaces of RTA_MULTIPATH's next hops.
std::vector<uint32_t> nexthopInterfaces(const nlattr* multipath) {
    std::vector<uint32_t> oifs;
    const auto* p = static_cast<const char*>(mnl_attr_get_payload(multipath));
    size_t left = mnl_attr_get_payload_len(multipath);
    // The payload is a row of rtnexthop headers, each followed by its own attributes, with
    // rtnh_len covering both. With two hops of 16 bytes, left is 32, the first step leaves 16, and
    // the second step, not smaller than what is left, ends the walk.
    while (left >= sizeof(rtnexthop)) {
        const auto* nh = reinterpret_cast<const rtnexthop*>(p);
        if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
        oifs.push_back(static_cast<uint32_t>(nh->rtnh_ifindex));
        const size_t step = RTNH_ALIGN(nh->rtnh_len);
        // Compared before subtracting, because the aligned step can exceed `left` and the unsigned
        // difference would wrap: length 13 with 13 left gives step 16.
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return oifs;
}

bool parseRoute(const nlmsghdr* nlh, Route& out) {
    if (nlh->nlmsg_type != RTM_NEWROUTE || nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return false;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return false;
    out = Route{};
    // The family is set before the attributes are walked, since addressAttr checks their size
    // against it.
    out.family = rtm->rtm_family;
    out.dstLen = rtm->rtm_dst_len;
    // rtm_table has only 8 bits; RTA_TABLE, when present, overrides it below with the full number,
    // as a table such as 1000 needs.
    out.table = rtm->rtm_table;
    out.protocol = rtm->rtm_protocol;
    out.scope = rtm->rtm_scope;
    out.type = rtm->rtm_type;
    RouteAttrs attrs{&out};
    mnl_attr_parse(
        nlh, sizeof(rtmsg),
        [](const nlattr* attr, void* d) -> int {
            auto* a = static_cast<RouteAttrs*>(d);
            Route& r = *a->route;
            switch (mnl_attr_get_type(attr)) {
                case RTA_DST:
                    r.dst = addressAttr(attr, r.family);
                    break;
                case RTA_GATEWAY:
                    r.gateway = addressAttr(attr, r.family);
                    break;
                case RTA_PREFSRC:
                    r.prefsrc = addressAttr(attr, r.family);
                    break;
                case RTA_OIF:
                    if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) r.oif = mnl_attr_get_u32(attr);
                    break;
                case RTA_TABLE:
                    if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) r.table = mnl_attr_get_u32(attr);
                    break;
                case RTA_PRIORITY:
                    if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
                        // Tells a metric of 0 sent by the kernel from none sent at all.
                        r.hasPriority = true;
                        r.priority = mnl_attr_get_u32(attr);
                    }
                    break;
                case RTA_MULTIPATH:
                    a->multipath = attr;
                    break;
                default:
                    break;
            }
            return MNL_CB_OK;
        },
        &attrs);
    if (attrs.multipath != nullptr) out.nexthopOifs = nexthopInterfaces(attrs.multipath);
    return true;
}

int collectRoute(const nlmsghdr* nlh, void* data) {
    Route r;
    if (parseRoute(nlh, r)) static_cast<std::vector<Route>*>(data)->push_back(std::move(r));
    return MNL_CB_OK;
}

}  // namespace

Result<std::vector<Address>> ListAddresses() {
    std::vector<char> buf(kBufSize);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_UNSPEC;
    std::vector<Address> out;
    if (auto st = exchange(nlh, true, collectAddress, &out); !st) return Fail(st.error().wrap("列出地址失败: "));
    return out;
}

Result<std::vector<Route>> ListRoutes() {
    std::vector<char> buf(kBufSize);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_UNSPEC;
    std::vector<Route> out;
    if (auto st = exchange(nlh, true, collectRoute, &out); !st) return Fail(st.error().wrap("列出路由失败: "));
    return out;
}

// Asks the kernel which route it would take to `address`. This is a plain request, not a dump, so
// the route arrives first and the acknowledgement after it ends the exchange. The text must be a
// numeric IPv4 or IPv6 address; IPv4 is tried first.
Result<Route> LookupRoute(const std::string& address) {
    unsigned char raw[16] = {};
    int family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), raw) != 1) {
        family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), raw) != 1)
            return Fail(fmt::format("查询路由失败: 地址无效: {}", address), ErrorKind::Invalid);
    }
    std::vector<char> buf(kBufSize);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    rtm->rtm_dst_len = family == AF_INET ? 32 : 128;
    mnl_attr_put(nlh, RTA_DST, family == AF_INET ? 4 : 16, raw);
    std::vector<Route> out;
    if (auto st = exchange(nlh, false, collectRoute, &out); !st)
        return Fail(st.error().wrap(fmt::format("查询到 {} 的路由失败: ", address)));
    if (out.empty()) return Failf("查询到 {} 的路由失败: 内核未给出路由", address);
    return out.front();
}

// Removes the discipline together with the filters hanging on it. The handle 0xFFFF0000 is shared
// with the ingress discipline, and the kind attribute makes the kernel refuse if that one is
// installed instead.
Status DeleteClsact(uint32_t ifindex) {
    std::vector<char> buf(kBufSize);
    nlmsghdr* nlh = tcRequest(buf.data(), RTM_DELQDISC, 0, ifindex, TC_H_MAKE(TC_H_CLSACT, 0), TC_H_CLSACT, 0);
    mnl_attr_put_strz(nlh, TCA_KIND, "clsact");
    return transact(nlh);
}

// NLM_F_EXCL makes the kernel refuse with EEXIST when the link already has a discipline there, so
// a caller replacing one deletes it first.
Status AddClsact(uint32_t ifindex) {
    std::vector<char> buf(kBufSize);
    nlmsghdr* nlh = tcRequest(buf.data(), RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, ifindex, TC_H_MAKE(TC_H_CLSACT, 0),
                              TC_H_CLSACT, 0);
    mnl_attr_put_strz(nlh, TCA_KIND, "clsact");
    return transact(nlh);
}

// The link needs its clsact discipline first, since the filter hangs on one of its two hooks:
// parent 0xFFFFFFF2 for ingress, 0xFFFFFFF3 for egress. The kernel takes its own reference to the
// program, so `progFd` need only be open during the call.
Status AddBpfFilter(uint32_t ifindex, TcHook hook, int progFd, const std::string& name) {
    constexpr uint32_t kPriority = 1;
    constexpr uint32_t kHandle = 1;
    const uint32_t parent = TC_H_MAKE(TC_H_CLSACT, hook == TcHook::Ingress ? TC_H_MIN_INGRESS : TC_H_MIN_EGRESS);
    // The priority sits in the upper 16 bits and the protocol, in network order, in the lower: 1
    // and ETH_P_ALL (3) give 0x00010300 on a little-endian host.
    const uint32_t info = TC_H_MAKE(kPriority << 16, htons(ETH_P_ALL));
    std::vector<char> buf(kBufSize);
    nlmsghdr* nlh = tcRequest(buf.data(), RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, ifindex, kHandle, parent, info);
    mnl_attr_put_strz(nlh, TCA_KIND, "bpf");
    nlattr* opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
    mnl_attr_put_u32(nlh, TCA_BPF_FD, static_cast<uint32_t>(progFd));
    mnl_attr_put_strz(nlh, TCA_BPF_NAME, name.c_str());
    // Direct action: the program's return value is itself the tc verdict, with no separate action
    // attached.
    mnl_attr_put_u32(nlh, TCA_BPF_FLAGS, TCA_BPF_FLAG_ACT_DIRECT);
    mnl_attr_nest_end(nlh, opts);
    return transact(nlh);
}

// --- link monitor -------------------------------------------------------------

Result<std::unique_ptr<LinkMonitor>> LinkMonitor::Start(ChangeFn onChange, GoneFn onGone) {
    // The subscription exists before the caller gets the monitor, so changes after Start returns
    // queue up in the socket even if the thread has not run yet.
    auto s = openSocket(RTMGRP_LINK);
    if (!s) return Fail(s.error());
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return FailErrno(errno, "创建 eventfd 失败");
    return std::unique_ptr<LinkMonitor>(
        new LinkMonitor(std::move(*s), std::move(stop), std::move(onChange), std::move(onGone)));
}

LinkMonitor::LinkMonitor(MnlSocket sock, UniqueFd stop, ChangeFn onChange, GoneFn onGone)
    : sock_(std::move(sock)), stop_(std::move(stop)), onChange_(std::move(onChange)), onGone_(std::move(onGone)) {
    thread_ = std::thread([this] { run(); });
}

// The write wakes poll, and the join comes before the members are destroyed, so no callback runs
// after this returns. The callbacks run on the joined thread, so neither may destroy the monitor.
LinkMonitor::~LinkMonitor() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
}

namespace {

struct Batch {
    std::vector<Link> changed;
    std::vector<uint32_t> gone;
};

int collectEvent(const nlmsghdr* nlh, void* data) {
    auto* batch = static_cast<Batch*>(data);
    Link link;
    if (nlh->nlmsg_type == RTM_NEWLINK && parseLink(nlh, link)) batch->changed.push_back(std::move(link));
    if (nlh->nlmsg_type == RTM_DELLINK && nlh->nlmsg_len >= mnl_nlmsg_size(sizeof(ifinfomsg))) {
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        batch->gone.push_back(static_cast<uint32_t>(ifi->ifi_index));
    }
    return MNL_CB_OK;
}

}  // namespace

void LinkMonitor::run() {
    std::vector<char> buf(kBufSize);
    const int fd = mnl_socket_get_fd(sock_.get());
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked first, so a stop wins over pending notifications. This loop does not read the
        // eventfd, which therefore stays readable.
        if (fds[1].revents != 0) return;
        // Any event counts, not just POLLIN: lost notifications show as POLLERR, and recv has to
        // fetch that error.
        if (fds[0].revents == 0) continue;
        // MSG_DONTWAIT keeps the thread from blocking in recv, where the eventfd could not wake
        // it.
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ENOBUFS) {
                // Notifications were lost: hand over the whole list instead.
                try {
                    // `true` marks a complete list rather than a set of changes. onGone_ is not
                    // called on this path, so the receiver can tell vanished links only by their
                    // absence.
                    if (auto links = ListLinks()) onChange_(*links, true);
                } catch (const std::exception& ex) {
                    log::Printf("⚠️ 处理网卡变化时发生异常: {}", ex.what());
                }
                continue;
            }
            return;
        }
        Batch batch;
        // Notifications answer no request, so the zeros switch off the checks of sequence number
        // and port id.
        mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, collectEvent, &batch);
        // The monitor lives as long as the agent: a handler that throws is
        // logged and the next notification is taken as usual.
        try {
            // Removals are handed over before changes, whatever their order in the datagram.
            for (uint32_t ifindex : batch.gone) onGone_(ifindex);
            if (!batch.changed.empty()) onChange_(batch.changed, false);
        } catch (const std::exception& ex) {
            log::Printf("⚠️ 处理网卡变化时发生异常: {}", ex.what());
        }
    }
}

}  // namespace vantrel::secgroup
