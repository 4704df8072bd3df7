// The flow model's serialised forms, the cookie scheme, the seven entries of
// one address, and the controller client against a stand-in controller.

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fake_controller.h"
#include "../support/log_capture.h"
#include "model/flow.h"
#include "utils/network/flow_builder.h"
#include "utils/network/ryu_client.h"

namespace vantrel {
namespace {

using model::Action;
using model::FlowEntry;

TEST(FlowModel, SerialisesFieldsInOrderAndLeavesOutZeroes) {
    // cookie_mask, the timeouts and the empty action list are left out, while table_id is written
    // even at 0.
    FlowEntry drop;
    drop.DPID = 1;
    drop.Cookie = model::kCookieBase;
    drop.Priority = 50;
    drop.Match = {{"in_port", 10}};
    EXPECT_EQ(model::CompactJson(model::ToJson(drop)),
              R"({"dpid":1,"cookie":35400000000,"table_id":0,"priority":50,"match":{"in_port":10}})");
    // On its own an empty action list is "[]", though inside an entry the key is dropped.
    EXPECT_EQ(model::InstructionsJSON(drop.Actions), "[]");
    EXPECT_EQ(model::MatchJSON({}), "{}");

    FlowEntry full = drop;
    full.CookieMask = 7;
    full.IdleTimeout = 3;
    full.HardTimeout = 4;
    // One of each action kind, in an arbitrary order: the list has to be written in exactly the
    // order given. 33024 is 0x8100, the EtherType of an 802.1Q tag.
    full.Actions = {Action::PushVlan(),     Action::SetGuestVlan(), Action::GotoTable(60),
                    Action::OutputNormal(), Action::Meter(9),       Action::PopVlan()};
    EXPECT_EQ(model::CompactJson(model::ToJson(full)),
              R"({"dpid":1,"cookie":35400000000,"cookie_mask":7,"table_id":0,"priority":50,"idle_timeout":3,)"
              R"("hard_timeout":4,"match":{"in_port":10},"actions":[{"type":"PUSH_VLAN","ethertype":33024},)"
              R"({"type":"SET_FIELD","field":"vlan_vid","value":4329},{"type":"GOTO_TABLE","table_id":60},)"
              R"({"type":"OUTPUT","port":"NORMAL"},{"type":"METER","meter_id":9},{"type":"POP_VLAN"}]})");
}

TEST(FlowModel, MatchKeysAreWrittenInByteOrderWhateverTheInsertionOrder) {
    model::FlowMatch m;
    m["in_port"] = 7;
    m["eth_type"] = 2054;
    m["arp_tpa"] = "10.0.0.5";
    m["Z_upper"] = 1;  // upper case sorts before lower case
    EXPECT_EQ(model::MatchJSON(m), R"({"Z_upper":1,"arp_tpa":"10.0.0.5","eth_type":2054,"in_port":7})");
    // A plain JSON object is sorted too: "cookie" comes before "cookie_mask", whose prefix it is.
    // Only ToJson of an entry keeps its own field order, with dpid first.
    nlohmann::json payload = {{"table_id", 255}, {"dpid", 2}, {"cookie_mask", 1}, {"cookie", 5}};
    EXPECT_EQ(model::CompactJson(payload), R"({"cookie":5,"cookie_mask":1,"dpid":2,"table_id":255})");
}

TEST(FlowModel, MeterEntryLeavesOutEmptyLists) {
    // Flags and Bands disappear as whole keys when empty; neither is written as [].
    model::RyuMeterEntry m{.DPID = 2, .MeterID = 3, .Flags = {}, .Bands = {}};
    EXPECT_EQ(model::CompactJson(model::ToJson(m)), R"({"dpid":2,"meter_id":3})");
    m.Flags = {"KBPS", "BURST"};
    m.Bands = {{.Type = "DROP", .Rate = 1000, .BurstSize = 100}};
    EXPECT_EQ(
        model::CompactJson(model::ToJson(m)),
        R"({"dpid":2,"meter_id":3,"flags":["KBPS","BURST"],"bands":[{"type":"DROP","rate":1000,"burst_size":100}]})");
}

TEST(FlowModel, InvalidUtf8InAValueDoesNotThrow) {
    // nlohmann's dump throws on invalid UTF-8 by default. Here each of the two bad bytes must
    // become one U+FFFD, which is EF BF BD in UTF-8.
    model::FlowMatch m{{"dl_src", std::string("\xff\xfe")}};
    EXPECT_EQ(model::MatchJSON(m), "{\"dl_src\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(Cookie, SmallIdsAreBaseOrIdOthersStayDistinct) {
    struct Case {
        int64_t id;
        uint64_t want;
    };
    // The base value 35400000000 has its nine lowest bits clear, so for ids 1 to 511 the OR is the
    // same as adding: id 5 gives 35400000005. Bits 512 and 8192 are already set in the base, so
    // OR-ing those ids would give the base value itself, as id 0 would. Such ids go under the wide
    // flag.
    for (auto c : std::vector<Case>{{5, 35400000005ull},
                                    {1, model::kCookieBase | 1},
                                    {511, model::kCookieBase | 511},
                                    {0, model::kWideCookieFlag},
                                    {512, model::kWideCookieFlag | 512},
                                    {8192, model::kWideCookieFlag | 8192}}) {
        auto got = model::CookieForKvmId(c.id);
        ASSERT_TRUE(got) << c.id;
        EXPECT_EQ(*got, c.want) << c.id;
    }
    // Every id up to past the base value's third bit (65536) has its own
    // cookie, none equal to the base value, all storable as signed 64-bit.
    std::set<uint64_t> seen{model::kCookieBase};
    for (int64_t id = 0; id <= 70000; ++id) {
        auto got = model::CookieForKvmId(id);
        ASSERT_TRUE(got);
        EXPECT_TRUE(seen.insert(*got).second) << "cookie of id " << id << " is not distinct";
        EXPECT_LE(*got, static_cast<uint64_t>(INT64_MAX));
    }
    // Ids outside the range the scheme can hold are refused; a wrapped value could land on another
    // guest's cookie.
    EXPECT_FALSE(model::CookieForKvmId(-1));
    EXPECT_FALSE(model::CookieForKvmId(int64_t{1} << 62));
}

TEST(BuildFlowEntries, SevenEntriesForOneAddress) {
    // The port's outgoing traffic goes through tables 0, 24, 25 and 60: the type, then the
    // sender's IP address, then the MAC. ARP (2054) and IPv4 (2048) have their own entries in
    // tables 0 and 24 and share the one in table 25, which names no eth_type. Entries 4 and 7 are
    // the way back in from port 10, where the VLAN tag is pushed before table 60.
    auto e = utils::BuildFlowEntries(2, 35400000005ull, 7, "52:54:00:aa:bb:cc", "10.0.0.5");
    // ASSERT, because the loop below indexes seven entries.
    ASSERT_EQ(e.size(), 7u);
    std::vector<std::string> want = {
        R"({"dpid":2,"cookie":35400000005,"table_id":0,"priority":50,"match":{"eth_type":2054,"in_port":7},"actions":[{"type":"GOTO_TABLE","table_id":24}]})",
        R"({"dpid":2,"cookie":35400000005,"table_id":24,"priority":50,"match":{"arp_spa":"10.0.0.5","eth_type":2054,"in_port":7},"actions":[{"type":"GOTO_TABLE","table_id":25}]})",
        R"({"dpid":2,"cookie":35400000005,"table_id":25,"priority":50,"match":{"dl_src":"52:54:00:aa:bb:cc","in_port":7},"actions":[{"type":"GOTO_TABLE","table_id":60}]})",
        R"({"dpid":2,"cookie":35400000005,"table_id":0,"priority":110,"match":{"arp_tpa":"10.0.0.5","eth_type":2054,"in_port":10},"actions":[{"type":"PUSH_VLAN","ethertype":33024},{"type":"SET_FIELD","field":"vlan_vid","value":4329},{"type":"GOTO_TABLE","table_id":60}]})",
        R"({"dpid":2,"cookie":35400000005,"table_id":0,"priority":50,"match":{"eth_type":2048,"in_port":7},"actions":[{"type":"GOTO_TABLE","table_id":24}]})",
        R"({"dpid":2,"cookie":35400000005,"table_id":24,"priority":50,"match":{"eth_type":2048,"in_port":7,"nw_src":"10.0.0.5"},"actions":[{"type":"GOTO_TABLE","table_id":25}]})",
        R"({"dpid":2,"cookie":35400000005,"table_id":0,"priority":50,"match":{"dl_dst":"52:54:00:aa:bb:cc","eth_type":2048,"in_port":10},"actions":[{"type":"PUSH_VLAN","ethertype":33024},{"type":"SET_FIELD","field":"vlan_vid","value":4329},{"type":"GOTO_TABLE","table_id":60}]})",
    };
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(model::CompactJson(model::ToJson(e[i])), want[i]) << "entry " << i + 1;
}

TEST(BuildFlowEntries, UplinkSelectorGivesTheReturnPort) {
    struct Case {
        uint64_t selector;
        int port;
        bool logged;
    };
    // Selectors 2 and 10 both mean return port 10 and log nothing. Any other value, 3 here, is
    // used as the port itself and leaves a log line.
    for (auto c : std::vector<Case>{{2, 10, false}, {10, 10, false}, {3, 3, true}}) {
        // A new capture for each case, so a line logged for one selector cannot count for the
        // next.
        test::LogCapture log;
        auto e = utils::BuildFlowEntries(c.selector, 1, 7, "m", "a");
        EXPECT_EQ(e[3].Match.at("in_port"), c.port) << c.selector;
        EXPECT_EQ(e[6].Match.at("in_port"), c.port) << c.selector;
        // The selector changes only the return port; the entries still go to switch 2.
        for (const auto& f : e) EXPECT_EQ(f.DPID, 2u);
        EXPECT_EQ(log.contains("检测到DPID不为2："), c.logged) << c.selector;
    }
}

// The forms the builder makes from are the forms recognised: every entry
// built, QoS entries included, reads back as its own form with the values
// it was built from.
TEST(FlowForms, EveryBuiltEntryIsRecognisedAsItsOwnForm) {
    // Upper-case MAC and a selector that gives port 3, so the round trip is not limited to the
    // usual spelling and uplink.
    const auto built = utils::BuildFlowEntries(3, 35400000005ull, 7, "52:54:00:AA:BB:CC", "10.0.0.5");
    // Entries and forms correspond by index: a form added or moved in one has to be matched in the
    // other.
    ASSERT_EQ(built.size(), utils::NicFlowForms().size());
    for (size_t i = 0; i < built.size(); ++i) {
        const auto& e = built[i];
        auto r = utils::RecogniseFlow(e.TableID, e.Priority, e.Match, e.Actions);
        ASSERT_TRUE(r) << "entry " << i + 1 << ": " << r.error().text();
        // Compares addresses, not contents: the recogniser must return a pointer into the shared
        // list of forms, so a copy would fail here.
        EXPECT_EQ(r->form, &utils::NicFlowForms()[i]) << "entry " << i + 1;
        EXPECT_EQ(r->form->returnPath, i == 3 || i == 6) << "entry " << i + 1;
        const auto& v = r->values;
        // Builds the entry again from the values read out of it. Equal matches mean that
        // recognition lost nothing the form uses, the spelling of the MAC included.
        EXPECT_EQ(utils::EntryOfForm(*r->form, 2, e.Cookie, v).Match, e.Match) << "entry " << i + 1;
    }
    // One set of values serves both QoS forms: the upload form matches on the NIC port alone and
    // the download form on the MAC alone, as the last two checks show.
    const utils::FormValues qos{.nicPort = 7, .uplinkPort = 0, .address = "", .mac = "52:54:00:aa:bb:cc", .meterId = 9};
    for (const auto* form : {&utils::QosUploadForm(), &utils::QosDownloadForm()}) {
        const auto e = utils::EntryOfForm(*form, 2, 35400000005ull, qos);
        EXPECT_EQ(model::InstructionsJSON(e.Actions),
                  R"([{"type":"METER","meter_id":9},{"type":"OUTPUT","port":"NORMAL"}])");
        EXPECT_EQ(e.TableID, 60);
        EXPECT_EQ(e.Priority, 200);
        auto r = utils::RecogniseFlow(e.TableID, e.Priority, e.Match, e.Actions);
        ASSERT_TRUE(r) << form->name << ": " << r.error().text();
        EXPECT_EQ(r->form, form);
        EXPECT_EQ(r->values.meterId, 9u);
    }
    EXPECT_EQ(model::MatchJSON(utils::EntryOfForm(utils::QosUploadForm(), 2, 1, qos).Match), R"({"in_port":7})");
    EXPECT_EQ(model::MatchJSON(utils::EntryOfForm(utils::QosDownloadForm(), 2, 1, qos).Match),
              R"({"dl_dst":"52:54:00:aa:bb:cc"})");
}

// Entries one step away from a form: none is one.
TEST(FlowForms, EntriesTheBuilderNeverMakesAreNotRecognised) {
    // The same kind of entries that are recognised in the test above, so each edit below is what
    // makes the difference.
    const auto built = utils::BuildFlowEntries(2, 35400000005ull, 7, "52:54:00:aa:bb:cc", "10.0.0.5");
    struct Case {
        const char* what;
        int table, priority;
        model::FlowMatch match;
        std::vector<model::Action> actions;
    };
    // Copies entry i, counted from 0, and applies one edit; the shared list stays unchanged for
    // the next case. The name is left blank because the pair around the Case carries it.
    auto changed = [&](size_t i, auto edit) {
        model::FlowEntry e = built[i];
        edit(e);
        return Case{"", e.TableID, e.Priority, e.Match, e.Actions};
    };
    // Each row would pass a looser check: a missing in_port would match every port, an address
    // with /8 covers a range, a port given as text or as -1 is no port number. Index 3 is the ARP
    // return entry, whose second action sets the VLAN, so changing its value or swapping it with
    // the push must be noticed. The QoS rows have the right table and priority and fail on their
    // actions alone.
    std::vector<std::pair<const char*, Case>> cases = {
        {"drop-all", {"", 0, 65535, {}, {}}},
        {"no in_port", changed(0, [](model::FlowEntry& e) { e.Match.erase("in_port"); })},
        {"an extra field", changed(1, [](model::FlowEntry& e) { e.Match["nw_dst"] = "10.0.0.9"; })},
        {"another EtherType", changed(4, [](model::FlowEntry& e) { e.Match["eth_type"] = 34525; })},
        {"OUTPUT to a port", changed(2,
                                     [](model::FlowEntry& e) {
                                         // Taken from OUTPUT to NORMAL with the port replaced, so
                                         // the action type stays right and only its target
                                         // differs.
                                         model::Action out = model::Action::OutputNormal();
                                         out.Port = 3;
                                         e.Actions = {out};
                                     })},
        {"another table", changed(2, [](model::FlowEntry& e) { e.TableID = 26; })},
        {"another priority", changed(5, [](model::FlowEntry& e) { e.Priority = 51; })},
        {"an address that is none", changed(1, [](model::FlowEntry& e) { e.Match["arp_spa"] = "10.0.0.0/8"; })},
        {"a MAC that is none", changed(6, [](model::FlowEntry& e) { e.Match["dl_dst"] = "ff:ff"; })},
        {"a port that is text", changed(0, [](model::FlowEntry& e) { e.Match["in_port"] = "7"; })},
        {"a negative port", changed(0, [](model::FlowEntry& e) { e.Match["in_port"] = -1; })},
        {"another VLAN pushed", changed(3, [](model::FlowEntry& e) { e.Actions[1].Value = 4330; })},
        {"actions reordered", changed(3, [](model::FlowEntry& e) { std::swap(e.Actions[0], e.Actions[1]); })},
        {"no tag on the return path",
         changed(6, [](model::FlowEntry& e) { e.Actions = {model::Action::GotoTable(60)}; })},
        {"a QoS entry with meter 0",
         {"", 60, 200, {{"in_port", 7}}, {model::Action::Meter(0), model::Action::OutputNormal()}}},
        {"a QoS entry that goes on to a table",
         {"", 60, 200, {{"in_port", 7}}, {model::Action::Meter(3), model::Action::GotoTable(61)}}},
    };
    for (const auto& [what, c] : cases) {
        auto r = utils::RecogniseFlow(c.table, c.priority, c.match, c.actions);
        // The message reads r->form, which exists only if the entry was wrongly recognised; it is
        // evaluated in that case alone.
        ASSERT_FALSE(r) << what << " was taken for " << r->form->name;
        EXPECT_EQ(r.error().text().rfind("不是本机为虚拟机网卡生成的流表形式 (表 ", 0), 0u) << what;
    }
}

class RyuClientTest : public ::testing::Test {
protected:
    // Has to come before client, whose initialiser asks it for its URL.
    test::FakeController ctl;
    utils::RyuClient client{ctl.url(), std::chrono::seconds(5)};
};

TEST_F(RyuClientTest, PostsCompactBodyOverOneKeptAliveConnection) {
    test::LogCapture log;
    FlowEntry e;
    e.DPID = 2;
    e.Cookie = 9;
    e.Match = {{"in_port", 1}};
    ASSERT_TRUE(client.SendFlowToRyu("/add", e));
    // Sent as a plain JSON object, so the keys arrive sorted, with cookie before dpid, unlike the
    // entry posted just before.
    ASSERT_TRUE(client.SendFlowToRyu("/delete", nlohmann::json{{"dpid", 2}, {"cookie", 9}}));
    ASSERT_TRUE(
        client.SendMeterToRyu("/modify", model::RyuMeterEntry{.DPID = 2, .MeterID = 4, .Flags = {}, .Bands = {}}));
    auto posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].path, "/stats/flowentry/add");
    EXPECT_EQ(posts[0].body, R"({"dpid":2,"cookie":9,"table_id":0,"priority":0,"match":{"in_port":1}})");
    EXPECT_EQ(posts[1].path, "/stats/flowentry/delete");
    EXPECT_EQ(posts[1].body, R"({"cookie":9,"dpid":2})");
    EXPECT_EQ(posts[2].path, "/stats/meterentry/modify");
    // The same remote port on all three posts means the same TCP connection, so flow and meter
    // calls share it.
    EXPECT_EQ(posts[1].remotePort, posts[0].remotePort);
    EXPECT_EQ(posts[2].remotePort, posts[0].remotePort);
    // The log holds an indented copy of the entry for reading, while the body on the wire is
    // compact.
    EXPECT_TRUE(log.contains("--- 发往 Ryu 的请求 (/add) ---\n{\n  \"dpid\": 2,"));
    EXPECT_TRUE(log.contains("--- 发往 Ryu 的 Meter 请求 (/modify) ---"));
}

TEST_F(RyuClientTest, ConcurrentCallersEachGetAConnection) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k)
                if (client.SendFlowToRyu("/add", nlohmann::json{{"n", i * 100 + k}})) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 80);
    std::set<std::string> bodies;
    for (const auto& p : ctl.Posts()) bodies.insert(p.body);
    EXPECT_EQ(bodies.size(), 80u);
}

TEST(RyuClientBatch, PostsEveryEntryWithinTheWindowAndStopsAfterARefusal) {
    test::FakeController ctl;
    // Slow answers keep several posts in flight at once.
    ctl.SetDelay(std::chrono::milliseconds(20));
    constexpr size_t kWindow = 4;
    utils::RyuClient client(ctl.url(), std::chrono::seconds(5), kWindow);
    std::vector<FlowEntry> entries(20);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].DPID = 2;
        // Makes each body unique, so the set below counts entries and not just posts.
        entries[i].Priority = static_cast<int>(i);
    }
    auto results = client.SendFlowsToRyu("/add", entries);
    ASSERT_EQ(results.size(), entries.size());
    for (const auto& r : results) EXPECT_TRUE(r);
    std::set<std::string> bodies;
    std::set<int> connections;
    for (const auto& p : ctl.Posts()) {
        EXPECT_EQ(p.path, "/stats/flowentry/add");
        bodies.insert(p.body);
        connections.insert(p.remotePort);
    }
    EXPECT_EQ(bodies.size(), entries.size());
    // At most one connection per place in the window, and more than one, which shows that posts
    // really overlapped.
    EXPECT_LE(connections.size(), kWindow);
    EXPECT_GT(connections.size(), 1u);

    // A refusing controller: the posts already started fail with its text,
    // the rest is never sent, and the first failure comes first.
    ctl.Clear();
    ctl.SetPostReply(400, "no such switch");
    // Every post is refused now. Once a failure is seen no new post starts, so the controller gets
    // between one and four of the twenty, yet the result still has one status per entry.
    results = client.SendFlowsToRyu("/add", entries);
    ASSERT_EQ(results.size(), entries.size());
    const size_t sent = ctl.Posts().size();
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, kWindow);
    // ASSERT guards the read of the error. The first entry is always sent, so its failure carries
    // the controller's own text.
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().text(), "ryu 返回错误码: 400, 详情: no such switch");
    size_t refused = 0, unsent = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_FALSE(results[i]);
        // Unsent entries are known by this text. The results stay in entry order, refused ones
        // first and unsent ones after, so a refused entry behind an unsent one is a failure.
        if (results[i].error().text() == "未发送: 同一批次中先前的请求已失败") {
            ++unsent;
        } else {
            EXPECT_EQ(unsent, 0u) << "a post after an unsent entry at " << i;
            ++refused;
        }
    }
    // What the results call refused must be exactly what the controller received; an entry
    // reported as unsent must not have gone out.
    EXPECT_EQ(refused, sent);
    EXPECT_EQ(refused + unsent, entries.size());
}

TEST_F(RyuClientTest, RefusalCarriesStatusAndBody) {
    ctl.SetPostReply(400, "Invalid syntax");
    auto st = client.SendFlowToRyu("/add", FlowEntry{});
    // Flow and meter calls report a refusal in the same form, with the status and the controller's
    // body.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "ryu 返回错误码: 400, 详情: Invalid syntax");
    auto m = client.SendMeterToRyu("/add", model::RyuMeterEntry{});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "ryu 返回错误码: 400, 详情: Invalid syntax");
}

TEST(RyuClient, UnreachableControllerAndHungControllerFail) {
    int port = 0;
    {
        // Lives only for this block: afterwards its port is known and nobody listens there.
        test::FakeController gone;
        port = gone.port();
    }
    utils::RyuClient down("http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    auto st = down.SendFlowToRyu("/add", FlowEntry{});
    ASSERT_FALSE(st);
    // The error names the method and the full URL, so a wrong controller address can be read from
    // the message.
    EXPECT_NE(st.error().text().find("Post \"http://127.0.0.1:" + std::to_string(port) + "/stats/flowentry/add\""),
              std::string::npos)
        << st.error().text();
    auto p = down.GetOfPortByName(2, "x");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text().rfind("请求 Ryu 获取端口信息失败: ", 0), 0u) << p.error().text();

    test::FakeController hung;
    // Twice the client's 1 s limit, so the call ends by timeout while the connection itself is
    // fine.
    hung.SetDelay(std::chrono::milliseconds(2000));
    utils::RyuClient impatient(hung.url(), std::chrono::seconds(1));
    auto late = impatient.SendFlowToRyu("/add", FlowEntry{});
    EXPECT_FALSE(late);
    // The late answer to the first post may still arrive on the old connection. If that were
    // reused, it could be read as the reply to the next post.
    hung.SetDelay(std::chrono::milliseconds(0));
    // The connection that timed out is not reused.
    EXPECT_TRUE(impatient.SendFlowToRyu("/add", FlowEntry{}));
}

TEST_F(RyuClientTest, PortLookup) {
    // Covers the forms a port_no can take: a number, a fraction, digits as text, "LOCAL", other
    // text, and a list. Two names occur twice, to show which entry counts.
    ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"kvm5-2.0","port_no":7},)"
                    R"({"name":"odd","port_no":[1]},{"name":"odd","port_no":"12"},{"name":"frac","port_no":3.9},)"
                    R"({"name":"bad","port_no":"x1"},{"name":"dup","port_no":4},{"name":"dup","port_no":5}])");
    struct Case {
        std::string name;
        int64_t want;  // -1: error
        std::string error;
    };
    // LOCAL becomes 65534, 3.9 is cut to 3, and the first "dup" wins. For "odd" the list is
    // skipped and the text "12" is read from the second entry. "bad" is found but has no number,
    // so its error quotes the value. The last row is a prefix of an existing name and must not
    // match it.
    for (const auto& c : std::vector<Case>{
             {"kvm5-2.0", 7, ""},
             {"Ovs-Br", 65534, ""},
             {"odd", 12, ""},  // a port_no that is neither number nor text is passed over
             {"frac", 3, ""},
             {"dup", 4, ""},
             {"bad", -1, "端口 bad 的编号无法解析: \"x1\""},
             {"kvm5-2", -1, "在交换机(DPID:2)中未找到名为 kvm5-2 的端口"},
         }) {
        auto got = client.GetOfPortByName(2, c.name);
        if (c.want >= 0) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST_F(RyuClientTest, LookupErrors) {
    // A well-formed answer that is keyed by another switch, so the one asked for is missing.
    ctl.SetGet("/stats/portdesc/3", 200, R"({"1":[]})");
    ctl.SetGet("/stats/portdesc/4", 500, "boom");
    ctl.SetGet("/stats/portdesc/6", 200, R"({"6":"nope"})");
    ctl.SetGet("/stats/portdesc/7", 200, R"({"7":[]})");
    ctl.SetGet("/stats/portdesc/8", 200, R"({"8":[{"name":"p1","port_no":1}]})");
    ctl.SetGet("/stats/portdesc/9", 200, "not json");

    struct Case {
        uint64_t dpid;
        std::string portError;
        std::string bridgeError;
    };
    // Both lookups read the same answers but word and sort the errors differently. An empty list
    // (7) means "no such port" to the first and "no port list" to the second. Switch 8 has a port
    // but no LOCAL one, which only the bridge lookup needs.
    for (const auto& c : std::vector<Case>{
             {3, "ryu 中找不到 DPID 为 3 的交换机", "Ryu 返回的数据中未找到交换机 3 的端口列表"},
             {4, "ryu 接口响应异常: HTTP 500", "ryu 接口响应异常: HTTP 500"},
             {6, "解析 Ryu 端口数据失败: ", "解析 Ryu 端口 JSON 数据失败: "},
             {7, "在交换机(DPID:7)中未找到名为 x 的端口", "Ryu 返回的数据中未找到交换机 7 的端口列表"},
             {8, "在交换机(DPID:8)中未找到名为 x 的端口", "未在交换机 8 中找到 LOCAL 端口 (无法推断网桥名称)"},
             {9, "解析 Ryu 端口数据失败: ", "解析 Ryu 端口 JSON 数据失败: "},
         }) {
        auto p = client.GetOfPortByName(c.dpid, "x");
        ASSERT_FALSE(p) << c.dpid;
        // Only the start is compared, because the parser's own message may follow the fixed text.
        EXPECT_EQ(p.error().text().rfind(c.portError, 0), 0u) << c.dpid << ": " << p.error().text();
        auto b = client.GetBridgeNameByDpid(c.dpid);
        ASSERT_FALSE(b) << c.dpid;
        EXPECT_EQ(b.error().text().rfind(c.bridgeError, 0), 0u) << c.dpid << ": " << b.error().text();
    }
}

TEST_F(RyuClientTest, BridgeNameFromTheLocalPort) {
    // The bridge is named after its local port, which may be written as "LOCAL", as 65534 or as
    // 4294967294, OpenFlow's reserved number for it in 16 and 32 bits. Switch 6 has two
    // candidates, and the first in the list is taken.
    ctl.SetPorts(1, R"([{"name":"eth0","port_no":1},{"name":"Flow-Out","port_no":"LOCAL"}])");
    ctl.SetPorts(5, R"([{"name":"p","port_no":2},{"name":"Br5","port_no":4294967294}])");
    ctl.SetPorts(6, R"([{"name":"Br6","port_no":65534},{"name":"other","port_no":"LOCAL"}])");
    // value_or turns a failed lookup into a plain mismatch with "?", so the other two are still
    // checked.
    EXPECT_EQ(client.GetBridgeNameByDpid(1).value_or("?"), "Flow-Out");
    EXPECT_EQ(client.GetBridgeNameByDpid(5).value_or("?"), "Br5");
    EXPECT_EQ(client.GetBridgeNameByDpid(6).value_or("?"), "Br6");
}

}  // namespace
}  // namespace vantrel
