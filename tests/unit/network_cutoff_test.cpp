// Cut-off, restore and the import of a moved guest's flows: what is posted
// to a stand-in controller and what stays in a real database file.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/fake_controller.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "model/flow.h"
#include "model/flow_parse.h"
#include "model/migrated_flows.h"
#include "service/network_service.h"
#include "utils/db/init.h"
#include "utils/db/time_text.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/connection.h"
#include "utils/network/flow_records.h"
#include "utils/network/flow_withdrawals.h"
#include "utils/network/meter_records.h"
#include "utils/seed/cloud_init.h"

namespace vantrel {
namespace {

using nlohmann::json;

// Sets up one host on which two guests are defined, one has a port for its single NIC and the
// other for the first of two, and one meter is recorded. The tests call the service directly and
// then compare three things: the posts the controller received, the rows in the database and the
// error text or log line. Port numbers, MAC addresses and the meter are the facts that imported
// entries are checked against, so changing one here changes which entries are accepted.
class NetworkCutoffTest : public ::testing::Test {
protected:
    // Unlike installing flows, nothing here posts to the controller, so the request list is still
    // empty when a test starts. The meter is written straight to the database.
    void SetUp() override {
        auto db = db::InitDB(dir.file("net.db"));
        ASSERT_TRUE(db) << db.error().text();
        database = *db;
        svc = std::make_unique<service::NetworkService>(
            database, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5)), hypervisor, seeds);
        // This host's numbering: kvm5's NIC is 7, the moved kvm6's NIC got 12.
        ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"Obr-to-Fout","port_no":10},)"
                        R"({"name":"kvm5-2.0","port_no":7},{"name":"kvm6-2.0","port_no":12}])");
        // The two patch ports both have number 10, so an imported return-path entry that names
        // port 10 needs no correction on this host.
        ctl.SetPorts(1, R"([{"name":"Flow-Out","port_no":"LOCAL"},{"name":"Fout-to-Obr","port_no":10}])");
        // The guests this host defines: kvm5, and the moved kvm6 with a
        // second NIC whose port is not there yet; meter 3 on switch 2.
        define("kvm5", {{"kvm5-2.0", "52:54:00:00:00:05"}});
        define("kvm6", {{"kvm6-2.0", "52:54:00:00:00:06"}, {"kvm6-2.1", "52:54:00:00:00:16"}});
        // The QoS entry in guest6 refers to this meter. An import is refused when the meter has no
        // record or belongs to another switch, so both MeterID and DPID matter here.
        model::MeterFlowRecord meter;
        meter.DPID = 2;
        meter.MeterID = 3;
        meter.Rate = 1000;
        meter.BurstSize = 100;
        ASSERT_TRUE(utils::InsertMeterToDb(*database, meter));
    }
    // Closing the connection keeps guests defined by one test from being carried into the next one
    // through the test driver's in-memory state.
    void TearDown() override { hypervisor.CloseLibvirtConn(); }

    // Defines a persistent guest that is not running. The target name and the MAC address of each
    // interface are what the import compares entries with. The values are joined into the XML
    // unescaped, so they must not contain XML special characters. A failed ASSERT leaves just this
    // function, but gtest still skips the test body when SetUp called it.
    void define(const std::string& name, const std::vector<std::pair<std::string, std::string>>& nics) {
        auto conn = hypervisor.GetLibvirtConn();
        ASSERT_TRUE(conn);
        std::string xml =
            "<domain type='test'><name>" + name + "</name><memory>65536</memory><os><type>hvm</type></os><devices>";
        for (const auto& [dev, mac] : nics)
            xml += "<interface type='bridge'><mac address='" + mac +
                   "'/><source bridge='Ovs-Br'/><virtualport type='openvswitch'/><target dev='" + dev +
                   "'/><model type='virtio'/></interface>";
        xml += "</devices></domain>";
        virDomainPtr d = virDomainDefineXML(conn->get(), xml.c_str());
        ASSERT_NE(d, nullptr);
        virDomainFree(d);
    }
    // A guest that is not there is accepted silently. Undefining removes the definition; the
    // handle from the lookup has to be freed separately.
    void undefine(const std::string& name) {
        auto conn = hypervisor.GetLibvirtConn();
        ASSERT_TRUE(conn);
        virDomainPtr d = virDomainLookupByName(conn->get(), name.c_str());
        if (!d) return;
        virDomainUndefine(d);
        virDomainFree(d);
    }

    // kvm5 with one address: seven entries on switch 2, recorded.
    void installGuest5() {
        // Goes through the service, so the records have exactly the form it writes itself. The
        // posts are then cleared, which lets the tests count from zero.
        ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5"}, 2));
        ctl.Clear();
    }
    // Returns the records that still belong to the guest, in the order a restore posts them. Those
    // marked to withdraw are left out, so an empty result does not mean that the table is empty.
    std::vector<model::FlowRecord> recordsOf(uint64_t kvmId) {
        auto r = utils::GetFlowRecordsByVmName(*database, kvmId);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::vector<model::FlowRecord>{};
    }
    // Counts the rows directly, including base records and records marked to withdraw, which
    // recordsOf does not show for a guest. A failed query counts as 0.
    size_t allRecords() {
        auto n = database->Query("SELECT id FROM flow_records");
        return n ? n->size() : 0;
    }

    // The capture is made first and destroyed last, so it is there for the whole life of the
    // service. The database and the controller likewise outlive the service that uses them.
    test::LogCapture log;
    test::TempDir dir;
    // This is the driver's built-in host. It knows no kvm guests, so those a test needs must be
    // defined first.
    libvirt::Hypervisor hypervisor{{"test:///default", ""}};
    const guest::GuestLayout layout{dir.file("guests")};
    // Needed to construct the service; no test in this fixture writes a seed.
    const seed::SeedBuilder seeds{layout};
    test::FakeController ctl;
    std::shared_ptr<db::Database> database;
    std::unique_ptr<service::NetworkService> svc;
};

// --- Cut-off and restore -----------------------------------------------------

TEST_F(NetworkCutoffTest, CutOffDeletesTheCookieOnEachRecordedSwitchAndKeepsRecords) {
    installGuest5();
    ASSERT_TRUE(svc->DisconnectVmNetwork("kvm5"));
    auto posts = ctl.Posts();
    // One delete by cookie covers all seven entries, because they are on the same switch and carry
    // the same cookie.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/stats/flowentry/delete");
    EXPECT_EQ(posts[0].body, R"({"cookie":35400000005,"cookie_mask":18446744073709551615,"dpid":2,"table_id":255})");
    // The records must survive the cut-off: they are the source from which ReconnectVmNetwork
    // posts the entries again.
    EXPECT_EQ(recordsOf(5).size(), 7u);

    // A record on a second switch: one delete per switch, in DPID order.
    model::FlowRecord other;
    // Saved directly, without a post, to give the guest a record on switch 1. It is added after
    // those of switch 2, so the order checked below comes from the DPID and not from the order of
    // insertion.
    other.DPID = 1;
    other.Cookie = 35400000005;
    other.NetName = "Fout-to-Obr";
    other.KvmId = 5;
    other.MatchJSON = R"({"in_port":10})";
    other.InstructionsJSON = "[]";
    ASSERT_TRUE(utils::SaveFlowRecords(*database, {other}));
    ctl.Clear();
    ASSERT_TRUE(svc->DisconnectVmNetwork("kvm5"));
    posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0].body.find(R"("dpid":1)"), std::string::npos);
    EXPECT_NE(posts[1].body.find(R"("dpid":2)"), std::string::npos);

    // Nothing recorded: nothing posted, success.
    ctl.Clear();
    // With no records there is no switch to send a delete to, and a guest without entries already
    // counts as cut off. A restore in the same situation is an error.
    EXPECT_TRUE(svc->DisconnectVmNetwork("kvm9"));
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_TRUE(log.contains("ℹ️ 提示：数据库中未发现虚拟机 [KVM ID: 9] 的激活流表，无需底层断网"));
}

TEST_F(NetworkCutoffTest, NamesThatAreNoGuestsOwnAreRefusedBeforeAnythingIsSent) {
    installGuest5();
    // Base records carry number 0: a name without a number must not reach them.
    ASSERT_TRUE(svc->InitBasePipelineForDpid2(2));
    ctl.Clear();
    struct Case {
        std::string name, error;
    };
    // The last name does contain the number 5, but it is a NIC's name. The name must equal kvm
    // followed by its number, so a port name cannot cut off the whole guest.
    for (const Case& c : std::vector<Case>{{"web01", "无法从名称 web01 中解析 KVM ID"},
                                           {"kvm0", "名称 kvm0 的编号 0 为基础流表保留"},
                                           {"kvm5-2.0", "名称 kvm5-2.0 不是编号 5 的虚拟机名称 (kvm5)"}}) {
        // Cut-off and restore have to refuse with the same text, so both are called for each name
        // before the posts are checked.
        auto cut = svc->DisconnectVmNetwork(c.name);
        ASSERT_FALSE(cut) << c.name;
        EXPECT_EQ(cut.error().text(), c.error);
        EXPECT_EQ(cut.error().kind(), ErrorKind::Invalid);
        auto restore = svc->ReconnectVmNetwork(c.name);
        ASSERT_FALSE(restore) << c.name;
        EXPECT_EQ(restore.error().text(), c.error);
    }
    EXPECT_TRUE(ctl.Posts().empty());
}

TEST_F(NetworkCutoffTest, ControllerFailureFailsCutOffAndRestoreAfterTryingEverything) {
    installGuest5();
    model::FlowRecord other;
    other.DPID = 1;
    other.Cookie = 35400000005;
    other.NetName = "Fout-to-Obr";
    other.KvmId = 5;
    other.MatchJSON = R"({"in_port":10})";
    other.InstructionsJSON = "[]";
    ASSERT_TRUE(utils::SaveFlowRecords(*database, {other}));
    ctl.SetPostReply(500, "switch gone");

    auto cut = svc->DisconnectVmNetwork("kvm5");
    ASSERT_FALSE(cut);
    // The failure on switch 1 does not stop the delete on switch 2: both are tried, and the
    // message lists them in DPID order, joined by a semicolon.
    EXPECT_EQ(cut.error().text(),
              "断网未完成，以下交换机上的流表未能清空: 交换机 1: ryu 返回错误码: 500, 详情: switch gone; "
              "交换机 2: ryu 返回错误码: 500, 详情: switch gone");
    EXPECT_EQ(ctl.Posts().size(), 2u);
    // Seven installed entries plus the one added for switch 1. A failed cut-off leaves them all in
    // place, so it can be repeated.
    EXPECT_EQ(recordsOf(5).size(), 8u);
    EXPECT_FALSE(log.contains("底层断网成功"));

    // Only the second record's post fails: every record is still tried.
    ctl.Clear();
    int n = 0;
    // The hook runs before the reply is chosen, so it can set the answer for the very post it is
    // called for: the second gets 500, and the third gets 200 again. It captures the counter by
    // reference and must not be called after the test body has ended.
    ctl.SetPostHook([&](const std::string&, const std::string&) {
        const bool fail = ++n == 2;
        ctl.SetPostReply(fail ? 500 : 200, fail ? "switch gone" : "");
    });
    // Read before the restore, because posts follow the record order: the second post belongs to
    // recs[1], whose id must appear in the message.
    auto recs = recordsOf(5);
    auto restore = svc->ReconnectVmNetwork("kvm5");
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().text(),
              fmt::format("网络恢复未完成：1/8 条流表重新下发失败 (记录 ID: {})，首个错误: ryu 返回错误码: 500, 详情: "
                          "switch gone",
                          recs[1].ID));
    EXPECT_EQ(ctl.Posts().size(), 8u);
    // The summary is logged even though the call fails, and counts what went through: 8 records
    // less the one refused makes 7.
    EXPECT_TRUE(log.contains("🔓 恢复完成！共将 7/8 条流表重新灌入底层 OVS 管道，虚拟机 [KVM ID: 5] 网络恢复畅通"));
}

TEST_F(NetworkCutoffTest, RestorePostsEveryRecordAsRecordedAndSkipsBrokenOnes) {
    // Eleven records: one NIC with two addresses (ten) and one record whose
    // match no longer parses.
    ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5", "10.0.0.6"}, 2));
    model::FlowRecord broken;
    broken.DPID = 2;
    broken.Cookie = 35400000005;
    broken.NetName = "kvm5-2.0";
    broken.KvmId = 5;
    // The text is cut off after the colon, so it does not parse as JSON. The other columns are
    // valid, which leaves the match as the one reason to skip the record.
    broken.MatchJSON = R"({"in_port":)";
    broken.InstructionsJSON = "[]";
    ASSERT_TRUE(utils::SaveFlowRecords(*database, {broken}));
    const auto recs = recordsOf(5);
    // Two addresses on one NIC give ten records, not fourteen, since four entries are common to
    // both. The broken record is the eleventh.
    ASSERT_EQ(recs.size(), 11u);
    ctl.Clear();

    // Succeeds although one record is skipped: an unreadable record is logged and passed over,
    // while a post the controller refuses makes the restore fail.
    ASSERT_TRUE(svc->ReconnectVmNetwork("kvm5"));
    auto posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 10u);
    // In record order, match and actions as recorded (every map written in
    // key order).
    EXPECT_EQ(posts[0].path, "/stats/flowentry/add");
    // Doubled braces are fmt's way to write a literal brace. The recorded actions are parsed and
    // dumped again because nlohmann::json sorts keys, so the stored order of type before table_id
    // turns into table_id before type, as the next check spells out.
    EXPECT_EQ(posts[0].body, fmt::format(R"({{"actions":{},"cookie":35400000005,"dpid":2,"match":{},)"
                                         R"("priority":{},"table_id":{}}})",
                                         json::parse(recs[0].InstructionsJSON).dump(), recs[0].MatchJSON,
                                         recs[0].Priority, recs[0].TableID));
    // rfind with position 0 looks at the start of the text alone, so this is a test for a prefix.
    EXPECT_EQ(posts[0].body.rfind(R"({"actions":[{"table_id":24,"type":"GOTO_TABLE"}],"cookie")", 0), 0u);
    EXPECT_TRUE(log.contains(fmt::format("⚠️ 解析流表 MatchJSON 失败 (ID: {})", recs[10].ID)));
    EXPECT_TRUE(log.contains("🔓 恢复完成！共将 10/11 条流表重新灌入底层 OVS 管道，虚拟机 [KVM ID: 5] 网络恢复畅通"));

    // kvm9 is not defined here either, yet the error is about the missing records.
    auto none = svc->ReconnectVmNetwork("kvm9");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "网络恢复失败：未在数据库中找到该虚拟机的历史流表记录");
}

// --- Import of a moved guest's flows -------------------------------------------

// A record of kvm6 as the sending host keeps it.
json sent(uint64_t id, const std::string& net, int table, int prio, const std::string& match,
          const std::string& instr = R"([{"type":"GOTO_TABLE","table_id":24}])", uint64_t kvm = 6,
          uint64_t cookie = 35400000006) {
    // MatchJSON and InstructionsJSON are strings that contain JSON, not nested objects, so the
    // binding accepts any text in them and a broken one is found later, during the import. The
    // time stamps carry a fraction and an offset to show that both are read.
    return json{{"id", id},          {"created_at", "2026-12-01T10:00:00.5+08:00"},
                {"updated_at", "2026-12-01T10:00:00.5+08:00"},
                {"DPID", 2},         {"Cookie", cookie},
                {"TableID", table},  {"Priority", prio},
                {"NetName", net},    {"KvmId", kvm},
                {"MatchJSON", match}, {"InstructionsJSON", instr}};
}

// The guest's NIC entry (port 7 on the sender), its return-path entry on the
// patch port, and a download QoS entry that has no in_port.
json guest6() {
    // The three entries stand for the three ways in_port is handled: one that has to change here,
    // one that is already right and one without the field. Other tests replace a single element,
    // so their positions matter; error messages count them from 1.
    return json::array({sent(1, "kvm6-2.0", 0, 50, R"({"eth_type":2054,"in_port":7})"),
                        sent(2, "Obr-to-Fout", 0, 110, R"({"arp_tpa":"10.0.0.6","eth_type":2054,"in_port":10})",
                             R"([{"type":"PUSH_VLAN","ethertype":33024},{"type":"SET_FIELD","field":"vlan_vid","value":4329},{"type":"GOTO_TABLE","table_id":60}])"),
                        sent(3, "kvm6-2.0", 60, 200, R"({"dl_dst":"52:54:00:00:00:06"})",
                             R"([{"type":"METER","meter_id":3},{"type":"OUTPUT","port":"NORMAL"}])")});
}

TEST_F(NetworkCutoffTest, ImportCorrectsInPortInSwitchAndRecordUnderItsOwnIds) {
    // This host's own id 1 is taken (a base record): the received ids are not kept.
    ASSERT_TRUE(svc->InitBasePipelineForDpid2(2));
    ctl.Clear();
    // The body goes through text, as it would arrive from the sender, so the parsing is part of
    // what is tested.
    auto flows = model::ParseMigratedFlows(guest6().dump());
    ASSERT_TRUE(flows) << flows.error().text();
    ASSERT_TRUE(svc->ProcessMigratedFlows(*flows)) << log.text();

    auto posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 3u);
    // Port 7 was the sender's number for kvm6-2.0; here the port of that name is 12. The rest of
    // the match and the order of the action's fields stay as received.
    EXPECT_EQ(posts[0].body,
              R"({"dpid":2,"cookie":35400000006,"table_id":0,"priority":50,"match":{"eth_type":2054,"in_port":12},)"
              R"("actions":[{"type":"GOTO_TABLE","table_id":24}]})");
    EXPECT_NE(posts[1].body.find(R"("match":{"arp_tpa":"10.0.0.6","eth_type":2054,"in_port":10})"),
              std::string::npos);
    EXPECT_NE(posts[2].body.find(R"("match":{"dl_dst":"52:54:00:00:00:06"})"), std::string::npos);
    EXPECT_TRUE(log.contains("网卡 [kvm6-2.0] 的 OVS 端口发生漂移: 7 -> 12，正在修正流表..."));
    EXPECT_TRUE(log.contains("网卡 [Obr-to-Fout] 的 OVS 端口未发生改变 (巧合): 10"));

    auto recs = recordsOf(6);
    ASSERT_EQ(recs.size(), 3u);
    // The record has to hold the corrected port as well, because a later restore posts what is
    // recorded: with 7 it would match traffic from kvm5's NIC.
    EXPECT_EQ(recs[0].MatchJSON, R"({"eth_type":2054,"in_port":12})");
    EXPECT_EQ(recs[1].MatchJSON, R"({"arp_tpa":"10.0.0.6","eth_type":2054,"in_port":10})");
    EXPECT_EQ(recs[2].InstructionsJSON, R"([{"type":"METER","meter_id":3},{"type":"OUTPUT","port":"NORMAL"}])");
    for (const auto& r : recs) {
        // Id 1 belongs to the base record, although the sender's first record has the same id.
        // Keeping received ids would collide with it.
        EXPECT_NE(r.ID, 1u);
        EXPECT_EQ(r.Cookie, 35400000006u);
        EXPECT_EQ(r.KvmId, 6u);
        // The sender's time stamps are kept.
        EXPECT_EQ(r.CreatedAt, *db::ParseDbTime("2026-12-01T10:00:00.5+08:00"));
    }
    EXPECT_EQ(recs[0].NetName, "kvm6-2.0");
    EXPECT_EQ(recs[1].NetName, "Obr-to-Fout");

    // Sent again: the entries are posted again, no record is added.
    const size_t before = allRecords();
    // The entries already have records, which are found again instead of being added a second
    // time, so a sender may safely repeat a transfer that it is unsure about.
    ASSERT_TRUE(svc->ProcessMigratedFlows(*flows));
    EXPECT_EQ(allRecords(), before);

    // An empty body does nothing.
    ctl.Clear();
    auto empty = model::ParseMigratedFlows("[]");
    ASSERT_TRUE(empty);
    // No records means no guest to check and no port to look up, so the controller is not
    // contacted at all.
    EXPECT_TRUE(svc->ProcessMigratedFlows(*empty));
    EXPECT_TRUE(ctl.Requests().empty());
}

// The whole body is checked before the first post. In most cases the bad record is the last one,
// so valid entries come before it, and an import that worked record by record would already have
// posted them.
TEST_F(NetworkCutoffTest, ImportRefusesABadBodyBeforeInstallingAnything) {
    struct Case {
        const char* what;
        json body;
        std::string error;
    };
    // Works on a fresh copy of the good body, so a case differs from it in one record. The index
    // counts from 0, the messages from 1: element 2 is reported as the third record.
    auto with = [](size_t i, const json& rec) {
        json b = guest6();
        b[i] = rec;
        return b;
    };
    // All records must name the same guest, not 0, and carry that guest's cookie, 35400000000 plus
    // the number: 35400000006 for kvm6. The last case names a NIC that is defined but has no port
    // on the switch, so the new in_port cannot be found.
    const std::vector<Case> cases = {
        {"number 0", with(0, sent(1, "kvm6-2.0", 0, 50, "{}", "[]", 0, 35400000000)),
         "第 1 条流表记录的 KvmId 为 0: 编号 0 为基础流表保留"},
        {"two guests", with(2, sent(3, "kvm5-2.0", 0, 50, "{}", "[]", 5, 35400000005)),
         "流表记录不属于同一台虚拟机: 第 3 条的 KvmId 为 5，第 1 条为 6"},
        {"foreign cookie", with(2, sent(3, "kvm6-2.0", 0, 50, "{}", "[]", 6, 35400000000)),
         "第 3 条流表记录的 Cookie 35400000000 不是虚拟机 [KVM ID: 6] 的 Cookie 35400000006"},
        {"bad match", with(2, sent(3, "kvm6-2.0", 0, 50, "[1]")), "解析 MatchJSON 失败: MatchJSON 不是 JSON 对象: [1]"},
        {"bad actions", with(2, sent(3, "kvm6-2.0", 0, 50, "{}", R"([{"type":"OUTPUT","prot":"NORMAL"}])")),
         "解析 Instructions 失败: 第 1 个动作含有无法识别的字段 \"prot\""},
        {"unknown NIC", with(2, sent(3, "kvm6-2.1", 0, 50, R"({"eth_type":2054,"in_port":7})")),
         "获取网卡 [kvm6-2.1] 的新 OVS 端口失败: 在交换机(DPID:2)中未找到名为 kvm6-2.1 的端口"},
    };
    for (const auto& c : cases) {
        auto flows = model::ParseMigratedFlows(c.body.dump());
        ASSERT_TRUE(flows) << c.what << ": " << flows.error().text();
        auto st = svc->ProcessMigratedFlows(*flows);
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().text(), c.error) << c.what;
    }
    json badTime = guest6();
    // The binding takes the stamp as plain text, so parsing still succeeds and the import itself
    // has to refuse the value.
    badTime[1]["created_at"] = "yesterday";
    auto flows = model::ParseMigratedFlows(badTime.dump());
    ASSERT_TRUE(flows);
    auto st = svc->ProcessMigratedFlows(*flows);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "第 2 条流表记录的 created_at 无效: yesterday");

    // Checked once after all the refused bodies: had any of them been partly installed or stored,
    // a post or a row would remain.
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_EQ(allRecords(), 0u);

    // Bodies the binding refuses.
    for (const std::string& body : {std::string(R"({"KvmId":6})"), std::string(R"([{"KvmId":"6"}])")}) {
        auto bad = model::ParseMigratedFlows(body);
        EXPECT_FALSE(bad) << body;
    }
    EXPECT_EQ(model::ParseMigratedFlows(R"({"KvmId":6})").error().text(), "请求体必须是 JSON 数组");
    // The empty object in front binds, so the error is about the second record. This shows that
    // the position in the message is counted and not fixed.
    EXPECT_EQ(model::ParseMigratedFlows(R"([{},{"KvmId":"6"}])").error().text().rfind("第 2 条流表记录: ", 0), 0u);
}

TEST_F(NetworkCutoffTest, ImportTakesBackWhatItAddedWhenPostOrStoreFails) {
    // The record of the first entry is already here from an earlier import.
    {
        // Importing the first entry alone leaves a record with in_port 12. The later imports of
        // all three must tell this entry from the two they add themselves.
        json first = json::array({guest6()[0]});
        auto flows = model::ParseMigratedFlows(first.dump());
        ASSERT_TRUE(flows);
        ASSERT_TRUE(svc->ProcessMigratedFlows(*flows));
    }
    ctl.Clear();
    auto flows = model::ParseMigratedFlows(guest6().dump());
    ASSERT_TRUE(flows);

    // The store fails: the two new entries go back out of the switch, the
    // one recorded before stays.
    ASSERT_TRUE(database->ExecScript("CREATE TRIGGER refuse BEFORE INSERT ON flow_records "
                                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
    auto st = svc->ProcessMigratedFlows(*flows);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("流表存入目标机 SQLite 失败: ", 0), 0u) << st.error().text();
    EXPECT_NE(st.error().text().find("disk full"), std::string::npos);
    auto posts = ctl.Posts();
    // Three adds, all accepted by the switch, and then two deletes once the store has failed.
    ASSERT_EQ(posts.size(), 5u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(posts[i].path, "/stats/flowentry/add");
    for (size_t i = 3; i < 5; ++i) {
        // A strict delete removes the entry with exactly this match and priority. The delete by
        // cookie used for a cut-off would also take the guest's earlier entry, which has the same
        // cookie.
        EXPECT_EQ(posts[i].path, "/stats/flowentry/delete_strict");
        EXPECT_NE(posts[i].body.find(R"("cookie_mask":18446744073709551615)"), std::string::npos);
        // In this body just the first entry matches on port 12. It was recorded before this
        // import, so taking it back would leave a record without its entry in the switch.
        EXPECT_EQ(posts[i].body.find(R"("in_port":12)"), std::string::npos) << "the recorded entry stays";
    }
    EXPECT_EQ(recordsOf(6).size(), 1u);
    // Without the trigger the store would work again, so the next failure can come from the post
    // alone.
    ASSERT_TRUE(database->ExecScript("DROP TRIGGER refuse;"));

    // The third post fails: the second (new) entry goes back, nothing is stored.
    ctl.Clear();
    int adds = 0;
    ctl.SetPostHook([&](const std::string& path, const std::string&) {
        // Only adds are counted, and the third is refused. The deletes that follow are answered
        // with 200, so taking the entry back can succeed.
        const bool fail = path == "/stats/flowentry/add" && ++adds == 3;
        ctl.SetPostReply(fail ? 500 : 200, fail ? "table full" : "");
    });
    st = svc->ProcessMigratedFlows(*flows);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "向对端 Ryu 下发流表失败: ryu 返回错误码: 500, 详情: table full");
    posts = ctl.Posts();
    // Three adds and one delete. The third entry was refused and never reached the switch, and the
    // first was there before, which leaves the second to remove.
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[3].path, "/stats/flowentry/delete_strict");
    EXPECT_NE(posts[3].body.find(R"("arp_tpa":"10.0.0.6")"), std::string::npos);
    EXPECT_EQ(recordsOf(6).size(), 1u);
}

// Bodies whose every text reads and whose guest is kvm6, defined here, but
// with one entry the agent would not make for that guest on this host.
TEST_F(NetworkCutoffTest, ImportRefusesEntriesTheAgentWouldNotMakeForThisGuest) {
    // Puts kvm5's entries and records in place. The last case needs them, as it claims one of
    // these entries for kvm6.
    installGuest5();
    // The same action texts as in guest6, so that a case using them is refused for its match, port
    // or switch and not for the form of its actions.
    const std::string tagged =
        R"([{"type":"PUSH_VLAN","ethertype":33024},{"type":"SET_FIELD","field":"vlan_vid","value":4329},{"type":"GOTO_TABLE","table_id":60}])";
    const std::string meter = R"([{"type":"METER","meter_id":3},{"type":"OUTPUT","port":"NORMAL"}])";
    auto with = [](size_t i, json rec) {
        json b = guest6();
        b[i] = std::move(rec);
        return b;
    };
    // sent always writes DPID 2; this moves a record to another switch and leaves the rest
    // unchanged.
    auto onSwitch = [](json rec, uint64_t dpid) {
        rec["DPID"] = dpid;
        return rec;
    };
    struct Case {
        const char* what;
        json body;
        std::string error;
    };
    // Refusals name the record by position, received id, NetName, switch, table and priority. The
    // two prefixes hold the part that is the same for several cases.
    const std::string r1 = "第 1 条流表记录 (id 1, ";
    const std::string r3 = "第 3 条流表记录 (id 3, ";
    // An entry has to fit the guest as defined on this host and not just be well formed. The MAC
    // ending in 16, for example, does belong to kvm6, but to its second NIC, and so is refused in
    // an entry of kvm6-2.0. For meters, the record and its switch both have to match: meter 4 is
    // not recorded, and meter 3 is on switch 2, not 1.
    const std::vector<Case> cases = {
        {"guest not defined here",
         json::array({sent(1, "kvm7-2.0", 0, 50, R"({"eth_type":2054,"in_port":7})",
                           R"([{"type":"GOTO_TABLE","table_id":24}])", 7, 35400000007)}),
         "第 1 条流表记录的虚拟机 kvm7 未在本机定义"},
        {"source MAC of another NIC",
         with(0, sent(1, "kvm6-2.0", 25, 50, R"({"dl_src":"52:54:00:00:00:16","in_port":7})",
                      R"([{"type":"GOTO_TABLE","table_id":60}])")),
         r1 + "NetName kvm6-2.0, DPID 2, 表 25, 优先级 50) 被拒绝: 源 MAC 52:54:00:00:00:16 不是网卡 kvm6-2.0 的 MAC "
              "52:54:00:00:00:06"},
        {"return path on a patch port of no NIC of the guest",
         with(1, sent(2, "Obr-to-br9", 0, 110, R"({"arp_tpa":"10.0.0.6","eth_type":2054,"in_port":9})", tagged)),
         "第 2 条流表记录 (id 2, NetName Obr-to-br9, DPID 2, 表 0, 优先级 110) 被拒绝: Obr-to-br9 不是虚拟机 kvm6 "
         "任何网卡的上联网口"},
        {"QoS with a meter not recorded here",
         with(2, sent(3, "kvm6-2.0", 60, 200, R"({"dl_dst":"52:54:00:00:00:06"})",
                      R"([{"type":"METER","meter_id":4},{"type":"OUTPUT","port":"NORMAL"}])")),
         r3 + "NetName kvm6-2.0, DPID 2, 表 60, 优先级 200) 被拒绝: MeterID=4 在本机没有记录"},
        {"QoS on another switch than its meter's",
         with(2, onSwitch(sent(3, "kvm6-2.0", 60, 200, R"({"dl_dst":"52:54:00:00:00:06"})", meter), 1)),
         r3 + "NetName kvm6-2.0, DPID 1, 表 60, 优先级 200) 被拒绝: MeterID=3 记录在交换机 2 上，不在交换机 1 上"},
        {"download QoS for another NIC's MAC",
         with(2, sent(3, "kvm6-2.0", 60, 200, R"({"dl_dst":"52:54:00:00:00:16"})", meter)),
         r3 + "NetName kvm6-2.0, DPID 2, 表 60, 优先级 200) 被拒绝: 下载限速流表的 MAC 52:54:00:00:00:16 不是网卡 "
              "kvm6-2.0 的 MAC 52:54:00:00:00:06"},
        {"goto a table the agent never uses",
         with(0, sent(1, "kvm6-2.0", 0, 50, R"({"eth_type":2054,"in_port":7})",
                      R"([{"type":"GOTO_TABLE","table_id":61}])")),
         r1 + "NetName kvm6-2.0, DPID 2, 表 0, 优先级 50) 被拒绝: 不是本机为虚拟机网卡生成的流表形式 (表 0, 优先级 50, "
              "匹配字段 [eth_type,in_port], 动作 [GOTO_TABLE])"},
        // kvm5's return-path ARP entry for 10.0.0.5 is on this host: the
        // same entry under kvm6's cookie would take it over.
        {"another guest's entry",
         with(1, sent(2, "Obr-to-Fout", 0, 110, R"({"arp_tpa":"10.0.0.5","eth_type":2054,"in_port":10})", tagged)),
         "第 2 条流表记录 (id 2, NetName Obr-to-Fout, DPID 2, 表 0, 优先级 110) 被拒绝: 与虚拟机 [KVM ID: 5] 已有的流表"
         "相同，不能接管"},
    };
    // Not zero here: kvm5's seven records are already in the table and must still be the only ones
    // afterwards.
    const size_t before = allRecords();
    for (const auto& c : cases) {
        auto flows = model::ParseMigratedFlows(c.body.dump());
        ASSERT_TRUE(flows) << c.what << ": " << flows.error().text();
        auto st = svc->ProcessMigratedFlows(*flows);
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().text(), c.error) << c.what;
        // The kind marks the body as wrong, as opposed to a failure of the controller or the
        // database.
        EXPECT_EQ(st.error().kind(), ErrorKind::Invalid) << c.what;
    }
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_EQ(allRecords(), before);
}

// A guest that leaves this host while the controller refuses: its records
// are marked to withdraw, not kept as something to restore.
TEST_F(NetworkCutoffTest, RecordsOfAGoneGuestAreMarkedToWithdrawAndNeverRestored) {
    installGuest5();
    ctl.SetPostReply(503, "controller away");
    // The call succeeds although the switch could not be reached: the number of entries left
    // behind and the reason are in the result, and a caller has to look at pending to learn that
    // the deletion is still open.
    auto w = svc->WithdrawVmNetworkFlows(2, 5);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->pending, 7);
    EXPECT_EQ(w->cause, "删除交换机流表失败: ryu 返回错误码: 503, 详情: controller away");
    EXPECT_TRUE(log.contains("⏳ 交换机 2 暂时无法删除虚拟机 [KVM ID: 5] 的流表，7 条记录已标记为待撤除"));
    EXPECT_EQ(allRecords(), 7u) << "kept to find the entries by";
    // The mark is kept apart from the records' presence: all seven rows still exist, but recordsOf
    // no longer returns them.
    EXPECT_EQ(utils::WithdrawnRecordIds(*database)->size(), 7u);
    EXPECT_TRUE(recordsOf(5).empty()) << "no longer the guest's";

    // Restoring finds nothing to restore.
    ctl.SetPostReply(200, "");
    ctl.Clear();
    // The controller accepts posts again and kvm5 is still defined, so the marks alone keep the
    // restore from putting the entries back.
    auto restore = svc->ReconnectVmNetwork("kvm5");
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().text(), "网络恢复失败：未在数据库中找到该虚拟机的历史流表记录");
    EXPECT_TRUE(ctl.Posts().empty());

    // The same entries installed again (a new kvm5) are wanted again.
    installGuest5();
    // Installing the same entries has to clear the marks; otherwise a later withdrawal pass could
    // delete entries that the new guest is using.
    EXPECT_TRUE(utils::WithdrawnRecordIds(*database)->empty());
    EXPECT_EQ(recordsOf(5).size(), 7u);

    // With the controller there, a withdrawal is a deletion.
    w = svc->WithdrawVmNetworkFlows(2, 5);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->pending, 0);
    // No row is left from the first installation either, so installing again reused the marked
    // rows instead of adding a second set.
    EXPECT_EQ(allRecords(), 0u);
}

TEST_F(NetworkCutoffTest, RestoreRefusesAGuestNotDefinedHere) {
    installGuest5();
    // The records are still there, so the refusal comes from the missing definition. Posting them
    // would open the network for a guest that this host does not have.
    undefine("kvm5");
    auto restore = svc->ReconnectVmNetwork("kvm5");
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().text(), "网络恢复失败：虚拟机 kvm5 未在本机定义");
    EXPECT_TRUE(ctl.Posts().empty());
    // A refused restore leaves the records untouched.
    EXPECT_EQ(recordsOf(5).size(), 7u);
}

TEST(FlowTexts, InstructionsReadBackToTheSameText) {
    const std::string text =
        R"([{"type":"PUSH_VLAN","ethertype":33024},{"type":"SET_FIELD","field":"vlan_vid","value":4329},)"
        R"({"type":"METER","meter_id":3},{"type":"OUTPUT","port":"NORMAL"},{"type":"GOTO_TABLE","table_id":60}])";
    auto actions = model::ParseInstructionsJSON(text);
    ASSERT_TRUE(actions) << actions.error().text();
    // The text must come back identical, including the order of keys within each action, since it
    // is stored and compared as text. The sample has a number, a string and a port name as values,
    // to cover the different kinds of field.
    EXPECT_EQ(model::InstructionsJSON(*actions), text);
    // In order: an object instead of an array, an action without a type, a table id given as text,
    // a negative meter id, and arrays nested where an action object is expected.
    for (const char* bad : {R"({})", R"([{"table_id":1}])", R"([{"type":"GOTO_TABLE","table_id":"1"}])",
                            R"([{"type":"METER","meter_id":-1}])", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"})
        EXPECT_FALSE(model::ParseInstructionsJSON(bad)) << bad;
}

}  // namespace
}  // namespace vantrel
