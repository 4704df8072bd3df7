// Host uplink bridges on the test bed's switches: a veth pair stands in for
// the host NIC (its far end in a namespace of the test), the ifcfg files go
// to a temporary directory and ifup is a recorder. A guest-like namespace on
// "Ovs-Br" whose NIC selects the new bridge's DPID reaches the far end.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/shell.h"
#include "../support/temp_dir.h"
#include "utils/db/database.h"
#include "utils/network/flow_records.h"

namespace vantrel {
namespace {

using test::Out;
using test::Sh;

constexpr uint64_t kDpid = 301;    // 0x12d
constexpr uint64_t kTapPort = 77;  // the guest-like tap's OpenFlow port on Ovs-Br: no bridge's DPID

class OvsBridge : public ::testing::Test {
protected:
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
        scripts = tmp.file("network-scripts");
        ifupLog = tmp.file("ifup.log");
        ASSERT_EQ(Sh("mkdir -p " + scripts), 0);
        // ifup: records its argument.
        const std::string ifup = tmp.file("ifup");
        std::ofstream(ifup) << "#!/bin/sh\necho \"$1\" >> " << ifupLog << "\n";
        ASSERT_EQ(::chmod(ifup.c_str(), 0755), 0);
        std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app)
            << "\n[net]\nscripts_dir = \"" << scripts << "\"\nifup = \"" << ifup << "\"\n";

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
        agent = std::make_unique<test::AgentProcess>(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
    }
    void TearDown() override {
        agent.reset();
        Sh("ovs-vsctl --if-exists del-br " + br + " -- --if-exists del-port Ovs-Br Obr-to-" + br +
           " -- --if-exists del-port Ovs-Br " + guestPort);
        Sh("ip link del " + nic);
        Sh("ip link del " + guestPort);
        Sh("ip netns del " + farNs);
        Sh("ip netns del " + guestNs);
    }

    test::HttpResult call(const std::string& method, const std::string& path, const std::string& body) {
        return test::Http(method, bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body);
    }
    std::string addBody(const std::string& nicName, const std::string& bridge, uint64_t dpid, const std::string& ip) {
        nlohmann::json j = {{"nic_name", nicName}, {"bridge_name", bridge}, {"dpid", dpid}};
        if (!ip.empty()) j["ip_address"] = ip;
        return j.dump();
    }
    // The switches' layout; whether a controller connection is up at this
    // moment is no part of it.
    std::string topology() { return Out("ovs-vsctl show | grep -v is_connected"); }
    std::string files() {
        return Out("ls -la --time-style=+ " + scripts + " | tail -n +2; cat " + scripts + "/* 2>/dev/null");
    }
    std::vector<model::FlowRecord> records(uint64_t dpid) {
        auto db = db::Database::Open(bed.dir() + "/db/vantrel-network.db");
        EXPECT_TRUE(db);
        if (!db) return {};
        auto r = utils::GetFlowRecordsByDpid(*db, dpid);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<model::FlowRecord>{};
    }
    bool guestPings() { return Sh("ip netns exec " + guestNs + " ping -c 2 -i 0.2 -W 1 10.77.0.1") == 0; }

    test::Testbed bed{"ovs"};
    test::TempDir tmp;
    std::string nic, br, farNs, guestNs, guestPort, scripts, ifupLog;
    std::unique_ptr<test::AgentProcess> agent;
};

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
    EXPECT_TRUE(std::ifstream(scripts + "/ifcfg-" + nic).good());
    EXPECT_TRUE(records(kDpid).empty());
    EXPECT_EQ(records(2).size(), guestRecords);
    EXPECT_EQ(records(1).size(), 3u);

    // Deleting it again: nothing left to remove, still a success.
    r = call("DELETE", "/node/delovsbr", R"({"bridge_name":")" + br + R"(","dpid":301})");
    EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})");
}

}  // namespace
}  // namespace vantrel
