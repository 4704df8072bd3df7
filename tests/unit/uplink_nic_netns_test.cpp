// What an uplink bridge reads of the NIC it takes over, and how the NIC's
// routes move to the bridge and back, on veth links in a network namespace
// of the test's own (the test thread enters it; the ip runs it starts are
// its children and share it). Needs root.

#include <linux/rtnetlink.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "utils/network/ovs_bridge.h"
#include "utils/secgroup/rtnetlink.h"

namespace vantrel {
namespace {

// Runs `body` on a thread of its own inside a fresh network namespace.
void inNamespace(const std::function<void()>& body) {
    std::thread t([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
        body();
    });
    t.join();
}

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, std::chrono::seconds(30));
    ASSERT_TRUE(r && r->ok()) << ::testing::PrintToString(args) << ": " << (r ? r->combined() : r.error().text());
}

std::vector<std::string> texts(const std::vector<utils::NicRoute>& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(r.Text());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<utils::NicRoute> sorted(std::vector<utils::NicRoute> routes) {
    std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.Text() < b.Text(); });
    return routes;
}

// "nic0" holds an IPv4 and an IPv6 address, routes of several kinds in the
// main and other tables, a default route of table 4243 and a multipath
// route; "br0" stands in for the bridge.
class UplinkNic : public ::testing::Test {
protected:
    static void wire() {
        // No duplicate address detection: addresses are usable at once.
        auto r = RunProcess({"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"}, std::chrono::seconds(30));
        ASSERT_TRUE(r && r->ok());
        for (const std::string dev : {"nic0", "br0", "other0"}) {
            ip({"link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
            ip({"link", "set", dev + "p", "up"});
            ip({"link", "set", dev, "up"});
        }
        ip({"addr", "add", "10.9.0.2/24", "dev", "nic0"});
        ip({"-6", "addr", "add", "2001:db8:9::2/64", "dev", "nic0"});
        ip({"addr", "add", "10.8.0.2/24", "dev", "other0"});
        ip({"route", "add", "10.50.0.0/16", "via", "10.9.0.1", "dev", "nic0", "metric", "7"});
        ip({"route", "add", "10.51.0.0/16", "dev", "nic0", "proto", "static", "scope", "link", "table", "4242"});
        ip({"route", "add", "10.52.0.0/16", "via", "10.9.0.1", "dev", "nic0", "src", "10.9.0.2", "proto", "boot"});
        ip({"-6", "route", "add", "2001:db8:50::/48", "via", "2001:db8:9::1", "dev", "nic0"});
        ip({"route", "add", "default", "via", "10.9.0.1", "dev", "nic0", "table", "4243"});
        ip({"route", "add", "10.60.0.0/16", "nexthop", "via", "10.9.0.1", "dev", "nic0", "nexthop", "via", "10.8.0.1",
            "dev", "other0"});
        ip({"route", "add", "10.70.0.0/16", "via", "10.8.0.1", "dev", "other0"});
    }
};

TEST_F(UplinkNic, FactsAreWhatTheKernelHolds) {
    inNamespace([] {
        ASSERT_NO_FATAL_FAILURE(wire());
        auto f = utils::ReadNicFacts("nic0");
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_TRUE(f->up);
        EXPECT_EQ(f->addresses, (std::vector<std::string>{"10.9.0.2/24", "2001:db8:9::2/64"}));
        // The prefix routes of the addresses are not among them (they come
        // back with the addresses), nor another link's routes.
        EXPECT_EQ(texts(f->routes), (std::vector<std::string>{"10.50.0.0/16 via 10.9.0.1 metric 7",
                                                              "10.51.0.0/16 table 4242", "10.52.0.0/16 via 10.9.0.1",
                                                              "2001:db8:50::/48 via 2001:db8:9::1 metric 1024"}));
        EXPECT_EQ(texts(f->defaultRoutes), (std::vector<std::string>{"default via 10.9.0.1 table 4243"}));
        EXPECT_EQ(texts(f->multipath), (std::vector<std::string>{"10.60.0.0/16"}));

        auto lo = utils::ReadNicFacts("lo");
        ASSERT_TRUE(lo) << lo.error().text();
        EXPECT_TRUE(lo->loopback);
        EXPECT_FALSE(f->loopback);

        auto missing = utils::ReadNicFacts("nic9");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "读取网卡 nic9 失败: 网卡不存在");

        // The kernel's choice of route for an address: through nic0, or
        // local.
        auto via = secgroup::LookupRoute("10.50.3.4");
        ASSERT_TRUE(via) << via.error().text();
        EXPECT_EQ(via->oif, f->ifindex);
        auto elsewhere = secgroup::LookupRoute("10.70.0.1");
        ASSERT_TRUE(elsewhere) << elsewhere.error().text();
        EXPECT_NE(elsewhere->oif, f->ifindex);
        auto local = secgroup::LookupRoute("10.9.0.2");
        ASSERT_TRUE(local) << local.error().text();
        EXPECT_EQ(local->type, RTN_LOCAL);
        EXPECT_FALSE(secgroup::LookupRoute("10.9.0.300"));
        // Nothing routes to 192.0.2.1 in this namespace.
        EXPECT_FALSE(secgroup::LookupRoute("192.0.2.1"));

        utils::TakeoverGuards g;
        g.platformAddress = "10.50.3.4";
        g.platformOif = via->oif;
        f->defaultRoutes.clear();
        f->multipath.clear();
        auto st = utils::CheckNicTakeover(*f, g);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("承载到平台地址 10.50.3.4 的路由"), std::string::npos) << st.error().text();
    });
}

// The routes move the way the set-up moves them (flush, address on the
// bridge, "ip route replace ... dev bridge"), and come back with RestoreNic
// exactly as they were.
TEST_F(UplinkNic, RoutesMoveToTheBridgeAndComeBack) {
    inNamespace([] {
        ASSERT_NO_FATAL_FAILURE(wire());
        // Refused routes are not part of a takeover.
        ip({"route", "del", "default", "table", "4243"});
        ip({"route", "del", "10.60.0.0/16"});
        auto before = utils::ReadNicFacts("nic0");
        ASSERT_TRUE(before) << before.error().text();
        ASSERT_EQ(before->routes.size(), 4u);
        const utils::BridgeOptions opts;

        ip({"addr", "flush", "dev", "nic0"});
        for (const auto& a : before->addresses) ip({"addr", "add", a, "dev", "br0"});
        for (const auto& r : before->routes) {
            auto out = utils::RunIp(opts, r.IpArgs("br0"));
            ASSERT_TRUE(out) << r.Text() << ": " << out.error().text();
        }
        auto moved = utils::ReadNicFacts("br0");
        ASSERT_TRUE(moved) << moved.error().text();
        EXPECT_EQ(sorted(moved->routes), sorted(before->routes));
        // Nothing stays behind on the NIC, not even the route the flush
        // left there (a link-scope route needs no address).
        auto left = utils::ReadNicFacts("nic0");
        ASSERT_TRUE(left);
        EXPECT_TRUE(left->routes.empty()) << ::testing::PrintToString(texts(left->routes));
        EXPECT_TRUE(left->addresses.empty());

        // The bridge goes (its routes with it), the NIC gets everything back.
        ip({"link", "del", "br0"});
        ip({"link", "set", "nic0", "down"});
        auto st = utils::RestoreNic(opts, "nic0", true, before->addresses, before->routes);
        ASSERT_TRUE(st) << st.error().text();
        auto after = utils::ReadNicFacts("nic0");
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->up);
        EXPECT_EQ(after->addresses, before->addresses);
        EXPECT_EQ(sorted(after->routes), sorted(before->routes));

        // A NIC that was down ends down; what could not be put back is named.
        auto partly = utils::RestoreNic(opts, "nic0", false, {"10.9.0.3/24"},
                                        {before->routes.front(), [] {
                                             utils::NicRoute r;
                                             r.dst = "10.80.0.0/16";
                                             r.gateway = "10.99.0.1";  // not reachable from nic0
                                             return r;
                                         }()});
        ASSERT_FALSE(partly);
        EXPECT_NE(partly.error().text().find("路由 10.80.0.0/16 via 10.99.0.1 未能恢复到网卡 nic0: "),
                  std::string::npos)
            << partly.error().text();
        auto down = utils::ReadNicFacts("nic0");
        ASSERT_TRUE(down);
        EXPECT_FALSE(down->up);
        EXPECT_NE(std::find(down->addresses.begin(), down->addresses.end(), "10.9.0.3/24"), down->addresses.end());
    });
}

}  // namespace
}  // namespace vantrel
