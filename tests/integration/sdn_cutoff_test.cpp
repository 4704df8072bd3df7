// Cutting a guest off, restoring it, importing a moved guest's flows and
// deleting a guest while the controller is away, with real packets: the
// test bed's switch pair under its controller, a guest-like namespace on
// "Ovs-Br" (port named like a guest NIC, VLAN 233) standing for the NIC of
// guest kvm5, which is defined (not started) in the host's libvirt, and an
// "outside" namespace on "Flow-Out".

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/defined_guest.h"
#include "../support/shell.h"
#include "model/flow.h"
#include "utils/network/flow_builder.h"
#include "utils/network/flow_records.h"

namespace vantrel {
namespace {

using test::Out;
using test::Sh;

constexpr const char* kOk = R"({"code":200,"msg":"success","data":{}})";

class SdnCutoff : public ::testing::Test {
protected:
    // `nicPort`: the OpenFlow port number the guest's NIC is given on
    // "Ovs-Br" (0: whatever the switch picks).
    void start(int nicPort) {
        ASSERT_TRUE(bed.ok()) << "test bed did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed.env(k).c_str(), 1);
        const std::string id = std::to_string(::getpid());
        gns = "vcg" + id;
        ons = "vco" + id;
        outPort = "vcout" + id;
        const std::string request =
            nicPort ? " -- set Interface kvm5-2.0 ofport_request=" + std::to_string(nicPort) : std::string();
        ASSERT_EQ(Sh("ip netns add " + gns + "; ip netns add " + ons +
                     "; ip link add kvm5-2.0 type veth peer name eth0 netns " + gns + "; ip link add " + outPort +
                     " type veth peer name eth0 netns " + ons + "; ip -n " + gns +
                     " link set eth0 address 52:54:00:00:00:05" + "; ip -n " + gns +
                     " addr add 10.233.0.5/24 dev eth0" + "; ip -n " + ons + " addr add 10.233.0.1/24 dev eth0" +
                     "; for n in " + gns + " " + ons + "; do ip -n $n link set eth0 up; ip -n $n link set lo up;" +
                     " ip netns exec $n ethtool -K eth0 tx off; done" + "; ip link set kvm5-2.0 up; ip link set " +
                     outPort + " up" + "; ovs-vsctl add-port Ovs-Br kvm5-2.0 tag=233" + request +
                     " -- add-port Flow-Out " + outPort),
                  0);
        guest = std::make_unique<test::DefinedGuest>(bed.env("LIBVIRT_URI"), "kvm5",
                                                     std::vector<test::DefinedGuest::Nic>{{"kvm5-2.0", kMac}});
        ASSERT_TRUE(guest->ok()) << guest->error();
        agent = std::make_unique<test::AgentProcess>(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
    }
    void TearDown() override {
        agent.reset();
        guest.reset();
        if (gns.empty()) return;
        Sh("ovs-vsctl --if-exists del-port Ovs-Br kvm5-2.0 -- --if-exists del-port Flow-Out " + outPort);
        Sh("ip link del kvm5-2.0");
        Sh("ip link del " + outPort);
        Sh("ip netns del " + gns);
        Sh("ip netns del " + ons);
    }

    test::HttpResult post(const std::string& path, const std::string& body = "",
                          const std::string& source = "127.0.0.1") {
        return test::Http("POST", bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body, source);
    }
    bool ping() {
        Sh("ip -n " + gns + " neigh flush all; ip -n " + ons + " neigh flush all");
        return Sh("ip netns exec " + gns + " ping -c 2 -i 0.2 -W 1 10.233.0.1") == 0;
    }
    std::string flows(const std::string& bridge) { return Out("ovs-ofctl -O OpenFlow13 dump-flows " + bridge); }
    // Both switches' entries without counters and ages.
    std::string tables() {
        return Out(
            "ovs-ofctl -O OpenFlow13 --no-stats dump-flows Ovs-Br; ovs-ofctl -O OpenFlow13 --no-stats "
            "dump-flows Flow-Out");
    }
    // Polls until `ok` holds, up to a minute (a bound for a stuck agent).
    static bool eventually(const std::function<bool()>& ok) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return ok();
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Entries of one cookie in a bridge.
    int entries(const std::string& bridge, const std::string& cookieHex) {
        return count(flows(bridge), "cookie=" + cookieHex + ",");
    }
    // The agent's database, read directly (the query goes in on standard input).
    std::string sql(const std::string& query) {
        return Out("sqlite3 '" + bed.env("DATABASE_FILE") + "' <<'SQL'\n" + query + ";\nSQL\n");
    }

    static constexpr const char* kMac = "52:54:00:00:00:05";
    test::Testbed bed{"libvirt,ovs"};
    std::string gns, ons, outPort;
    std::unique_ptr<test::DefinedGuest> guest;
    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(SdnCutoff, CutOffStopsTrafficAndRestoreBringsItBack) {
    start(0);
    ASSERT_EQ(post("/network/flow/add",
                   R"({"NetName":"kvm5-2.0","MacAddr":"52:54:00:00:00:05","IpAddr":["10.233.0.5"],"DPID":2})")
                  .body,
              kOk)
        << agent->Log();
    ASSERT_TRUE(ping());
    ASSERT_EQ(entries("Ovs-Br", "0x83e012205"), 7);
    const std::string records = sql("SELECT id, match_json FROM flow_records WHERE kvm_id = 5 ORDER BY id");

    EXPECT_EQ(post("/network/DisConnetNetwork?kvm_name=kvm5").body, kOk) << agent->Log();
    EXPECT_FALSE(ping());
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 0) << flows("Ovs-Br");
    EXPECT_EQ(entries("Ovs-Br", "0x83e012200"), 1);
    EXPECT_EQ(entries("Flow-Out", "0x83e012200"), 3);
    EXPECT_EQ(sql("SELECT id, match_json FROM flow_records WHERE kvm_id = 5 ORDER BY id"), records);
    // Cutting off a guest that is cut off already finds nothing to delete.
    EXPECT_EQ(post("/network/DisConnetNetwork?kvm_name=kvm5").body, kOk);

    EXPECT_EQ(post("/network/ReConnectNetwork?kvm_name=kvm5").body, kOk) << agent->Log();
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 7);
    EXPECT_TRUE(ping()) << flows("Ovs-Br");

    // No guest number, or none given: refused, nothing touched.
    EXPECT_EQ(post("/network/DisConnetNetwork?kvm_name=web01").body,
              R"({"code":400,"msg":"error","data":"无法从名称 web01 中解析 KVM ID"})");
    EXPECT_EQ(post("/network/ReConnectNetwork?kvm_name=").body, R"({"code":400,"msg":"error","data":"参数不能为空"})");
    EXPECT_EQ(post("/network/DisConnetNetwork").body, R"({"code":400,"msg":"error","data":"参数不能为空"})");
    EXPECT_EQ(entries("Ovs-Br", "0x83e012200"), 1);
    EXPECT_EQ(entries("Flow-Out", "0x83e012200"), 3);
    EXPECT_TRUE(ping());

    // Controller down: the cut-off fails and says which switch kept its entries.
    ASSERT_EQ(std::system((std::string(VANTREL_SOURCE_DIR) + "/tests/support/companion_ctl.sh kill '" + bed.dir() +
                           "' controller")
                              .c_str()),
              0);
    auto r = nlohmann::json::parse(post("/network/DisConnetNetwork?kvm_name=kvm5").body);
    EXPECT_EQ(r["code"], 400) << r.dump();
    EXPECT_EQ(r["data"].get<std::string>().rfind("断网未完成，以下交换机上的流表未能清空: 交换机 2: ", 0), 0u) << r.dump();
    ASSERT_EQ(std::system((std::string(VANTREL_SOURCE_DIR) + "/tests/support/companion_ctl.sh start '" + bed.dir() +
                           "' controller")
                              .c_str()),
              0);
}

// The guest's records as a host where its NIC had port 7 keeps them.
nlohmann::json sentRecords() {
    const uint64_t cookie = *model::CookieForKvmId(5);
    nlohmann::json body = nlohmann::json::array();
    uint64_t id = 1;
    for (const auto& e : utils::BuildFlowEntries(2, cookie, 7, "52:54:00:00:00:05", "10.233.0.5")) {
        const bool returnPath = e.Match.count("arp_tpa") || e.Match.count("dl_dst");
        const auto r = utils::FlowRecordOf(e, returnPath ? "Obr-to-Fout" : "kvm5-2.0", 5);
        body.push_back({{"id", id++},
                        {"created_at", "2026-12-01T10:00:00+08:00"},
                        {"updated_at", "2026-12-01T10:00:00+08:00"},
                        {"DPID", r.DPID},
                        {"Cookie", r.Cookie},
                        {"TableID", r.TableID},
                        {"Priority", r.Priority},
                        {"NetName", r.NetName},
                        {"KvmId", r.KvmId},
                        {"MatchJSON", r.MatchJSON},
                        {"InstructionsJSON", r.InstructionsJSON}});
    }
    return body;
}

// One record of `body` replaced.
nlohmann::json with(nlohmann::json body, size_t i, const std::string& key, const nlohmann::json& value) {
    body[i][key] = value;
    return body;
}

TEST_F(SdnCutoff, ImportedFlowsFollowThisHostsPortNumbers) {
    start(33);
    ASSERT_EQ(Out("ovs-vsctl get Interface kvm5-2.0 ofport"), "33\n");
    const nlohmann::json good = sentRecords();

    // Hostile bodies: each is refused as a whole, naming the record at
    // fault, and neither switch nor database changes. Record 1 is the NIC's
    // ARP entry, 3 its source-MAC entry, 7 the return path to its MAC.
    const std::string before = tables();
    const std::string recordsBefore = sql("SELECT count(*) FROM flow_records");
    const uint64_t cookie5 = *model::CookieForKvmId(5);
    nlohmann::json dropAll = {{"id", 1},
                              {"created_at", "2026-12-01T10:00:00+08:00"},
                              {"updated_at", "2026-12-01T10:00:00+08:00"},
                              {"DPID", 1},
                              {"Cookie", cookie5},
                              {"TableID", 0},
                              {"Priority", 65535},
                              {"NetName", "Fout-to-Obr"},
                              {"KvmId", 5},
                              {"MatchJSON", "{}"},
                              {"InstructionsJSON", "[]"}};
    nlohmann::json foreign = dropAll;
    foreign["KvmId"] = 500;
    foreign["Cookie"] = *model::CookieForKvmId(500);
    nlohmann::json withDropAll = good;
    withDropAll.push_back(dropAll);
    withDropAll.back()["id"] = 8;
    struct Case {
        const char* what;
        nlohmann::json body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a guest not defined here, drop-all on the uplink", nlohmann::json::array({foreign}),
         "第 1 条流表记录的虚拟机 kvm500 未在本机定义"},
        {"drop-all on the uplink for this guest", withDropAll,
         "第 8 条流表记录 (id 8, NetName Fout-to-Obr, DPID 1, 表 0, 优先级 65535) 被拒绝: 不是本机为虚拟机网卡生成的"
         "流表形式 (表 0, 优先级 65535, 匹配字段 [], 动作 [])"},
        {"the NIC's entry on the other switch", with(good, 0, "DPID", 1),
         "第 1 条流表记录 (id 1, NetName kvm5-2.0, DPID 1, 表 0, 优先级 50) 被拒绝: 网卡 ARP 入口流表只能在交换机 2 "
         "上"},
        {"another guest's NIC", with(good, 0, "NetName", "kvm6-2.0"),
         "第 1 条流表记录 (id 1, NetName kvm6-2.0, DPID 2, 表 0, 优先级 50) 被拒绝: kvm6-2.0 不是虚拟机 kvm5 的网卡"},
        {"no in_port", with(good, 0, "MatchJSON", R"({"eth_type":2054})"),
         "第 1 条流表记录 (id 1, NetName kvm5-2.0, DPID 2, 表 0, 优先级 50) 被拒绝: 不是本机为虚拟机网卡生成的流表形式 "
         "(表 0, 优先级 50, 匹配字段 [eth_type], 动作 [GOTO_TABLE])"},
        {"OUTPUT to another port", with(good, 2, "InstructionsJSON", R"([{"type":"OUTPUT","port":1}])"),
         "第 3 条流表记录 (id 3, NetName kvm5-2.0, DPID 2, 表 25, 优先级 50) 被拒绝: "
         "不是本机为虚拟机网卡生成的流表形式 "
         "(表 25, 优先级 50, 匹配字段 [dl_src,in_port], 动作 [OUTPUT])"},
        {"return path to another MAC",
         with(good, 6, "MatchJSON", R"({"dl_dst":"52:54:00:00:00:99","eth_type":2048,"in_port":10})"),
         "第 7 条流表记录 (id 7, NetName Obr-to-Fout, DPID 2, 表 0, 优先级 50) 被拒绝: 回程目标 MAC 52:54:00:00:00:99 "
         "不是虚拟机 kvm5 经 Obr-to-Fout 上联的网卡的 MAC"},
    };
    for (const auto& c : cases) {
        auto r = nlohmann::json::parse(post("/network/flowrecive", c.body.dump()).body);
        EXPECT_EQ(r["code"], 400) << c.what << ": " << r.dump();
        EXPECT_EQ(r["data"], c.error) << c.what;
    }
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(sql("SELECT count(*) FROM flow_records"), recordsBefore);
    EXPECT_FALSE(ping());

    // A bad body changes nothing: one record names a NIC this host lacks,
    // another body mixes in a second guest.
    nlohmann::json unknownNic = good;
    unknownNic[6]["NetName"] = "kvm5-2.9";
    auto r = nlohmann::json::parse(post("/network/flowrecive", unknownNic.dump()).body);
    EXPECT_EQ(r["code"], 400) << r.dump();
    nlohmann::json twoGuests = good;
    twoGuests[3]["KvmId"] = 6;
    r = nlohmann::json::parse(post("/network/flowrecive", twoGuests.dump()).body);
    EXPECT_EQ(r["code"], 400) << r.dump();
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 0) << flows("Ovs-Br");
    EXPECT_EQ(sql("SELECT count(*) FROM flow_records WHERE kvm_id = 5"), "0\n");

    // The import comes from the peer, not the platform's bound address: the
    // key alone admits it. The sender's ids 1-4 are this host's base records.
    EXPECT_EQ(post("/network/flowrecive", good.dump(), "127.0.0.7").body, kOk) << agent->Log();
    const std::string br = flows("Ovs-Br");
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 7) << br;
    EXPECT_EQ(br.find("in_port=7"), std::string::npos) << br;
    EXPECT_EQ(count(br, "in_port=33"), 5) << br;
    EXPECT_NE(br.find("priority=110,arp,in_port=10,arp_tpa=10.233.0.5 actions=push_vlan:0x8100"), std::string::npos)
        << br;
    EXPECT_TRUE(ping()) << br;
    EXPECT_EQ(sql("SELECT count(*) FROM flow_records WHERE kvm_id = 5 AND match_json LIKE '%\"in_port\":33%'"), "5\n");
    EXPECT_EQ(sql("SELECT count(*) FROM flow_records WHERE kvm_id = 5 AND match_json LIKE '%\"in_port\":7%'"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM flow_records WHERE kvm_id = 0"), "4\n");

    // Sent again: nothing doubles.
    EXPECT_EQ(post("/network/flowrecive", good.dump()).body, kOk);
    EXPECT_EQ(sql("SELECT count(*) FROM flow_records WHERE kvm_id = 5"), "7\n");
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 7);

    // The stored records are what a restore installs: the corrected port.
    EXPECT_EQ(post("/network/DisConnetNetwork?kvm_name=kvm5").body, kOk);
    EXPECT_FALSE(ping());
    EXPECT_EQ(post("/network/ReConnectNetwork?kvm_name=kvm5").body, kOk);
    EXPECT_TRUE(ping()) << flows("Ovs-Br");
}

// The guest is deleted while the controller is away: its entries cannot go
// then, and its records are marked to withdraw; once the controller is
// back the entries go and never return.
TEST_F(SdnCutoff, ADeletedGuestsEntriesGoOnceTheControllerIsBack) {
    start(0);
    ASSERT_EQ(post("/network/flow/add",
                   R"({"NetName":"kvm5-2.0","MacAddr":"52:54:00:00:00:05","IpAddr":["10.233.0.5"],"DPID":2})")
                  .body,
              kOk)
        << agent->Log();
    ASSERT_TRUE(ping());
    const std::string ctl = std::string(VANTREL_SOURCE_DIR) + "/tests/support/companion_ctl.sh ";
    ASSERT_EQ(std::system((ctl + "kill '" + bed.dir() + "' controller").c_str()), 0);

    auto r = nlohmann::json::parse(test::Http("DELETE", bed.port(), "/api/v1/vm/BatchDelVm",
                                              {{"X-API-Key", bed.env("API_KEY")}}, R"({"dpid":[1,2],"vm_name":"kvm5"})")
                                       .body);
    ASSERT_EQ(r["code"], 200) << r.dump();
    const std::string taskPath = "/api/v1/TaskStatus/" + r["data"]["taskid"].get<std::string>();
    nlohmann::json task;
    ASSERT_TRUE(eventually([&] {
        task = nlohmann::json::parse(test::Http("GET", bed.port(), taskPath, {{"X-API-Key", bed.env("API_KEY")}}).body,
                                     nullptr, false);
        const std::string st =
            task.is_object() && task["data"].is_object() ? task["data"]["task"].value("status", "") : "";
        return st == "SUCCESS" || st == "FAILED";
    })) << task.dump();
    // The deletion's reply and task are as ever; the log says what is left.
    EXPECT_EQ(task["data"]["task"]["status"], "SUCCESS") << task.dump() << agent->Log();
    EXPECT_NE(agent->Log().find("⏳ 虚拟机 [kvm5] 在交换机 [2] 上还有 7 条流表待撤除"), std::string::npos)
        << agent->Log();
    EXPECT_NE(Sh("virsh -c '" + bed.env("LIBVIRT_URI") + "' dominfo kvm5"), 0) << "the guest is gone";
    // The switch still holds the entries; they are marked, not restorable.
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 7);
    EXPECT_EQ(sql("SELECT count(*) FROM flow_withdrawals w JOIN flow_records r ON r.id = w.record_id "
                  "WHERE r.kvm_id = 5"),
              "7\n");

    ASSERT_EQ(std::system((ctl + "start '" + bed.dir() + "' controller").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return entries("Ovs-Br", "0x83e012205") == 0; })) << flows("Ovs-Br") << agent->Log();
    EXPECT_TRUE(eventually([&] { return sql("SELECT count(*) FROM flow_records WHERE kvm_id = 5") == "0\n"; }));
    EXPECT_NE(agent->Log().find("🧹 交换机 2 上已撤除 7 条"), std::string::npos) << agent->Log();
    EXPECT_FALSE(ping());
    // Further passes (a reconnecting switch gets one at once) bring nothing back.
    ASSERT_EQ(std::system((ctl + "kill '" + bed.dir() + "' controller").c_str()), 0);
    ASSERT_EQ(std::system((ctl + "start '" + bed.dir() + "' controller").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(entries("Ovs-Br", "0x83e012205"), 0) << flows("Ovs-Br");
    EXPECT_EQ(entries("Ovs-Br", "0x83e012200"), 1);
    EXPECT_EQ(entries("Flow-Out", "0x83e012200"), 3);
    EXPECT_EQ(sql("SELECT count(*) FROM flow_withdrawals"), "0\n");
}

}  // namespace
}  // namespace vantrel
