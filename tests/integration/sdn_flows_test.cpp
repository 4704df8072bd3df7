// Guest flows with real packets: a test bed switch pair under the test bed's
// controller, a guest-like namespace on "Ovs-Br" (port named like a guest
// NIC, VLAN 233) and an "outside" namespace on "Flow-Out". The agent
// installs the base pipelines at start-up and the guest's entries through
// its route; traffic shows what the entries let through.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "../support/agent_process.h"
#include "../support/shell.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

using test::Out;
using test::Sh;

class SdnFlows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.ok()) << "test bed did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed.env(k).c_str(), 1);
        const std::string id = std::to_string(::getpid());
        gns = "vtg" + id;
        ons = "vto" + id;
        outPort = "vout" + id;
        // The guest: namespace gns, eth0 52:54:00:00:00:05 / 10.233.0.5,
        // its peer "kvm5-2.0" on Ovs-Br with tag 233. The outside: namespace
        // ons, eth0 10.233.0.1, its peer on Flow-Out.
        ASSERT_EQ(Sh("ip netns add " + gns + "; ip netns add " + ons +
                     "; ip link add kvm5-2.0 type veth peer name eth0 netns " + gns + "; ip link add " + outPort +
                     " type veth peer name eth0 netns " + ons + "; ip -n " + gns +
                     " link set eth0 address 52:54:00:00:00:05" + "; ip -n " + gns +
                     " addr add 10.233.0.5/24 dev eth0" + "; ip -n " + ons + " addr add 10.233.0.1/24 dev eth0" +
                     "; for n in " + gns + " " + ons + "; do ip -n $n link set eth0 up; ip -n $n link set lo up;" +
                     " ip netns exec $n ethtool -K eth0 tx off; done" + "; ip link set kvm5-2.0 up; ip link set " +
                     outPort + " up" + "; ovs-vsctl add-port Ovs-Br kvm5-2.0 tag=233 -- add-port Flow-Out " + outPort),
                  0);
        agent = std::make_unique<test::AgentProcess>(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
    }
    void TearDown() override {
        agent.reset();
        Sh("ovs-vsctl --if-exists del-port Ovs-Br kvm5-2.0 -- --if-exists del-port Flow-Out " + outPort);
        Sh("ip link del kvm5-2.0");
        Sh("ip link del " + outPort);
        Sh("ip netns del " + gns);
        Sh("ip netns del " + ons);
    }

    test::HttpResult post(const std::string& path, const std::string& body) {
        return test::Http("POST", bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body);
    }
    bool ping(const std::string& extra = "") {
        return Sh("ip netns exec " + gns + " ping -c 2 -i 0.2 -W 1 " + extra + " 10.233.0.1") == 0;
    }
    std::string flows(const std::string& bridge) { return Out("ovs-ofctl -O OpenFlow13 dump-flows " + bridge); }

    test::Testbed bed{"ovs"};
    std::string gns, ons, outPort;
    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(SdnFlows, GuestReachesOutsideOnlyWithItsOwnAddressAndMac) {
    // Base entries are in the switches after start-up.
    const std::string fout = flows("Flow-Out");
    EXPECT_NE(fout.find("cookie=0x83e012200, "), std::string::npos) << fout;
    EXPECT_NE(fout.find("priority=100,in_port=10,dl_vlan=233 actions=pop_vlan,NORMAL"), std::string::npos) << fout;
    EXPECT_NE(fout.find("priority=50,in_port=10 actions=drop"), std::string::npos) << fout;
    EXPECT_NE(fout.find("priority=10 actions=NORMAL"), std::string::npos) << fout;
    EXPECT_NE(flows("Ovs-Br").find("table=60, n_packets=0, n_bytes=0, priority=10 actions=NORMAL"), std::string::npos);

    // Without its entries the guest is cut off.
    EXPECT_FALSE(ping());

    auto r = post("/network/flow/add",
                  R"({"NetName":"kvm5-2.0","MacAddr":"52:54:00:00:00:05","IpAddr":["10.233.0.5"],"DPID":2})");
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    const std::string br = flows("Ovs-Br");
    EXPECT_NE(br.find("cookie=0x83e012205, "), std::string::npos) << br;
    EXPECT_NE(br.find("arp_tpa=10.233.0.5 actions=push_vlan:0x8100,set_field:4329->vlan_vid,goto_table:60"),
              std::string::npos)
        << br;

    EXPECT_TRUE(ping()) << br << flows("Flow-Out");
    // A TCP transfer of 1 MiB arrives whole.
    const std::string got = Out("ip netns exec " + ons +
                                " timeout 20 nc -l -p 5001 | wc -c & sleep 0.5; "
                                "head -c 1048576 /dev/zero | ip netns exec " +
                                gns + " timeout 15 nc -N 10.233.0.1 5001; wait");
    EXPECT_EQ(std::atoi(got.c_str()), 1048576) << got;
    // The outside sees the guest's own MAC.
    EXPECT_NE(Out("ip -n " + ons + " neigh show 10.233.0.5").find("52:54:00:00:00:05"), std::string::npos);

    // A spoofed source address is dropped.
    ASSERT_EQ(Sh("ip -n " + gns + " addr add 10.233.0.99/24 dev eth0"), 0);
    EXPECT_FALSE(ping("-I 10.233.0.99"));
    ASSERT_EQ(Sh("ip -n " + gns + " addr del 10.233.0.99/24 dev eth0"), 0);

    // A spoofed MAC is dropped.
    ASSERT_EQ(Sh("ip -n " + gns + " link set eth0 address 52:54:00:00:00:99; ip -n " + ons + " neigh flush all"), 0);
    EXPECT_FALSE(ping());
    ASSERT_EQ(Sh("ip -n " + gns + " link set eth0 address 52:54:00:00:00:05; ip -n " + ons + " neigh flush all"), 0);
    EXPECT_TRUE(ping());

    // Deleting the guest's flows cuts it off and leaves the base entries.
    r = post("/network/flow/del", R"({"dpid":2,"kvmid":5})");
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})");
    EXPECT_EQ(flows("Ovs-Br").find("cookie=0x83e012205"), std::string::npos);
    EXPECT_NE(flows("Ovs-Br").find("cookie=0x83e012200"), std::string::npos);
    Sh("ip -n " + gns + " neigh flush all");
    EXPECT_FALSE(ping());
}

TEST_F(SdnFlows, RouteRefusesBadBodies) {
    auto r = post("/network/flow/add",
                  R"({"NetName":"web01","MacAddr":"52:54:00:00:00:05","IpAddr":["10.0.0.1"],"DPID":2})");
    EXPECT_EQ(r.body, R"({"code":400,"msg":"error","data":"无法从名称 web01 中解析 KVM ID"})");
    r = post("/network/flow/del", R"({"dpid":2})");
    EXPECT_NE(r.body.find(R"("code":400)"), std::string::npos) << r.body;
    r = post("/network/flow/add",
             R"({"NetName":"kvm5-2.7","MacAddr":"52:54:00:00:00:05","IpAddr":["10.0.0.1"],"DPID":2})");
    EXPECT_EQ(r.body,
              R"({"code":400,"msg":"error","data":"获取 in_port 失败: 在交换机(DPID:2)中未找到名为 kvm5-2.7 的端口"})");
}

}  // namespace
}  // namespace vantrel
