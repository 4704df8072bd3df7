// Reconciling a switch with the flow records, against a stand-in controller
// whose flow dump is written the way the controller writes it (its own field
// names and value forms).

#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/fake_controller.h"
#include "../support/temp_dir.h"
#include "model/flow.h"
#include "service/flow_reconciler.h"
#include "utils/db/init.h"
#include "utils/network/cutoff_records.h"
#include "utils/network/flow_builder.h"
#include "utils/network/flow_records.h"
#include "utils/network/flow_withdrawals.h"
#include "utils/network/meter_records.h"
#include "utils/network/switch_flows.h"

namespace vantrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Reconcile : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::InitDB(dir.file("net.db"));
        ASSERT_TRUE(opened) << opened.error().text();
        database = *opened;
        ryu = std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5));
        // Guest 5 (NIC on port 7, MAC given in upper case) and guest 6,
        // which is cut off; the guest switch's default entry.
        record(5, 7, "52:54:00:AA:00:05", "10.0.0.5");
        record(6, 8, "52:54:00:aa:00:06", "10.0.0.6");
        ASSERT_TRUE(utils::MarkGuestCutOff(*database, 6));
        model::FlowEntry base;
        base.DPID = 2;
        base.Cookie = model::kCookieBase;
        base.TableID = 60;
        base.Priority = 10;
        base.Actions = {model::Action::OutputNormal()};
        ASSERT_TRUE(utils::SaveFlowToDb(*database, "system-default-dpid2", 0, base));
    }
    void record(uint64_t kvm, int port, const std::string& mac, const std::string& ip) {
        for (const auto& e : utils::BuildFlowEntries(2, *model::CookieForKvmId(kvm), port, mac, ip))
            ASSERT_TRUE(utils::SaveFlowToDb(*database, "kvm" + std::to_string(kvm) + "-2.0", kvm, e));
    }
    void dump(const json& entries) { ctl.SetGet("/stats/flow/2", 200, json{{"2", entries}}.dump()); }
    // The guests this host defines, as the stand-in's `defined` says.
    service::DefinedGuests definedGuests() {
        return [this]() -> Result<std::set<uint64_t>> {
            ++definedAsked;
            if (!defined) return Fail("获取虚拟机列表失败");
            return *defined;
        };
    }
    std::optional<std::set<uint64_t>> defined = std::set<uint64_t>{5, 6};
    int definedAsked = 0;
    // The entries posted; the meters posted before them go to `meters`.
    std::vector<json> added(std::vector<json>* meters = nullptr) {
        std::vector<json> out;
        for (const auto& p : ctl.Posts()) {
            if (p.path == "/stats/meterentry/add" && meters && out.empty()) {
                meters->push_back(json::parse(p.body));
                continue;
            }
            EXPECT_EQ(p.path, "/stats/flowentry/add") << "the reconciler only ever adds, meters first";
            out.push_back(json::parse(p.body));
        }
        return out;
    }

    test::TempDir dir;
    test::FakeController ctl;
    std::shared_ptr<db::Database> database;
    std::shared_ptr<utils::RyuClient> ryu;
};

// Guest 5's entries as the controller reports them: "dl_type" for
// "eth_type", MAC addresses in lower case, counters beside.
json guest5Entry(int table, int priority, json match) {
    return {{"priority", priority}, {"cookie", 35400000005ull}, {"table_id", table}, {"match", std::move(match)},
            {"idle_timeout", 0},    {"hard_timeout", 0},        {"packet_count", 3},  {"byte_count", 180},
            {"actions", json::array({"GOTO_TABLE:24"})}};
}

TEST_F(Reconcile, InstallsWhatTheSwitchLacksAndNothingElse) {
    dump(json::array({
        guest5Entry(0, 50, {{"in_port", 7}, {"dl_type", 2054}}),
        guest5Entry(24, 50, {{"in_port", 7}, {"dl_type", 2054}, {"arp_spa", "10.0.0.5"}}),
        guest5Entry(25, 50, {{"in_port", 7}, {"dl_src", "52:54:00:aa:00:05"}}),
        guest5Entry(0, 50, {{"in_port", 7}, {"dl_type", 2048}}),
        // Not recorded: reported, never deleted.
        guest5Entry(24, 50, {{"in_port", 7}, {"dl_type", 2048}, {"nw_src", "10.0.0.99"}}),
        // Another owner's entry: not the reconciler's business.
        {{"priority", 1}, {"cookie", 0}, {"table_id", 0}, {"match", json::object()}},
    }));
    // Meter 3 is recorded for this switch and missing; meter 4 is another
    // switch's; meter 9 is there without a record.
    model::MeterFlowRecord m3, m4;
    m3.DPID = 2, m3.MeterID = 3, m3.Rate = 1000, m3.BurstSize = 100;
    m4.DPID = 1, m4.MeterID = 4, m4.Rate = 2000, m4.BurstSize = 100;
    ASSERT_TRUE(utils::InsertMeterToDb(*database, m3));
    ASSERT_TRUE(utils::InsertMeterToDb(*database, m4));
    ctl.SetGet("/stats/meterconfig/2", 200, R"({"2":[{"meter_id":9,"flags":["KBPS"],"bands":[]}]})");
    service::FlowReconciler r(database, ryu, definedGuests(), {});
    auto report = r.ReconcileSwitch(2);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->recorded, 8u) << "guest 5's seven and the default entry; the cut-off guest's left out";
    EXPECT_EQ(report->missing, 4u);
    EXPECT_EQ(report->installed, 4u);
    EXPECT_EQ(report->unrecorded, 1u);

    EXPECT_EQ(report->metersMissing, 1u);
    std::vector<json> meters;
    std::set<std::string> got;
    for (const auto& body : added(&meters)) {
        EXPECT_NE(body["cookie"], *model::CookieForKvmId(6)) << "a cut-off guest came back: " << body.dump();
        got.insert(utils::FlowIdentity(body["cookie"], body["table_id"], body["priority"], body["match"]));
    }
    const std::set<std::string> want = {
        utils::FlowIdentity(35400000005ull, 24, 50, {{"in_port", 7}, {"eth_type", 2048}, {"nw_src", "10.0.0.5"}}),
        utils::FlowIdentity(35400000005ull, 0, 110,
                            {{"in_port", 10}, {"eth_type", 2054}, {"arp_tpa", "10.0.0.5"}}),
        utils::FlowIdentity(35400000005ull, 0, 50,
                            {{"in_port", 10}, {"eth_type", 2048}, {"dl_dst", "52:54:00:aa:00:05"}}),
        utils::FlowIdentity(model::kCookieBase, 60, 10, json::object()),
    };
    EXPECT_EQ(got, want);
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0]["meter_id"], 3);
    EXPECT_EQ(meters[0]["dpid"], 2);

    // Restored, the guest comes back with the next pass; a switch that holds
    // everything gets nothing.
    ctl.Clear();
    ctl.SetGet("/stats/meterconfig/2", 200, R"({"2":[{"meter_id":3},{"meter_id":9}]})");
    ASSERT_TRUE(utils::ClearGuestCutOff(*database, 6));
    report = r.ReconcileSwitch(2);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->missing, 11u);
    EXPECT_EQ(added().size(), 11u);
}

TEST_F(Reconcile, AControllerItCannotReadChangesNothing) {
    service::FlowReconciler r(database, ryu, definedGuests(), {});
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {404, "unknown switch: 2"}, {200, "[]"}, {200, R"({"3":[]})"}, {200, R"({"2":[{"match":{}}]})"}}) {
        SCOPED_TRACE(body);
        ctl.Clear();
        ctl.SetGet("/stats/flow/2", status, body);
        auto report = r.ReconcileSwitch(2);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text().rfind("读取交换机 2 流表失败: ", 0), 0u) << report.error().text();
        EXPECT_TRUE(ctl.Posts().empty());
    }
}

// Guest 7 left this host while the controller was away (its records marked
// to withdraw); guest 8's old entry is marked while a new guest 8 has
// entries of its own under the same cookie; guest 9 is not defined here.
TEST_F(Reconcile, GoneGuestsEntriesAreWithdrawnAndNeverPutBack) {
    record(7, 11, "52:54:00:aa:00:07", "10.0.0.7");
    record(8, 12, "52:54:00:aa:00:08", "10.0.0.8");
    record(9, 13, "52:54:00:aa:00:09", "10.0.0.9");
    ASSERT_EQ(*utils::MarkFlowsToWithdraw(*database, 2, *model::CookieForKvmId(7)), 7);
    // Guest 8's old address entry only: the rest is the new guest's.
    model::FlowEntry old8 =
        utils::BuildFlowEntries(2, *model::CookieForKvmId(8), 99, "52:54:00:aa:00:08", "10.0.0.80")[1];
    ASSERT_TRUE(utils::SaveFlowToDb(*database, "kvm8-2.0", 8, old8));
    ASSERT_TRUE(database->Exec("INSERT INTO flow_withdrawals (record_id) SELECT max(id) FROM flow_records"));
    defined = std::set<uint64_t>{5, 6, 8};
    // The switch holds guest 7's entries and guest 8's old one, nothing else.
    json present = json::array();
    for (const auto& e : utils::BuildFlowEntries(2, *model::CookieForKvmId(7), 11, "52:54:00:aa:00:07", "10.0.0.7"))
        present.push_back(
            {{"priority", e.Priority}, {"cookie", e.Cookie}, {"table_id", e.TableID}, {"match", e.Match}});
    present.push_back({{"priority", 50}, {"cookie", old8.Cookie}, {"table_id", 24}, {"match", old8.Match}});
    dump(present);

    service::FlowReconciler r(database, ryu, definedGuests(), {});
    auto report = r.ReconcileSwitch(2);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->withdrawn, 8u);
    EXPECT_EQ(report->unrecorded, 0u) << "the marked entries are known";
    EXPECT_EQ(report->notDefined, 7u);
    auto posts = ctl.Posts();
    // Guest 7: one cookie-wide delete; guest 8: a strict delete of the old
    // entry only; then the missing entries of guests 5 and 8 and the
    // default entry, none of guest 9 (not defined) or 7.
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/stats/flowentry/delete");
    EXPECT_EQ(posts[0].body, R"({"cookie":35400000007,"cookie_mask":18446744073709551615,"dpid":2,"table_id":255})");
    EXPECT_EQ(posts[1].path, "/stats/flowentry/delete_strict");
    EXPECT_NE(posts[1].body.find(R"("arp_spa":"10.0.0.80")"), std::string::npos) << posts[1].body;
    EXPECT_NE(posts[1].body.find(R"("cookie_mask":18446744073709551615)"), std::string::npos) << posts[1].body;
    std::map<uint64_t, int> addedPerCookie;
    for (size_t i = 2; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i].path, "/stats/flowentry/add");
        ++addedPerCookie[json::parse(posts[i].body)["cookie"].get<uint64_t>()];
    }
    EXPECT_EQ(addedPerCookie,
              (std::map<uint64_t, int>{{35400000005ull, 7}, {35400000008ull, 7}, {model::kCookieBase, 1}}));
    EXPECT_EQ(utils::GetFlowRecordsByDpid(*database, 2)->size(), 1u + 7u + 7u + 7u + 7u) << "7's and 8's old are gone";
    EXPECT_TRUE(utils::WithdrawnRecordIds(*database)->empty());

    // Once withdrawn, nothing of guest 7 comes back on a later pass.
    ctl.Clear();
    dump(json::array());
    report = r.ReconcileSwitch(2);
    ASSERT_TRUE(report);
    for (const auto& p : ctl.Posts()) {
        EXPECT_EQ(p.body.find(R"("cookie":35400000007)"), std::string::npos) << p.body;
        EXPECT_EQ(p.body.find(R"("cookie":35400000009)"), std::string::npos) << p.body;
    }
}

TEST_F(Reconcile, DefinedGuestsAreAskedOnlyForMissingGuestEntriesAndAFailureHoldsThemBack) {
    // Everything present: the guest list is not needed.
    json present =
        json::array({{{"priority", 10}, {"cookie", model::kCookieBase}, {"table_id", 60}, {"match", json::object()}}});
    for (const auto& e : utils::BuildFlowEntries(2, *model::CookieForKvmId(5), 7, "52:54:00:AA:00:05", "10.0.0.5"))
        present.push_back(
            {{"priority", e.Priority}, {"cookie", e.Cookie}, {"table_id", e.TableID}, {"match", e.Match}});
    dump(present);
    service::FlowReconciler r(database, ryu, definedGuests(), {});
    ASSERT_TRUE(r.ReconcileSwitch(2));
    EXPECT_EQ(definedAsked, 0);
    EXPECT_TRUE(ctl.Posts().empty());

    // An empty switch while the guest list cannot be read: the base entry
    // goes back, the guests' wait, and the pass fails to be tried again.
    dump(json::array());
    defined.reset();
    auto report = r.ReconcileSwitch(2);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "交换机 2 的虚拟机流表未恢复: 获取虚拟机列表失败");
    ASSERT_EQ(ctl.Posts().size(), 1u);
    EXPECT_NE(ctl.Posts()[0].body.find(R"("cookie":35400000000)"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
