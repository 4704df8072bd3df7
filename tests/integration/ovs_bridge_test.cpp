// Host uplink bridges on the test bed's switches: a veth pair stands in for
// the host NIC (its far end in a namespace of the test), the ifcfg files go
// to a temporary directory and ifup is a recorder. A guest-like namespace on
// "Ovs-Br" whose NIC selects the new bridge's DPID reaches the far end.
// Routes the tests give a NIC live in tables no rule points to (4242,
// 4243), so that the machine's own traffic never follows them. One test bed
// for the binary; each test starts its own agent.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/shell.h"
#include "../support/temp_dir.h"
#include "utils/db/database.h"
#include "utils/network/flow_records.h"
#include "utils/network/uplink_records.h"

namespace vantrel {
namespace {

using test::Out;
using test::Sh;

constexpr uint64_t kDpid = 301;    // 0x12d
constexpr uint64_t kTapPort = 77;  // the guest-like tap's OpenFlow port on Ovs-Br: no bridge's DPID

class OvsBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bed_ = new test::Testbed("ovs");
        suite_ = new test::TempDir;
        if (!bed_->ok()) return;
        ::mkdir(suite_->file("network-scripts").c_str(), 0755);
        // ifup: records its argument.
        std::ofstream(suite_->file("ifup")) << "#!/bin/sh\necho \"$1\" >> " << suite_->file("ifup.log") << "\n";
        ::chmod(suite_->file("ifup").c_str(), 0755);
        std::ofstream(bed_->env("VANTREL_CONFIG"), std::ios::app)
            << "\n[net]\nscripts_dir = \"" << suite_->file("network-scripts") << "\"\nifup = \"" << suite_->file("ifup")
            << "\"\n";
    }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
        delete suite_;
        suite_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(bed.ok()) << "test bed did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed.env(k).c_str(), 1);
        const std::string id = std::to_string(::getpid() % 100000);
        nic = "vbn" + id;
        br = "vbr" + id;
        farNs = "vbf" + id;
        guestNs = "vbg" + id;
        guestPort = "kvm9-" + std::to_string(kDpid) + ".0";
        scripts = suite_->file("network-scripts");
        ifupLog = suite_->file("ifup.log");
        ASSERT_EQ(Sh("rm -f " + scripts + "/* " + ifupLog), 0);

        // The "host NIC": root end holds a loopback-range address; the far
        // end and the guest share 10.77.0.0/24 inside their namespaces.
        ASSERT_EQ(
            Sh("ip netns add " + farNs + "; ip netns add " + guestNs + "; ip link add " + nic +
               " type veth peer name eth0 netns " + farNs + "; ip link set " + nic + " up; sysctl -qw net.ipv4.conf." +
               nic + ".route_localnet=1; ip addr add 127.66.0.2/24 dev " + nic + "; ip -n " + farNs +
               " addr add 10.77.0.1/24 dev eth0; ip link add " + guestPort + " type veth peer name eth0 netns " +
               guestNs + "; ip -n " + guestNs + " link set eth0 address 52:54:00:00:09:01; ip -n " + guestNs +
               " addr add 10.77.0.9/24 dev eth0; for n in " + farNs + " " + guestNs +
               "; do ip -n $n link set eth0 up; ip -n $n link set lo up; done; ip link set " + guestPort +
               " up; ovs-vsctl add-port Ovs-Br " + guestPort + " tag=233 -- set Interface " + guestPort +
               " ofport_request=" + std::to_string(kTapPort)),
            0);
        startAgent(bed.env("VANTREL_CONFIG"));
    }
    void TearDown() override {
        agent.reset();
        Sh("ovs-vsctl --if-exists del-br " + br + " -- --if-exists del-port Ovs-Br Obr-to-" + br +
           " -- --if-exists del-port Ovs-Br " + guestPort);
        for (const auto& cmd : cleanup) Sh(cmd);
        Sh("ip link del " + nic);
        Sh("ip link del " + guestPort);
        Sh("ip netns del " + farNs);
        Sh("ip netns del " + guestNs);
        // A test that stopped half-way leaves no record for the next one.
        if (auto db = db::Database::Open(bed.dir() + "/db/vantrel-network.db")) {
            (void)utils::DeleteUplinkRecord(*db, br);
            (void)utils::DeleteFlowRecordsByDpid(*db, kDpid);
        }
    }

    void startAgent(const std::string& config) {
        agent.reset();
        agent = std::make_unique<test::AgentProcess>(config, bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
    }

    test::HttpResult call(const std::string& method, const std::string& path, const std::string& body) {
        return test::Http(method, bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body);
    }
    std::string addBody(const std::string& nicName, const std::string& bridge, uint64_t dpid, const std::string& ip) {
        nlohmann::json j = {{"nic_name", nicName}, {"bridge_name", bridge}, {"dpid", dpid}};
        if (!ip.empty()) j["ip_address"] = ip;
        return j.dump();
    }
    static std::string delBody(const std::string& bridge, uint64_t dpid) {
        return nlohmann::json{{"bridge_name", bridge}, {"dpid", dpid}}.dump();
    }
    // The switches' layout; whether a controller connection is up at this
    // moment is no part of it.
    std::string topology() { return Out("ovs-vsctl show | grep -v is_connected"); }
    std::string files() {
        return Out("ls -la --time-style=+ " + scripts + " | tail -n +2; cat " + scripts + "/* 2>/dev/null");
    }
    // What a host interface holds: link state, IPv4 addresses, the routes of
    // every table but those the kernel derives from addresses (the IPv6
    // link-local ones come and go by themselves).
    std::string held(const std::string& dev) {
        return Out("ip -o link show dev " + dev + " | grep -o 'state [A-Z]*'; ip -4 -o addr show dev " + dev +
                   " | sed 's/ *valid_lft.*//'; ip route show table all dev " + dev + " | grep -v 'proto kernel'");
    }
    std::vector<model::FlowRecord> records(uint64_t dpid) {
        auto db = db::Database::Open(bed.dir() + "/db/vantrel-network.db");
        EXPECT_TRUE(db);
        if (!db) return {};
        auto r = utils::GetFlowRecordsByDpid(*db, dpid);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<model::FlowRecord>{};
    }
    std::vector<model::UplinkBridgeRecord> uplinkRecords() {
        auto db = db::Database::Open(bed.dir() + "/db/vantrel-network.db");
        EXPECT_TRUE(db);
        if (!db) return {};
        auto r = utils::ListUplinkRecords(*db);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<model::UplinkBridgeRecord>{};
    }
    bool guestPings() { return Sh("ip netns exec " + guestNs + " ping -c 2 -i 0.2 -W 1 10.77.0.1") == 0; }

    static test::Testbed* bed_;
    static test::TempDir* suite_;
    test::Testbed& bed = *bed_;
    std::string nic, br, farNs, guestNs, guestPort, scripts, ifupLog;
    std::vector<std::string> cleanup;  // shell lines TearDown runs
    std::unique_ptr<test::AgentProcess> agent;
};

test::Testbed* OvsBridge::bed_ = nullptr;
test::TempDir* OvsBridge::suite_ = nullptr;

TEST_F(OvsBridge, RefusalsChangeNothing) {
    const std::string show = topology();
    const std::string nicAddr = Out("ip -o -4 addr show dev " + nic);
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {addBody(nic, "Ovs-Br", kDpid, "127.66.0.2/24"), "操作被拒绝：网桥名称 Ovs-Br 或网卡名称 " + nic + " 不可用"},
        {addBody(nic, "Flow-Out", kDpid, "127.66.0.2/24"),
         "操作被拒绝：网桥名称 Flow-Out 或网卡名称 " + nic + " 不可用"},
        {addBody(nic, "br;reboot", kDpid, "127.66.0.2/24"), "网桥 名称无效: br;reboot"},
        {addBody(nic, "averyveryverylongname", kDpid, "127.66.0.2/24"), "网桥 名称无效: averyveryverylongname"},
        {addBody("eth0\nX=1", br, kDpid, "127.66.0.2/24"), "网卡 名称无效: eth0\nX=1"},
        {addBody(nic, br, kDpid, "127.66.0.2/33"),
         "IP 地址格式无效 (需为 a.b.c.d 或 a.b.c.d/前缀 0-32): 127.66.0.2/33"},
        {addBody(nic, br, kDpid, "127.66.0.2/24\nIPADDR=1.2.3.4"),
         "IP 地址格式无效 (需为 a.b.c.d 或 a.b.c.d/前缀 0-32): 127.66.0.2/24\nIPADDR=1.2.3.4"},
        {addBody(nic, br, 65280, "127.66.0.2/24"), "操作被拒绝：DPID 必须在 1 到 65279 之间: 65280"},
        {addBody(nic, br, 1, "127.66.0.2/24"), "操作被拒绝：DPID 1 已被网桥 Flow-Out 使用"},
        {addBody(nic, "Up2", 2, "127.66.0.2/24"), "操作被拒绝：DPID 2 已被网桥 Ovs-Br 使用"},
        {addBody(nic, br, 10, "127.66.0.2/24"),
         "操作被拒绝：DPID 10 已是 Ovs-Br 上端口 Obr-to-Fout 的端口号 (OVS 会为它改号)"},
        {addBody("Obr-to-Fout", br, kDpid, ""), "操作被拒绝：网卡 [Obr-to-Fout] 已经被桥接到了 [Ovs-Br] 上"},
        // The NIC's address would be lost: not carried over, or another one.
        {addBody(nic, br, kDpid, ""),
         "操作被拒绝：网卡 [" + nic + "] 上的地址 127.66.0.2/24 不在请求中 (ip_address: 无)，接管后将丢失"},
        {addBody(nic, br, kDpid, "127.66.0.3/24"),
         "操作被拒绝：网卡 [" + nic + "] 上的地址 127.66.0.2/24 不在请求中 (ip_address: 127.66.0.3/24)，接管后将丢失"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/node/addovsbr", c.body);
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.body;
        EXPECT_EQ(j["code"], 400) << c.body;
        EXPECT_EQ(j["data"], c.error) << c.body;
    }
    // A guest's tap on Ovs-Br is never renumbered: its port number is refused
    // as a DPID.
    ASSERT_EQ(Out("ovs-vsctl get Interface " + guestPort + " ofport"), std::to_string(kTapPort) + "\n");
    auto r = call("POST", "/node/addovsbr", addBody(nic, br, kTapPort, "127.66.0.2/24"));
    EXPECT_NE(r.body.find("已是 Ovs-Br 上端口 " + guestPort + " 的端口号"), std::string::npos) << r.body;

    for (const auto& del : {R"({"bridge_name":"Ovs-Br","dpid":2})", R"({"bridge_name":"Flow-Out","dpid":1})",
                            R"({"bridge_name":"gone0","dpid":1})"}) {
        r = call("DELETE", "/node/delovsbr", del);
        EXPECT_NE(r.body.find(R"("code":400)"), std::string::npos) << del << r.body;
    }
    EXPECT_EQ(topology(), show);
    EXPECT_EQ(Out("ip -o -4 addr show dev " + nic), nicAddr);
    EXPECT_EQ(Out("ls -A " + scripts), "");
    EXPECT_FALSE(records(1).empty());
}

TEST_F(OvsBridge, CreateThenDelete) {
    auto r = call("POST", "/node/addovsbr", addBody(nic, br, kDpid, "127.66.0.2/24"));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();

    EXPECT_EQ(Out("ovs-vsctl get bridge " + br + " datapath_id"), "\"000000000000012d\"\n");
    EXPECT_EQ(Out("ovs-vsctl get-controller " + br), "tcp:127.0.0.1:" + bed.env("SDN_OF_PORT") + "\n");
    EXPECT_EQ(Out("ovs-vsctl get bridge " + br + " datapath_type"), "netdev\n");
    for (const auto& port : {br + "-to-Obr", "Obr-to-" + br})
        EXPECT_EQ(Out("ovs-vsctl get Interface " + port + " ofport"), "301\n") << port;
    const std::string flows = Out("ovs-ofctl -O OpenFlow13 dump-flows " + br);
    EXPECT_NE(flows.find("priority=100,in_port=301,dl_vlan=233 actions=pop_vlan,NORMAL"), std::string::npos) << flows;
    EXPECT_NE(flows.find("priority=50,in_port=301 actions=drop"), std::string::npos) << flows;
    EXPECT_NE(flows.find("priority=10 actions=NORMAL"), std::string::npos) << flows;
    EXPECT_EQ(records(kDpid).size(), 3u);
    // Marked and recorded as the agent's.
    EXPECT_EQ(Out("ovs-vsctl br-get-external-id " + br + " vantrel-uplink"), nic + "\n");
    const auto uplinks = uplinkRecords();
    ASSERT_EQ(uplinks.size(), 1u);
    EXPECT_EQ(uplinks[0].BridgeName, br);
    EXPECT_EQ(uplinks[0].NicName, nic);
    EXPECT_EQ(uplinks[0].DPID, kDpid);

    // The address moved to the bridge at once.
    EXPECT_NE(Out("ip -o -4 addr show dev " + br).find("127.66.0.2/24"), std::string::npos);
    EXPECT_EQ(Out("ip -o -4 addr show dev " + nic), "");
    // The two files, exactly, mode 0644; ifup ran on both.
    EXPECT_EQ(test::TempDir::read(scripts + "/ifcfg-" + nic),
              "DEVICE=" + nic +
                  "\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nBOOTPROTO=none\nTYPE=OVSPort\n"
                  "DEVICETYPE=ovs\nOVS_BRIDGE=" +
                  br + "\n");
    EXPECT_EQ(test::TempDir::read(scripts + "/ifcfg-" + br),
              "DEVICE=" + br +
                  "\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nDEVICETYPE=ovs\nTYPE=OVSBridge\n"
                  "BOOTPROTO=static\nIPADDR=127.66.0.2\nPREFIX=24\n");
    for (const auto& f : {"ifcfg-" + nic, "ifcfg-" + br}) {
        struct stat st {};
        ASSERT_EQ(::stat((scripts + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
    }
    EXPECT_EQ(test::TempDir::read(ifupLog), nic + "\n" + br + "\n");

    // A guest NIC selecting the new uplink reaches the far side.
    EXPECT_FALSE(guestPings());
    r = call("POST", "/network/flow/add",
             R"({"NetName":")" + guestPort + R"(","MacAddr":"52:54:00:00:09:01","IpAddr":["10.77.0.9"],"DPID":301})");
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    EXPECT_TRUE(guestPings()) << Out("ovs-ofctl -O OpenFlow13 dump-flows Ovs-Br") << flows;

    // Another name for the DPID, another DPID for the name: refused.
    const std::string show = topology();
    r = call("POST", "/node/addovsbr", addBody("vbx0", "vbr2" + nic.substr(3), kDpid, ""));
    EXPECT_NE(r.body.find("操作被拒绝：DPID 301 已被网桥 " + br + " 使用"), std::string::npos) << r.body;
    r = call("DELETE", "/node/delovsbr", R"({"bridge_name":")" + br + R"(","dpid":302})");
    EXPECT_NE(r.body.find("操作被拒绝：网桥 " + br + " 的 DPID 为 301，不是 302"), std::string::npos) << r.body;
    r = call("DELETE", "/node/delovsbr", R"({"bridge_name":"vbq0","dpid":301})");
    EXPECT_NE(r.body.find("操作被拒绝：DPID 301 属于网桥 " + br), std::string::npos) << r.body;
    EXPECT_EQ(topology(), show);

    const size_t guestRecords = records(2).size();
    r = call("DELETE", "/node/delovsbr", R"({"bridge_name":")" + br + R"(","dpid":301})");
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    EXPECT_NE(Sh("ovs-vsctl br-exists " + br), 0);
    EXPECT_EQ(Out("ovs-vsctl list-ports Ovs-Br").find("Obr-to-" + br), std::string::npos);
    EXPECT_NE(Out("ip -o -4 addr show dev " + nic).find("127.66.0.2/24"), std::string::npos);
    EXPECT_FALSE(std::ifstream(scripts + "/ifcfg-" + br).good());
    // The NIC had no file of its own: the one written for it goes too.
    EXPECT_FALSE(std::ifstream(scripts + "/ifcfg-" + nic).good());
    EXPECT_TRUE(records(kDpid).empty());
    EXPECT_TRUE(uplinkRecords().empty());
    EXPECT_EQ(records(2).size(), guestRecords);
    EXPECT_EQ(records(1).size(), 3u);

    // Deleting it again: nothing left to remove, still a success.
    r = call("DELETE", "/node/delovsbr", R"({"bridge_name":")" + br + R"(","dpid":301})");
    EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})");
}

// The NIC's own file, its routes (with the address they go through) and its
// link come back exactly as they were when the bridge is deleted.
TEST_F(OvsBridge, DeletionGivesTheNicBackItsRoutesAndFile) {
    const std::string own = "DEVICE=" + nic + "\nBOOTPROTO=static\nIPADDR=127.66.0.2\nPREFIX=24\nONBOOT=yes\n";
    std::ofstream(scripts + "/ifcfg-" + nic) << own;
    ASSERT_EQ(::chmod((scripts + "/ifcfg-" + nic).c_str(), 0600), 0);
    ASSERT_EQ(Sh("ip route add 127.67.0.0/24 via 127.66.0.1 dev " + nic + " proto static metric 5 table 4242; " +
                 "ip route add 127.68.0.0/24 dev " + nic + " scope link table 4242"),
              0);
    const std::string before = held(nic);
    const std::string filesBefore = files();

    auto r = call("POST", "/node/addovsbr", addBody(nic, br, kDpid, "127.66.0.2/24"));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    // The routes moved with the address.
    EXPECT_EQ(Out("ip route show table 4242 dev " + nic), "");
    EXPECT_EQ(Out("ip route show table 4242 dev " + br),
              "127.67.0.0/24 via 127.66.0.1 proto static metric 5 \n127.68.0.0/24 scope link \n");
    EXPECT_EQ(test::TempDir::read(scripts + "/ifcfg-" + nic),
              "DEVICE=" + nic +
                  "\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nBOOTPROTO=none\nTYPE=OVSPort\n"
                  "DEVICETYPE=ovs\nOVS_BRIDGE=" +
                  br + "\n");

    r = call("DELETE", "/node/delovsbr", delBody(br, kDpid));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    EXPECT_EQ(held(nic), before);
    EXPECT_EQ(files(), filesBefore);
    EXPECT_EQ(test::TempDir::read(scripts + "/ifcfg-" + nic), own);
    EXPECT_TRUE(uplinkRecords().empty());
}

// A bridge that does not reach the controller in time is undone wholly (no
// bridge, no patch port, no files, no records, the NIC as it was), and the
// same request then succeeds.
TEST_F(OvsBridge, ABridgeThatNeverReachesTheControllerIsUndoneWholly) {
    std::ofstream(scripts + "/ifcfg-" + nic) << "DEVICE=" << nic << "\nBOOTPROTO=none\n";
    ASSERT_EQ(Sh("ip route add 127.67.0.0/24 via 127.66.0.1 dev " + nic + " table 4242"), 0);
    // The agent's bridges go under a controller nobody listens at.
    std::string config = test::TempDir::read(bed.env("VANTREL_CONFIG"));
    config = std::regex_replace(config, std::regex("\ncontroller_target = [^\n]*"),
                                "\ncontroller_target = \"tcp:127.0.0.1:9\"\nswitch_wait = 2");
    const std::string unreachable = bed.dir() + "/unreachable.toml";
    std::ofstream(unreachable) << config;
    const std::string show = topology();
    const std::string before = held(nic);
    const std::string filesBefore = files();

    startAgent(unreachable);
    auto r = call("POST", "/node/addovsbr", addBody(nic, br, kDpid, "127.66.0.2/24"));
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["code"], 400);
    EXPECT_EQ(j["data"], "网桥 " + br + " (DPID:301) 未在 2000 毫秒内连上控制器，基础流表未下发，创建已撤销");
    EXPECT_EQ(topology(), show);
    EXPECT_EQ(held(nic), before);
    EXPECT_EQ(files(), filesBefore);
    EXPECT_TRUE(uplinkRecords().empty());
    EXPECT_TRUE(records(kDpid).empty());

    startAgent(bed.env("VANTREL_CONFIG"));
    r = call("POST", "/node/addovsbr", addBody(nic, br, kDpid, "127.66.0.2/24"));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    EXPECT_EQ(records(kDpid).size(), 3u);
    r = call("DELETE", "/node/delovsbr", delBody(br, kDpid));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    EXPECT_EQ(topology(), show);
    EXPECT_EQ(held(nic), before);
    EXPECT_EQ(files(), filesBefore);
}

// A bridge made by an earlier agent carries no mark and has no record: its
// patch pair to Ovs-Br shows it is the agent's. It is deleted as before, its
// address goes back to the NIC, and the files the agent wrote for it go.
TEST_F(OvsBridge, ABridgeMadeBeforeBridgesWereMarkedIsStillDeleted) {
    const std::string dpid = std::to_string(kDpid);
    ASSERT_EQ(Sh("ovs-vsctl add-br " + br + " -- set bridge " + br + " datapath_type=netdev " +
                 "other-config:datapath-id=000000000000012d -- add-port " + br + " " + nic + " -- add-port " + br +
                 " " + br + "-to-Obr -- set Interface " + br + "-to-Obr type=patch options:peer=Obr-to-" + br +
                 " ofport_request=" + dpid + " -- add-port Ovs-Br Obr-to-" + br + " -- set Interface Obr-to-" + br +
                 " type=patch options:peer=" + br + "-to-Obr ofport_request=" + dpid + "; ip addr flush dev " + nic +
                 "; ip link set " + br + " up; ip addr add 127.66.0.2/24 dev " + br),
              0);
    for (int i = 0; i < 100 && Out("ovs-vsctl get bridge " + br + " datapath_id") != "\"000000000000012d\"\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(scripts + "/ifcfg-" + nic) << "DEVICE=" << nic
                                             << "\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nBOOTPROTO=none\n"
                                                "TYPE=OVSPort\nDEVICETYPE=ovs\nOVS_BRIDGE="
                                             << br << "\n";
    std::ofstream(scripts + "/ifcfg-" + br) << "DEVICE=" << br
                                            << "\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nDEVICETYPE=ovs\n"
                                               "TYPE=OVSBridge\nBOOTPROTO=static\nIPADDR=127.66.0.2\nPREFIX=24\n";
    std::ofstream(scripts + "/ifcfg-eth0") << "DEVICE=eth0\nBOOTPROTO=dhcp\n";

    auto r = call("DELETE", "/node/delovsbr", delBody(br, kDpid));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    EXPECT_NE(Sh("ovs-vsctl br-exists " + br), 0);
    EXPECT_EQ(Out("ovs-vsctl list-ports Ovs-Br").find("Obr-to-" + br), std::string::npos);
    EXPECT_NE(Out("ip -o -4 addr show dev " + nic).find("127.66.0.2/24"), std::string::npos);
    EXPECT_EQ(Out("ls " + scripts), "ifcfg-eth0\n");
}

// Requests aimed at what the agent did not make, or at a NIC the host or
// the platform depends on: each is refused (or finds nothing of the
// agent's) and leaves every bridge, NIC and file as it was.
TEST_F(OvsBridge, HostileRequestsLeaveTheHostIntact) {
    const std::string id = nic.substr(3);
    const std::string foreign = "vbz" + id, foreignPort = "vbzp" + id, other = "vbs" + id;
    const std::string platformNic = "vbh" + id, platformNs = "vbq" + id;
    cleanup = {"ovs-vsctl --if-exists del-br " + foreign, "ovs-vsctl --if-exists del-br " + other,
               "ovs-vsctl --if-exists del-port Ovs-Br Obr-to-" + other, "ip link del " + platformNic,
               "ip netns del " + platformNs};
    // A bridge the agent did not make, with a port, an entry and its file.
    ASSERT_EQ(Sh("ovs-vsctl add-br " + foreign + " -- set bridge " + foreign +
                 " datapath_type=netdev other-config:datapath-id=000000000000014d -- add-port " + foreign + " " +
                 foreignPort + " -- set Interface " + foreignPort + " type=internal"),
              0);
    for (int i = 0; i < 100 && Out("ovs-vsctl get bridge " + foreign + " datapath_id") != "\"000000000000014d\"\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Sh("ovs-ofctl add-flow " + foreign + " priority=7,actions=drop"), 0);
    std::ofstream(scripts + "/ifcfg-" + foreign) << "DEVICE=" << foreign << "\nTYPE=OVSBridge\n# made by hand\n";
    // The host's own NIC file, and a file for a bridge name that is taken.
    std::ofstream(scripts + "/ifcfg-eth0") << "DEVICE=eth0\nBOOTPROTO=dhcp\nONBOOT=yes\n";
    std::ofstream(scripts + "/ifcfg-" + br) << "DEVICE=" << br << "\n# someone else's\n";
    // The test's NIC carries a default route (of a table no rule uses).
    ASSERT_EQ(Sh("ip route add default dev " + nic + " table 4243"), 0);
    // The platform sits behind a NIC of its own: a namespace whose loopback
    // stays down, so that it reaches the agent's 127.0.0.1 over the veth
    // from 127.66.1.9, and the host routes 127.66.1.9 through that NIC.
    ASSERT_EQ(Sh("ip netns add " + platformNs + "; ip link add " + platformNic + " type veth peer name eth0 netns " +
                 platformNs + "; sysctl -qw net.ipv4.conf." + platformNic + ".route_localnet=1; ip addr add " +
                 "127.66.1.2/24 dev " + platformNic + "; ip link set " + platformNic + " up; ip netns exec " +
                 platformNs + " sysctl -qw net.ipv4.conf.eth0.route_localnet=1; ip -n " + platformNs +
                 " addr add 127.66.1.9/24 dev eth0; ip -n " + platformNs + " link set eth0 up; ip -n " + platformNs +
                 " route add 127.0.0.1/32 dev eth0"),
              0);

    // Binds the agent to `address` through its credential file and waits
    // until the running agent has taken it.
    const auto bindTo = [&](const std::string& address) {
        const std::string file = bed.env("CREDENTIAL_FILE");
        const std::string text = test::TempDir::read(file);
        std::ofstream(file) << std::regex_replace(text, std::regex("(^|\n)ip=[^\n]*"), "$1ip=" + address);
        const int want = address == "127.0.0.1" ? 200 : 403;
        for (int i = 0; i < 200; ++i) {
            if (test::Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", bed.env("API_KEY")}}).status ==
                want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    const auto fromPlatform = [&](const std::string& method, const std::string& path, const std::string& body) {
        EXPECT_TRUE(bindTo("127.66.1.9"));
        const std::string reply =
            Out("ip netns exec " + platformNs + " curl -s -m 60 -X " + method +
                " -H 'X-API-Key: " + bed.env("API_KEY") + "' -H 'Content-Type: application/json' --data '" + body +
                "' http://127.0.0.1:" + std::to_string(bed.port()) + "/api/v1" + path);
        EXPECT_TRUE(bindTo("127.0.0.1"));
        return reply;
    };
    const auto fromHere = [&](const std::string& method, const std::string& path, const std::string& body) {
        return call(method, path, body).body;
    };

    const std::string show = topology();
    const std::string filesBefore = files();
    const std::string nicHeld = held(nic), platformHeld = held(platformNic);
    const auto intact = [&] {
        EXPECT_EQ(topology(), show);
        EXPECT_EQ(files(), filesBefore);
        EXPECT_EQ(held(nic), nicHeld);
        EXPECT_EQ(held(platformNic), platformHeld);
        EXPECT_NE(Out("ovs-ofctl dump-flows " + foreign).find("priority=7 actions=drop"), std::string::npos);
        EXPECT_EQ(Out("ovs-vsctl br-get-external-id " + foreign), "");
        EXPECT_TRUE(uplinkRecords().empty());
    };

    struct Row {
        std::string what;
        std::function<std::string(const std::string&, const std::string&, const std::string&)> send;
        std::string method, path, body;
        std::string error;  // the reply's error text; empty: a success that changes nothing
    };
    const std::vector<Row> rows = {
        {"delete a bridge the agent did not make", fromHere, "DELETE", "/node/delovsbr", delBody(foreign, 333),
         "操作被拒绝：网桥 " + foreign + " 不是本代理创建的，不可删除"},
        {"delete the host's NIC file by naming the NIC as a bridge", fromHere, "DELETE", "/node/delovsbr",
         delBody("eth0", 4000), ""},
        {"take over a bridge the agent did not make", fromHere, "POST", "/node/addovsbr",
         addBody(platformNic, foreign, 4001, "127.66.1.2/24"),
         "操作被拒绝：网桥 " + foreign + " 已存在，其 DPID 为 333"},
        {"write over a bridge file that exists", fromHere, "POST", "/node/addovsbr",
         addBody(platformNic, br, kDpid, "127.66.1.2/24"),
         "操作被拒绝：网桥配置文件 " + scripts + "/ifcfg-" + br + " 已存在"},
        {"take the NIC that carries a default route", fromHere, "POST", "/node/addovsbr",
         addBody(nic, other, kDpid, "127.66.0.2/24"),
         "操作被拒绝：网卡 [" + nic + "] 承载默认路由 (default table 4243)，接管会切断宿主机的网络"},
        {"take the NIC that carries the route to the platform", fromPlatform, "POST", "/node/addovsbr",
         addBody(platformNic, other, kDpid, "127.66.1.2/24"),
         "操作被拒绝：网卡 [" + platformNic + "] 承载到平台地址 127.66.1.9 的路由，接管会切断平台与本机的连接"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto j = nlohmann::json::parse(row.send(row.method, row.path, row.body), nullptr, false);
        ASSERT_TRUE(j.is_object()) << agent->Log();
        if (row.error.empty()) {
            EXPECT_EQ(j, nlohmann::json::parse(R"({"code":200,"msg":"success","data":{}})"));
        } else {
            EXPECT_EQ(j["code"], 400);
            EXPECT_EQ(j["data"], row.error);
        }
        intact();
    }

    // The platform is back on 127.0.0.1: the same NIC is taken over and
    // given back.
    auto r = call("POST", "/node/addovsbr", addBody(platformNic, other, kDpid, "127.66.1.2/24"));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    r = call("DELETE", "/node/delovsbr", delBody(other, kDpid));
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent->Log();
    intact();
}

}  // namespace
}  // namespace vantrel
