// Base pipelines and per-guest flows of the network service: what is posted
// to a stand-in controller and what is recorded in a real database file.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fake_controller.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "model/flow.h"
#include "service/network_service.h"
#include "utils/db/init.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/connection.h"
#include "utils/network/flow_records.h"
#include "utils/seed/cloud_init.h"

namespace vantrel {
namespace {

// Runs a real NetworkService against an HTTP controller double and checks both ends of a flow
// installation: the JSON bodies that were posted and the rows left in the database. SetUp opens
// the database, builds the service around the controller's URL and publishes the port lists of
// DPID 2 and 3, which supply the port numbers the tests expect. A test then calls the service and
// compares ctl.Posts() with records() or with a lookup by guest number. Bodies and matches are
// compared as text, so key order counts. ctl.Clear() restarts the count of posts while the
// database keeps its rows.
class NetworkFlowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::InitDB(dir.file("net.db"));
        ASSERT_TRUE(db) << db.error().text();
        database = *db;
        svc = std::make_unique<service::NetworkService>(
            database, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5)), hypervisor, seeds);
        // These numbers come back in the expected matches: 10 and 3 are patch ports, and 7, 8 and
        // 9 belong to guest NICs. kvm5-2.2, kvm5-2.9 and kvm5-4.0 are absent, which the failure
        // tests rely on. The bridge's own port has the string LOCAL where the others have an
        // integer.
        ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"Obr-to-Fout","port_no":10},)"
                        R"({"name":"kvm5-2.0","port_no":7},{"name":"kvm5-2.1","port_no":8},)"
                        R"({"name":"kvm5-3.0","port_no":9},{"name":"Obr-to-Up3","port_no":3}])");
        ctl.SetPorts(3, R"([{"name":"Up3","port_no":"LOCAL"},{"name":"Up3-to-Obr","port_no":3}])");
    }

    std::vector<model::FlowRecord> records() {
        std::vector<model::FlowRecord> out;
        // DPID 7 is listed because one test passes 7 to InitBasePipelineForDpid2, and a row filed
        // under 7 would raise the count. Rows come out grouped in this DPID order, which the
        // checks by index need.
        for (uint64_t dpid : {1, 2, 3, 7}) {
            auto r = utils::GetFlowRecordsByDpid(*database, dpid);
            // EXPECT rather than ASSERT, which needs a function returning void. A failed lookup
            // fails the test and adds no rows.
            EXPECT_TRUE(r);
            if (r) out.insert(out.end(), r->begin(), r->end());
        }
        return out;
    }

    test::LogCapture log;
    test::TempDir dir;
    // The flows never reach the hypervisor or a guest's seed.
    libvirt::Hypervisor hypervisor{{"test:///default", ""}};
    // Members are initialised from top to bottom: layout needs dir, and seeds needs layout.
    const guest::GuestLayout layout{dir.file("guests")};
    const seed::SeedBuilder seeds{layout};
    test::FakeController ctl;
    std::shared_ptr<db::Database> database;
    // Declared last and so destroyed first, while the controller, seeds and hypervisor it was
    // built with still exist. dir goes after the database handle for the same reason.
    std::unique_ptr<service::NetworkService> svc;
};

TEST_F(NetworkFlowsTest, BasePipelinesAreRecordedOnceAndPushedEveryTime) {
    // A round posts three entries for DPID 1 and one for DPID 2, so two rounds make 8 posts. The
    // rows stay at 4, because an entry that is already recorded is pushed again but not stored
    // again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(svc->InitBasePipelineForDpid1());
        // The 7 shows up in the log line checked at the end, while the posted body and the row
        // both say DPID 2.
        ASSERT_TRUE(svc->InitBasePipelineForDpid2(7));
    }
    auto posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 8u);
    EXPECT_EQ(posts[0].body,
              R"({"dpid":1,"cookie":35400000000,"table_id":0,"priority":100,"match":{"dl_vlan":233,"in_port":10},)"
              R"("actions":[{"type":"POP_VLAN"},{"type":"OUTPUT","port":"NORMAL"}]})");
    // There is no actions key, and an OpenFlow entry without actions drops the packet. Port 10
    // traffic tagged with VLAN 233 is taken by priority 100 first, so this entry catches the rest
    // from that port, and priority 10 forwards what came in elsewhere. The row stores the absent
    // list as [].
    EXPECT_EQ(posts[1].body, R"({"dpid":1,"cookie":35400000000,"table_id":0,"priority":50,"match":{"in_port":10}})");
    EXPECT_EQ(
        posts[2].body,
        R"({"dpid":1,"cookie":35400000000,"table_id":0,"priority":10,"match":{},"actions":[{"type":"OUTPUT","port":"NORMAL"}]})");
    EXPECT_EQ(
        posts[3].body,
        R"({"dpid":2,"cookie":35400000000,"table_id":60,"priority":10,"match":{},"actions":[{"type":"OUTPUT","port":"NORMAL"}]})");
    // Index 7 is the last post of the second round (4 + 3), the same entry as index 3 in the
    // first.
    EXPECT_EQ(posts[7].body, posts[3].body);

    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    struct Want {
        uint64_t dpid;
        std::string net;
        int table, prio;
        std::string match, instr;
    };
    std::vector<Want> want = {
        {1, "Fout-to-Obr", 0, 100, R"({"dl_vlan":233,"in_port":10})",
         R"([{"type":"POP_VLAN"},{"type":"OUTPUT","port":"NORMAL"}])"},
        {1, "Fout-to-Obr", 0, 50, R"({"in_port":10})", "[]"},
        {1, "system-default-dpid1", 0, 10, "{}", R"([{"type":"OUTPUT","port":"NORMAL"}])"},
        {2, "system-default-dpid2", 60, 10, "{}", R"([{"type":"OUTPUT","port":"NORMAL"}])"},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(recs[i].DPID, want[i].dpid);
        // Base entries carry the bare cookie base, 35400000000, and guest number 0. A guest's
        // cookie is the base plus its number, 35400000005 for guest 5, which lets a delete by
        // cookie tell them apart.
        EXPECT_EQ(recs[i].Cookie, model::kCookieBase);
        EXPECT_EQ(recs[i].NetName, want[i].net);
        EXPECT_EQ(recs[i].TableID, want[i].table);
        EXPECT_EQ(recs[i].Priority, want[i].prio);
        EXPECT_EQ(recs[i].KvmId, 0u);
        EXPECT_EQ(recs[i].MatchJSON, want[i].match);
        EXPECT_EQ(recs[i].InstructionsJSON, want[i].instr);
    }
    EXPECT_TRUE(log.contains("==> 成功初始化交换机 7 基础流水线: [system-default-dpid2] (Table 60)"));
    EXPECT_TRUE(log.contains("    -> [成功] 流表已实时推送至底层交换机 Flow-Out"));
}

TEST_F(NetworkFlowsTest, BasePipelinesSucceedWithTheControllerDown) {
    // For base pipelines a 500 reply becomes a hint in the log, and the calls still succeed with
    // their 3 + 1 rows saved. AddVmNetworkFlows differs: it returns the controller's error and
    // saves no row for the refused entry.
    ctl.SetPostReply(500, "switch gone");
    ASSERT_TRUE(svc->InitBasePipelineForDpid1());
    ASSERT_TRUE(svc->InitBasePipelineForDpid2(2));
    EXPECT_EQ(records().size(), 4u);
    EXPECT_TRUE(
        log.contains("    -> [提示] 实时推送失败 (等待 Python 脚本自愈): ryu 返回错误码: 500, 详情: switch gone"));
}

TEST_F(NetworkFlowsTest, UplinkBridgeEntriesMatchItsPatchPortNumber) {
    // The expected in_port 3 is the number of Up3-to-Obr in the port list of DPID 3.
    ASSERT_TRUE(svc->InitOvsBridgeFlows(3, "Up3"));
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].NetName, "Up3-to-Obr");
    EXPECT_EQ(recs[0].MatchJSON, R"({"dl_vlan":233,"in_port":3})");
    EXPECT_EQ(recs[1].MatchJSON, R"({"in_port":3})");
    EXPECT_EQ(recs[2].NetName, "system-default");
    for (const auto& r : recs) EXPECT_EQ(r.DPID, 3u);
}

TEST_F(NetworkFlowsTest, TwoAddressesGiveFourteenPushesAndTenRecords) {
    // Seven posts go out per address, 2 x 7 = 14. Four of the seven depend on the NIC alone and
    // are repeated unchanged for the second address, three differ by address, so the rows come to
    // 4 + 2 x 3 = 10.
    ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5", "10.0.0.6"}, 2));
    EXPECT_EQ(ctl.Posts().size(), 14u);
    auto recs = utils::GetFlowRecordsByVmName(*database, 5);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 10u);
    int patch = 0;
    for (const auto& r : *recs) {
        EXPECT_EQ(r.Cookie, 35400000005u);
        EXPECT_EQ(r.DPID, 2u);
        // Entries for traffic heading to the guest match its address (arp_tpa) or its MAC (dl_dst)
        // and are filed under the patch port's name. The rest are filed under the NIC's name.
        const bool returnPath =
            r.MatchJSON.find("arp_tpa") != std::string::npos || r.MatchJSON.find("dl_dst") != std::string::npos;
        EXPECT_EQ(r.NetName, returnPath ? "Obr-to-Fout" : "kvm5-2.0") << r.MatchJSON;
        patch += returnPath;
    }
    EXPECT_EQ(patch, 3);  // two ARP entries (one per address) and one IPv4 entry
    // Installing again adds no records.
    ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5", "10.0.0.6"}, 2));
    EXPECT_EQ(utils::GetFlowRecordsByVmName(*database, 5)->size(), 10u);
}

TEST_F(NetworkFlowsTest, OtherUplinkUsesItsBridgeNameAndPort) {
    // The last argument names the uplink switch, here 3, while the NIC itself is port 9 of DPID 2.
    // One address gives 4 + 3 = 7 rows.
    ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-3.0", "52:54:00:00:00:05", {"10.1.0.5"}, 3));
    auto recs = utils::GetFlowRecordsByVmName(*database, 5);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 7u);
    // Index 3 is the ARP entry towards the guest. It has to match port 3, the number of Obr-to-Up3
    // on DPID 2, and not Obr-to-Fout's 10.
    EXPECT_EQ((*recs)[3].NetName, "Obr-to-Up3");
    EXPECT_EQ((*recs)[3].MatchJSON, R"({"arp_tpa":"10.1.0.5","eth_type":2054,"in_port":3})");
    EXPECT_EQ((*recs)[0].MatchJSON, R"({"eth_type":2054,"in_port":9})");
}

TEST_F(NetworkFlowsTest, BadInputIsRefusedBeforeAnythingIsSent) {
    struct Case {
        std::string nic, mac;
        std::vector<std::string> ips;
        uint64_t dpid;
        std::string error;
    };
    // The message shows which check fired. A prefix length is refused here, although
    // SetupVmNetworkFlows accepts one and strips it first. The last row gives just the start of
    // its message and leaves the lookup's own text open.
    for (const auto& c : std::vector<Case>{
             {"web01", "52:54:00:00:00:05", {"10.0.0.5"}, 2, "无法从名称 web01 中解析 KVM ID"},
             {"kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5/24"}, 2, "IP 地址格式无效: 10.0.0.5/24"},
             {"kvm5-2.0", "not-a-mac", {"10.0.0.5"}, 2, "MAC 地址格式无效: not-a-mac"},
             {"kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5"}, 1ull << 40, "上联交换机 DPID 无效: 1099511627776"},
             {"kvm5-2.9",
              "52:54:00:00:00:05",
              {"10.0.0.5"},
              2,
              "获取 in_port 失败: 在交换机(DPID:2)中未找到名为 kvm5-2.9 的端口"},
             {"kvm5-4.0", "52:54:00:00:00:05", {"10.0.0.5"}, 4, "获取 in_port 失败: "},
         }) {
        auto st = svc->AddVmNetworkFlows(c.nic, c.mac, c.ips, c.dpid);
        ASSERT_FALSE(st) << c.nic;
        // With start position 0, rfind can match at index 0 alone, so this tests for a prefix.
        EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << st.error().text();
    }
    // Posts are checked and not requests, because a missing port is found out by a GET.
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_TRUE(records().empty());
}

TEST_F(NetworkFlowsTest, ControllerRefusalStopsAndKeepsWhatWasDone) {
    ctl.SetPostReply(400, "bad entry");
    auto st = svc->AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5"}, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "ryu 返回错误码: 400, 详情: bad entry");
    // A single address needs seven posts, so a count of one means the first refusal ended the
    // installation.
    EXPECT_EQ(ctl.Posts().size(), 1u);
    EXPECT_TRUE(records().empty());
}

TEST_F(NetworkFlowsTest, SetupOrdersNicsByKeyAndDropsPrefixLengths) {
    model::NetworkConfig cfg;
    // eth1 is inserted first, but interfaces are handled in key order: eth0 becomes kvm5-2.0 on
    // port 7, and eth1 becomes kvm5-2.1 on port 8.
    cfg.Interfaces["eth1"] = {.Mac = "52:54:00:00:01:01",
                              .Bridge = "",
                              .Dpid = 2,
                              .IpList = {{.IPs = {"10.0.1.5/24"}, .Gateway = ""}},
                              .Vlan = 0};
    cfg.Interfaces["eth0"] = {.Mac = "52:54:00:00:00:01",
                              .Bridge = "",
                              .Dpid = 2,
                              .IpList = {{.IPs = {"10.0.0.5/24", "10.0.0.6"}, .Gateway = ""}},
                              .Vlan = 0};
    ASSERT_TRUE(svc->SetupVmNetworkFlows("kvm5", cfg));
    auto posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 21u);
    // Three addresses at seven posts each give the 21. The arp_spa entry is second in its group,
    // so it sits at 0 + 1, 7 + 1 and 14 + 1.
    EXPECT_NE(posts[1].body.find(R"("arp_spa":"10.0.0.5","eth_type":2054,"in_port":7)"), std::string::npos);
    EXPECT_NE(posts[8].body.find(R"("arp_spa":"10.0.0.6")"), std::string::npos);
    EXPECT_NE(posts[15].body.find(R"("arp_spa":"10.0.1.5","eth_type":2054,"in_port":8)"), std::string::npos);

    // eth2 becomes kvm5-2.2, which has no port in the fixture. The lookup error comes back with
    // the NIC's name in front, so the caller learns which interface failed.
    cfg.Interfaces["eth2"] = {.Mac = "52:54:00:00:02:01",
                              .Bridge = "",
                              .Dpid = 2,
                              .IpList = {{.IPs = {"10.0.2.5"}, .Gateway = ""}},
                              .Vlan = 0};
    auto st = svc->SetupVmNetworkFlows("kvm5", cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "为网卡 kvm5-2.2 下发流表失败: 获取 in_port 失败: 在交换机(DPID:2)中未找到名为 kvm5-2.2 的端口");
}

TEST_F(NetworkFlowsTest, PortsAreLookedUpOncePerInstallation) {
    model::NetworkConfig cfg;
    cfg.Interfaces["eth0"] = {.Mac = "52:54:00:00:00:01",
                              .Bridge = "",
                              .Dpid = 2,
                              .IpList = {{.IPs = {"10.0.0.5/24"}, .Gateway = ""}},
                              .Vlan = 0};
    cfg.Interfaces["eth1"] = {.Mac = "52:54:00:00:01:01",
                              .Bridge = "",
                              .Dpid = 2,
                              .IpList = {{.IPs = {"10.0.1.5/24"}, .Gateway = ""}},
                              .Vlan = 0};
    ASSERT_TRUE(svc->SetupVmNetworkFlows("kvm5", cfg));
    ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-3.0", "52:54:00:00:00:05", {"10.1.0.5", "10.1.0.6"}, 3));
    // Both NICs of the setup call use uplink 2, so that call reads the port list once. The second
    // call reads DPID 2 again for the NIC and then DPID 3 for the uplink: nothing is carried over
    // between calls, and a second address adds no lookup.
    std::vector<std::string> gets;
    for (const auto& r : ctl.Requests())
        if (r.method == "GET") gets.push_back(r.path);
    EXPECT_EQ(gets, (std::vector<std::string>{"/stats/portdesc/2", "/stats/portdesc/2", "/stats/portdesc/3"}));
}

// Posting a NIC's entries several at a time installs and records exactly
// what posting them one by one does.
TEST_F(NetworkFlowsTest, PostWindowChangesNothingInstalledOrRecorded) {
    // A new database per run keeps the first run's rows from hiding what the second one writes,
    // and Clear() leaves just this run's posts. Posts sent side by side may arrive in another
    // order, so a multiset holds them: it ignores order but keeps the repeated bodies.
    auto installed = [&](size_t window) {
        test::TempDir d;
        auto db = db::InitDB(d.file("w.db"));
        EXPECT_TRUE(db);
        service::NetworkService s(*db, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5), window),
                                  hypervisor, seeds);
        ctl.Clear();
        EXPECT_TRUE(
            s.AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}, 2));
        std::multiset<std::string> posted;
        for (const auto& p : ctl.Posts()) posted.insert(p.body);
        std::set<std::string> recorded;
        const auto records = utils::GetFlowRecordsByVmName(**db, 5);
        EXPECT_TRUE(records);
        // Leaves before a failed lookup is dereferenced. Both returns need the same pair type,
        // because the lambda's return type is deduced.
        if (!records) return std::make_pair(posted, recorded);
        for (const auto& r : *records)
            recorded.insert(r.NetName + " " + std::to_string(r.TableID) + " " + std::to_string(r.Priority) + " " +
                            r.MatchJSON + " " + r.InstructionsJSON);
        return std::make_pair(posted, recorded);
    };
    const auto one = installed(1);
    const auto eight = installed(8);
    // Four addresses give 4 x 7 = 28 posts and 4 + 4 x 3 = 16 rows. Fixed counts for one run keep
    // two equally empty results from passing as a match.
    EXPECT_EQ(one.first.size(), 28u);
    EXPECT_EQ(one.second.size(), 16u);
    EXPECT_EQ(eight.first, one.first);
    EXPECT_EQ(eight.second, one.second);
}

TEST_F(NetworkFlowsTest, DeleteRemovesTheGuestsEntriesOnOneSwitchOnly) {
    ASSERT_TRUE(svc->InitBasePipelineForDpid2(2));
    ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5"}, 2));
    // Guest 6 is written straight to the database without a post. It gives the delete a neighbour
    // on the same switch that must survive.
    model::FlowEntry other;
    other.DPID = 2;
    other.Cookie = 35400000006;
    ASSERT_TRUE(utils::SaveFlowToDb(*database, "x", 6, other));
    ctl.Clear();
    ASSERT_TRUE(svc->DeleteVmNetworkFlows(2, 5));
    auto posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/stats/flowentry/delete");
    // The mask has all 64 bits set, so the cookie must match exactly, which spares guest 6 and the
    // base entry. Table 255 means every table in OpenFlow, so one post covers the guest's seven
    // entries.
    EXPECT_EQ(posts[0].body, R"({"cookie":35400000005,"cookie_mask":18446744073709551615,"dpid":2,"table_id":255})");
    EXPECT_TRUE(utils::GetFlowRecordsByVmName(*database, 5)->empty());
    EXPECT_EQ(utils::GetFlowRecordsByVmName(*database, 6)->size(), 1u);
    EXPECT_EQ(records().size(), 2u);  // the base entry and guest 6 stay

    // A guest without entries: success.
    EXPECT_TRUE(svc->DeleteVmNetworkFlows(2, 9));
    // A controller that refuses: the entries may still be in the switch, so
    // their records stay and the caller gets the error.
    ctl.SetPostReply(500, "down");
    auto st = svc->DeleteVmNetworkFlows(2, 6);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "删除交换机流表失败: ryu 返回错误码: 500, 详情: down");
    EXPECT_TRUE(log.contains("警告: 底层流表可能已清理完毕或发生网络异常: ryu 返回错误码: 500, 详情: down"));
    EXPECT_EQ(utils::GetFlowRecordsByVmName(*database, 6)->size(), 1u);
}

}  // namespace
}  // namespace vantrel
