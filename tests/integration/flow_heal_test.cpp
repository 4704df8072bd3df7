// A network that heals itself: the test bed's switch pair under its
// controller, two guest-like namespaces on "Ovs-Br" (ports named like guest
// NICs, the guests defined but not started in the host's libvirt) and an
// "outside" namespace on "Flow-Out". Open vSwitch and the controller are
// restarted under a running agent; the guest's traffic must come back from
// the flow records alone, and a cut-off guest must stay cut off.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/agent_process.h"
#include "../support/defined_guest.h"
#include "../support/namespace_port.h"
#include "../support/shell.h"
#include "../support/temp_dir.h"

namespace vantrel {
namespace {

using test::Out;
using test::Sh;

constexpr const char* kOk = R"({"code":200,"msg":"success","data":{}})";

class FlowHeal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.ok()) << "test bed did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed.env(k).c_str(), 1);
        const std::string id = std::to_string(::getpid());
        outside = std::make_unique<test::NamespacePort>(test::NamespacePort::Wiring{
            .bridge = "Flow-Out", .port = "vhout" + id, .ns = "vho" + id, .address = "10.233.0.1/24"});
        ASSERT_TRUE(outside->ok());
        // Guest n: NIC "kvm<n>-2.0", MAC 52:54:00:00:00:0n, address 10.233.0.n.
        for (int n : {5, 6}) {
            const std::string d = std::to_string(n);
            guests[n] = std::make_unique<test::NamespacePort>(
                test::NamespacePort::Wiring{.bridge = "Ovs-Br",
                                          .port = "kvm" + d + "-2.0",
                                          .ns = "vhg" + d + "-" + id,
                                          .address = "10.233.0." + d + "/24",
                                          .mac = "52:54:00:00:00:0" + d,
                                          .portOptions = "tag=233"});
            ASSERT_TRUE(guests[n]->ok());
            // Only a guest defined on this host gets its entries back.
            defined[n] = std::make_unique<test::DefinedGuest>(
                bed.env("LIBVIRT_URI"), "kvm" + d,
                std::vector<test::DefinedGuest::Nic>{{"kvm" + d + "-2.0", "52:54:00:00:00:0" + d}});
            ASSERT_TRUE(defined[n]->ok()) << defined[n]->error();
        }

        // The bed's settings with quick passes: a pass every 5 s, the
        // switch list read every second.
        config = dir.file("vantrel.toml");
        std::ifstream in(bed.env("VANTREL_CONFIG"));
        std::ofstream out(config);
        for (std::string line; std::getline(in, line);) {
            out << line << "\n";
            if (line == "[sdn]") out << "reconcile_interval = 5\nswitch_poll = 1\n";
        }
        out.close();
        agent = std::make_unique<test::AgentProcess>(config, bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
    }
    void TearDown() override {
        agent.reset();
        defined.clear();
        guests.clear();
        outside.reset();
    }

    test::HttpResult post(const std::string& path, const std::string& body = "") {
        return test::Http("POST", bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body);
    }
    void install(int n) {
        const std::string d = std::to_string(n);
        ASSERT_EQ(post("/network/flow/add", R"({"NetName":"kvm)" + d + R"(-2.0","MacAddr":"52:54:00:00:00:0)" + d +
                                                R"(","IpAddr":["10.233.0.)" + d + R"("],"DPID":2})")
                      .body,
                  kOk)
            << agent->Log();
    }
    bool ping(int n) {
        const std::string& g = guests.at(n)->ns();
        Sh("ip -n " + g + " neigh flush all; ip -n " + outside->ns() + " neigh flush all");
        return Sh("ip netns exec " + g + " ping -c 1 -W 1 10.233.0.1") == 0;
    }
    // Polls until `ok` holds, up to `limit` (a bound for a stuck agent, not
    // a measurement).
    static bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return ok();
    }
    std::string flows(const std::string& bridge) { return Out("ovs-ofctl -O OpenFlow13 dump-flows " + bridge); }
    int entries(const std::string& bridge, const std::string& cookieHex) {
        const std::string text = flows(bridge), what = "cookie=" + cookieHex + ",";
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    void restart(const std::string& companion) {
        const std::string ctl = std::string(VANTREL_SOURCE_DIR) + "/tests/support/companion_ctl.sh ";
        ASSERT_EQ(std::system((ctl + "kill '" + bed.dir() + "' " + companion).c_str()), 0);
        ASSERT_EQ(std::system((ctl + "start '" + bed.dir() + "' " + companion).c_str()), 0);
    }
    // Both switches complete again: guest 5's seven entries, its QoS entry
    // with its meter, and the base entries, while the cut-off guest 6 has none.
    void expectHealed() {
        ASSERT_TRUE(eventually([&] { return ping(5); })) << flows("Ovs-Br") << agent->Log();
        EXPECT_TRUE(eventually([&] {
            return entries("Ovs-Br", "0x83e012205") == 8 && entries("Ovs-Br", "0x83e012200") == 1 &&
                   entries("Flow-Out", "0x83e012200") == 3 &&
                   Out("ovs-ofctl -O OpenFlow13 dump-meters Ovs-Br").find("meter=7 ") != std::string::npos;
        })) << flows("Ovs-Br")
            << flows("Flow-Out");
        EXPECT_EQ(entries("Ovs-Br", "0x83e012206"), 0) << flows("Ovs-Br");
        EXPECT_FALSE(ping(6)) << "the cut-off guest came back";
    }

    test::Testbed bed{"libvirt,ovs"};
    test::TempDir dir;
    std::string config;
    std::unique_ptr<test::NamespacePort> outside;
    std::map<int, std::unique_ptr<test::NamespacePort>> guests;
    std::map<int, std::unique_ptr<test::DefinedGuest>> defined;
    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(FlowHeal, RestartedSwitchesAndControllerGetTheRecordedEntriesBackButNotACutOffGuests) {
    install(5);
    install(6);
    // Guest 5's upload goes through a meter (generous: 100 Mbit/s).
    auto meter = post("/network/meter", R"({"dpid":2,"meter_id":7,"rate":100000,"burst_size":10000})");
    ASSERT_NE(meter.body.find(R"("code":200)"), std::string::npos) << meter.body;
    auto qos = post("/network/qosflow/add", R"({"dpid":2,"meter_id":7,"direction":"upload","net_name":"kvm5-2.0",)"
                                            R"("mac_addr":"52:54:00:00:00:05"})");
    ASSERT_NE(qos.body.find(R"("code":200)"), std::string::npos) << qos.body;
    ASSERT_EQ(entries("Ovs-Br", "0x83e012205"), 8) << flows("Ovs-Br");
    ASSERT_TRUE(ping(5));
    ASSERT_TRUE(ping(6));
    ASSERT_EQ(post("/network/DisConnetNetwork?kvm_name=kvm6").body, kOk) << agent->Log();
    ASSERT_FALSE(ping(6));
    // Passes over complete switches find nothing to do: what the controller
    // reports is recognised as the recorded entries, and the cut-off guest's
    // missing entries are not missed.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(agent->Log().find("🩹"), std::string::npos) << agent->Log();
    EXPECT_EQ(agent->Log().find("没有记录"), std::string::npos) << agent->Log();
    EXPECT_EQ(entries("Ovs-Br", "0x83e012206"), 0);

    // A new switch daemon starts with empty tables.
    restart("vswitchd");
    expectHealed();
    EXPECT_NE(agent->Log().find("🩹 交换机 2 缺少"), std::string::npos) << agent->Log();

    restart("controller");
    expectHealed();

    // An entry under the agent's cookie that no record holds is reported and
    // left where it is.
    ASSERT_EQ(Sh("ovs-ofctl -O OpenFlow13 add-flow Ovs-Br "
                 "'cookie=0x83e012205,table=24,priority=50,ip,in_port=1,nw_src=10.233.0.99,actions=goto_table:25'"),
              0);
    EXPECT_TRUE(eventually([&] { return agent->Log().find("本机 Cookie 的流表没有记录 (未删除)") != std::string::npos; }))
        << agent->Log();
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 9);

    // Restored, the cut-off guest is whole again and stays so.
    ASSERT_EQ(post("/network/ReConnectNetwork?kvm_name=kvm6").body, kOk) << agent->Log();
    EXPECT_TRUE(eventually([&] { return ping(6); }));
    EXPECT_EQ(entries("Ovs-Br", "0x83e012206"), 7);

    // A guest no longer defined here keeps no entries a restart took away,
    // though its records are still there.
    defined.erase(6);
    restart("vswitchd");
    expectHealed();
    EXPECT_TRUE(eventually([&] {
        return agent->Log().find("属于本机未定义的虚拟机 (KVM ID: 6)，不予恢复") != std::string::npos;
    })) << agent->Log();
}

}  // namespace
}  // namespace vantrel
