// Meters and QoS entries with real packets: a guest-like namespace on
// "Ovs-Br" (port named like a guest NIC, VLAN 233) and an outside namespace
// on "Flow-Out", the guest's entries installed through the agent, and UDP
// sent at five times a meter's rate in each direction. What arrives shows
// whether the meter holds; the switch's own dumps and the records must
// agree with what the agent answered.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/shell.h"
#include "utils/db/database.h"
#include "utils/network/flow_records.h"
#include "utils/network/meter_records.h"

namespace vantrel {
namespace {

using test::Out;
using test::Sh;

constexpr double kRateKbps = 4000;    // the meters' rate
constexpr const char* kSend = "20M";  // five times it
constexpr const char* kMac = "52:54:00:00:00:0a";

class NetopsMeter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.ok()) << "test bed did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed.env(k).c_str(), 1);
        const std::string id = std::to_string(::getpid());
        gns = "vmg" + id;
        ons = "vmo" + id;
        outPort = "vmout" + id.substr(0, 8);
        ASSERT_EQ(Sh("ip netns add " + gns + "; ip netns add " + ons +
                     "; ip link add kvm5-2.0 type veth peer name eth0 netns " + gns + "; ip link add " + outPort +
                     " type veth peer name eth0 netns " + ons + "; ip -n " + gns + " link set eth0 address " + kMac +
                     "; ip -n " + gns + " addr add 10.233.0.5/24 dev eth0; ip -n " + ons +
                     " addr add 10.233.0.1/24 dev eth0; for n in " + gns + " " + ons +
                     "; do ip -n $n link set eth0 up; ip -n $n link set lo up;"
                     " ip netns exec $n ethtool -K eth0 tx off; done; ip link set kvm5-2.0 up; ip link set " +
                     outPort + " up; ovs-vsctl add-port Ovs-Br kvm5-2.0 tag=233 -- add-port Flow-Out " + outPort),
                  0);
        agent = std::make_unique<test::AgentProcess>(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
        ASSERT_EQ(call("POST", "/network/flow/add",
                       R"({"NetName":"kvm5-2.0","MacAddr":"52:54:00:00:00:0a","IpAddr":["10.233.0.5"],"DPID":2})"),
                  kOk)
            << agent->Log();
    }
    void TearDown() override {
        agent.reset();
        Sh("ovs-vsctl --if-exists del-port Ovs-Br kvm5-2.0 -- --if-exists del-port Flow-Out " + outPort);
        Sh("ovs-ofctl -O OpenFlow13 del-meters Ovs-Br");
        Sh("ip link del kvm5-2.0");
        Sh("ip link del " + outPort);
        Sh("ip netns del " + gns);
        Sh("ip netns del " + ons);
    }

    std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
        return test::Http(method, bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body).body;
    }
    // Kbit/s that arrive of UDP sent at kSend for 4 s from `from` to the
    // address `to` in `recv` (the receiving iperf3 server reports it).
    double measure(const std::string& from, const std::string& recv, const std::string& to) {
        const std::string json = Out("ip netns exec " + recv + " timeout 30 iperf3 -s -1 -J -p 5299 > /tmp/" + recv +
                                     ".json 2>/dev/null & sleep 0.7; ip netns exec " + from + " timeout 25 iperf3 -c " +
                                     to + " -p 5299 -u -b " + kSend + " -l 1200 -t 4 >/dev/null 2>&1; wait; cat /tmp/" +
                                     recv + ".json; rm -f /tmp/" + recv + ".json");
        const auto j = nlohmann::json::parse(json, nullptr, false);
        // A UDP server's own count is "sum_received" ("sum" holds zero bytes).
        if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) return -1;
        return j["end"]["sum_received"].value("bits_per_second", -1.0) / 1000;
    }
    double upload() { return measure(gns, ons, "10.233.0.1"); }
    double download() { return measure(ons, gns, "10.233.0.5"); }
    std::string meters() { return Out("ovs-ofctl -O OpenFlow13 dump-meters Ovs-Br"); }
    std::string qosFlows() { return Out("ovs-ofctl -O OpenFlow13 dump-flows Ovs-Br table=60 | grep meter"); }
    std::vector<model::FlowRecord> qosRecords() {
        auto db = db::Database::Open(bed.dir() + "/db/vantrel-network.db");
        EXPECT_TRUE(db);
        if (!db) return {};
        auto r = utils::GetFlowRecordsByTable(*db, 2, 60);
        std::vector<model::FlowRecord> out;
        if (r)
            for (auto& rec : *r)
                if (rec.Priority == 200) out.push_back(rec);
        return out;
    }

    static constexpr const char* kOk = R"({"code":200,"msg":"success","data":{}})";
    test::Testbed bed{"ovs"};
    std::string gns, ons, outPort;
    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(NetopsMeter, MetersHoldPerDirectionAndFollowChanges) {
    ASSERT_EQ(call("POST", "/network/meter", R"({"dpid":2,"meter_id":5,"rate":4000,"burst_size":400})"), kOk)
        << agent->Log();
    ASSERT_EQ(call("POST", "/network/meter", R"({"dpid":2,"meter_id":6,"rate":4000,"burst_size":400})"), kOk);
    EXPECT_NE(meters().find("meter=5 kbps burst bands=\ntype=drop rate=4000 burst_size=400"), std::string::npos)
        << meters();
    const auto list = nlohmann::json::parse(call("GET", "/network/meter"));
    ASSERT_EQ(list["data"]["info"].size(), 2u) << list;
    EXPECT_EQ(list["data"]["info"][0]["meter_id"], 6);

    // Upload metered, download not yet.
    ASSERT_EQ(
        call("POST", "/network/qosflow/add",
             R"({"dpid":2,"meter_id":5,"direction":"upload","net_name":"kvm5-2.0","mac_addr":"52:54:00:00:00:0a"})"),
        kOk)
        << agent->Log();
    double up = upload(), down = download();
    EXPECT_GT(up, 0);
    EXPECT_LT(up, 1.3 * kRateKbps);
    EXPECT_GT(down, 3 * kRateKbps);

    // Download metered by the other meter (MAC given in upper case).
    ASSERT_EQ(
        call("POST", "/network/qosflow/add",
             R"({"dpid":2,"meter_id":6,"direction":"download","net_name":"kvm5-2.0","mac_addr":"52:54:00:00:00:0A"})"),
        kOk);
    down = download();
    EXPECT_GT(down, 0);
    EXPECT_LT(down, 1.3 * kRateKbps);
    // Switch and records agree: two QoS entries, two records.
    const std::string flows = qosFlows();
    EXPECT_NE(flows.find("priority=200,in_port="), std::string::npos) << flows;
    EXPECT_NE(flows.find("actions=meter:5,NORMAL"), std::string::npos) << flows;
    EXPECT_NE(flows.find("priority=200,dl_dst=52:54:00:00:00:0a actions=meter:6,NORMAL"), std::string::npos) << flows;
    EXPECT_EQ(qosRecords().size(), 2u);

    // A duplicate add is refused and leaves the live meter working.
    const std::string before = meters();
    EXPECT_EQ(
        call("POST", "/network/meter", R"({"dpid":2,"meter_id":5,"rate":90000,"burst_size":400})"),
        R"x({"code":400,"msg":"error","data":"数据库插入 Meter 失败 (可能 MeterID 已存在): MeterID=5 已有记录 (DPID=2)"})x");
    EXPECT_EQ(meters(), before);
    up = upload();
    EXPECT_GT(up, 0);
    EXPECT_LT(up, 1.3 * kRateKbps);

    // An update changes the enforced rate.
    ASSERT_EQ(call("PUT", "/network/meter", R"({"dpid":2,"meter_id":5,"rate":8000,"burst_size":800})"), kOk);
    EXPECT_NE(meters().find("meter=5 kbps burst bands=\ntype=drop rate=8000 burst_size=800"), std::string::npos);
    up = upload();
    EXPECT_GT(up, 1.3 * kRateKbps);
    EXPECT_LT(up, 1.3 * 8000);

    // Deleting the QoS entry (MAC in upper case again) lifts the limit.
    ASSERT_EQ(call("DELETE", "/network/qosflow/del",
                   R"({"dpid":2,"net_name":"kvm5-2.0","mac_addr":"52:54:00:00:00:0A","direction":"upload"})"),
              kOk);
    EXPECT_GT(upload(), 3 * kRateKbps);

    // Deleting a meter: the switch drops the entry using it, and its record
    // goes too.
    ASSERT_EQ(call("DELETE", "/network/meter", R"({"meter_id":6})"), kOk);
    EXPECT_EQ(qosFlows(), "");
    EXPECT_TRUE(qosRecords().empty());
    EXPECT_GT(download(), 3 * kRateKbps);
    EXPECT_EQ(meters().find("meter=6"), std::string::npos);
}

TEST_F(NetopsMeter, RouteRefusals) {
    struct Case {
        std::string method, path, body, data;
    };
    const Case cases[] = {
        {"POST", "/network/meter", R"({"dpid":2,"meter_id":7,"rate":0,"burst_size":10})", ""},
        {"POST", "/network/meter", R"({"dpid":2,"meter_id":4294967295,"rate":10,"burst_size":10})",
         "Meter ID 无效 (允许 1 到 4294901760): 4294967295"},
        {"PUT", "/network/meter", R"({"dpid":2,"meter_id":7,"rate":10,"burst_size":10})",
         "未找到 MeterID=7 的记录，更新失败"},
        {"DELETE", "/network/meter", R"({"meter_id":7})",
         "删除失败，无法获取 Meter 信息: 数据库中未找到 MeterID=7 的记录"},
        {"POST", "/network/qosflow/add",
         R"({"dpid":2,"meter_id":7,"direction":"both","net_name":"kvm5-2.0","mac_addr":"52:54:00:00:00:0a"})",
         "Direction必须为upload或者download"},
        {"POST", "/network/qosflow/add",
         R"({"dpid":2,"meter_id":7,"direction":"upload","net_name":"kvm5-2.0","mac_addr":"52:54:00:00:00:0a"})",
         "MeterID=7 在交换机(DPID:2)上没有记录"},
        {"DELETE", "/network/qosflow/del",
         R"({"dpid":2,"net_name":"kvm5-2.0","mac_addr":"52:54:00:00:00:0a","direction":"download"})",
         R"(数据库中未找到对应的 QoS 流表记录 (Match: {"dl_dst":"52:54:00:00:00:0a"}): record not found)"},
    };
    for (const auto& c : cases) {
        const auto j = nlohmann::json::parse(call(c.method, c.path, c.body), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        EXPECT_EQ(j["code"], 400) << c.body;
        if (!c.data.empty()) {
            EXPECT_EQ(j["data"], c.data) << c.body;
        }
    }
    EXPECT_EQ(meters().find("meter="), std::string::npos);
}

}  // namespace
}  // namespace vantrel
