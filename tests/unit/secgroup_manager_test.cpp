// The security-group manager against a real database file and the real
// kernel maps: operations, their texts, counts, the flush and the restore.

#include <gtest/gtest.h>

#include <bpf/bpf.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "model/secgroup_requests.h"
#include "service/sg_manager.h"
#include "utils/db/init.h"
#include "utils/secgroup/guest_port.h"
#include "utils/secgroup/rule_codec.h"

namespace vantrel::secgroup {
namespace {

using service::InitSGManager;
using service::RuleInput;
using service::SGManager;
using test::TempDir;

// Directions are the guest's, not the host interface's. The link tests therefore find sg_in on the
// egress hook, where the host sends towards the guest, and sg_out on the ingress hook.
constexpr auto IN = model::SgDirection::In;
constexpr auto OUT = model::SgDirection::Out;

// Gives each test its own temporary directory, database and manager. The manager is the part that
// restart() replaces, while the database handle lives through the whole test, so whatever a
// restarted manager knows must have come from the stored rows. Tests compare three views of one
// operation: the rows, the kernel maps and the log text.
class SGManagerTest : public ::testing::Test {
protected:
    // A failed ASSERT here is fatal for the test: gtest then skips the body, so no test runs with
    // a null mgr_.
    void SetUp() override {
        auto db = db::InitDB(tmp_.file("sg.db"));
        ASSERT_TRUE(db) << db.error().text();
        db_ = *db;
        auto m = InitSGManager(db_);
        ASSERT_TRUE(m) << m.error().text();
        mgr_ = std::move(*m);
    }

    // The old manager is destroyed before the new one is built, so two managers never work on the
    // same interfaces and database at once. db_ is kept and handed to the new manager.
    void restart() {
        mgr_.reset();
        auto m = InitSGManager(db_);
        ASSERT_TRUE(m) << m.error().text();
        mgr_ = std::move(*m);
    }

    // Reads the group's rule counter for one direction. A missing entry gives nullopt and a stored
    // zero gives 0, and the tests rely on the difference: a group whose last inbound rule was
    // removed must still report 0. Any dir other than "IN" selects the outbound map.
    std::optional<uint32_t> count(const char* dir, uint32_t sg) {
        const auto& o = mgr_->Objects();
        uint32_t v = 0;
        if (bpf_map_lookup_elem(std::string(dir) == "IN" ? o.SgRuleCountIn() : o.SgRuleCountOut(), &sg, &v) != 0)
            return std::nullopt;
        return v;
    }

    std::optional<rule_value> kernelRule(const char* dir, uint32_t sg, uint8_t proto, const char* src, const char* dst,
                                         uint16_t sport, uint16_t dport) {
        const auto& o = mgr_->Objects();
        rule_key k = MakeRuleKey(sg, proto, src, dst, sport, dport);
        rule_value v;
        if (bpf_map_lookup_elem(std::string(dir) == "IN" ? o.SgRulesIn() : o.SgRulesOut(), &k, &v) != 0)
            return std::nullopt;
        return v;
    }

    // Id of the group's current inner map, 0 when it has none.
    uint32_t cacheId(uint32_t sg) {
        // From user space, a lookup in a map of maps yields the id of the inner map. Kernel map
        // ids start at 1, so 0 is free to mean "none". A changed id shows that a fresh inner map
        // was swapped in, which is how the tests recognise a flush.
        uint32_t id = 0;
        if (bpf_map_lookup_elem(mgr_->Objects().ConntrackContainer(), &sg, &id) != 0) return 0;
        return id;
    }

    // Returns the number of rows the query yields. A failed query gives -1, not 0, so it cannot
    // satisfy a check that expects no rows. EXPECT is used because ASSERT needs a function
    // returning void.
    int64_t rows(const std::string& sql) {
        auto r = db_->Query(sql);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? static_cast<int64_t>(r->size()) : -1;
    }

    // Members are destroyed in reverse order: first the manager, then this fixture's database
    // handle, then the directory holding the file. Keep the order, or the directory would go while
    // the database is still in use.
    TempDir tmp_;
    std::shared_ptr<db::Database> db_;
    std::unique_ptr<SGManager> mgr_;
};

// Shortens the common case with an empty source address and source port 0. Tests that depend on
// how the source is spelled build RuleInput themselves.
RuleInput rule(uint32_t sg, model::SgDirection dir, uint8_t proto, const char* dst, uint16_t dport, uint8_t action,
               uint32_t priority) {
    return RuleInput{sg, dir, proto, "", dst, 0, dport, action, priority};
}

TEST_F(SGManagerTest, NewGroupHasTwoDefaultRulesCountsOneAndACache) {
    test::LogCapture log;
    ASSERT_TRUE(mgr_->CreateSecurityGroup(7, "web", "front"));
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records WHERE sg_id = 7"), 2);
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records WHERE sg_id = 7 AND direction = 'IN' AND action = 0 AND "
                   "priority = 10000 AND src_ip = '0.0.0.0' AND protocol = '0'"),
              1);
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records WHERE sg_id = 7 AND direction = 'OUT' AND action = 1 AND "
                   "priority = 10000"),
              1);
    EXPECT_EQ(count("IN", 7), 1u);
    EXPECT_EQ(count("OUT", 7), 1u);
    auto in = kernelRule("IN", 7, 0, "", "", 0, 0);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->action, SG_ACTION_DROP);
    EXPECT_EQ(in->priority, 10000u);
    // The connection cache exists as soon as the group does, before any interface is bound to it.
    EXPECT_NE(cacheId(7), 0u);
    EXPECT_NE(log.text().find("⚡ [O(1) Flush] 安全组 7 策略变更，已秒级无遍历硬刷新连接跟踪表！"), std::string::npos);

    // A second create with the same id must change nothing: the name stays 'web' and the rule rows
    // stay at two, so no second pair of defaults is added.
    auto again = mgr_->CreateSecurityGroup(7, "other", "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "冲突：安全组 ID 7 已存在");
    EXPECT_EQ(rows("SELECT * FROM security_group_records WHERE name = 'web'"), 1);
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records"), 2);
}

TEST_F(SGManagerTest, AddRuleUpdatesSameIdentityAndFlushes) {
    ASSERT_TRUE(mgr_->CreateSecurityGroup(3, "g", ""));
    // Remembered so that the id after AddRule can be compared with it; a different id means the
    // cached connections were dropped with the old inner map.
    const uint32_t before = cacheId(3);
    ASSERT_TRUE(mgr_->AddRule(rule(3, IN, 6, "10.1.1.1", 22, 1, 50)));
    EXPECT_EQ(count("IN", 3), 2u);
    EXPECT_NE(cacheId(3), before);

    // Same group, direction, protocol, addresses and ports as above, with only action and priority
    // changed, so the rule is updated in place. The count stays at 2: the default plus this rule.
    // 9999 is the largest priority a custom rule may have.
    ASSERT_TRUE(mgr_->AddRule(rule(3, IN, 6, "10.1.1.1", 22, 0, 9999)));
    EXPECT_EQ(count("IN", 3), 2u);
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records WHERE sg_id = 3 AND action = 0 AND priority = 9999 AND "
                   "dst_port = 22"),
              1);
    auto k = kernelRule("IN", 3, 6, "", "10.1.1.1", 0, 22);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->action, 0);
    EXPECT_EQ(k->priority, 9999u);

    // The limit is exclusive: 9999 was accepted above and 10000 is refused. Custom rules thus stay
    // numerically below the default rules, which sit at 10000.
    auto refused = mgr_->AddRule(rule(3, IN, 6, "10.1.1.1", 22, 1, 10000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "无效优先级：自定义规则的优先级必须小于 10000");

    // Priority 0 is stored as 0, as the kernel has it.
    ASSERT_TRUE(mgr_->AddRule(rule(3, OUT, 17, "", 53, 1, 0)));
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records WHERE sg_id = 3 AND direction = 'OUT' AND priority = 0"), 1);
}

TEST_F(SGManagerTest, EmptyAndZeroAddressAreTwoRowsOneKernelEntry) {
    ASSERT_TRUE(mgr_->CreateSecurityGroup(4, "g", ""));
    ASSERT_TRUE(mgr_->AddRule(RuleInput{4, IN, 6, "", "", 0, 80, 1, 10}));
    ASSERT_TRUE(mgr_->AddRule(RuleInput{4, IN, 6, "0.0.0.0", "", 0, 80, 0, 20}));
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records WHERE sg_id = 4 AND dst_port = 80"), 2);
    // The counter follows the rows, not the map entries: one default plus two custom rows make 3,
    // although the inbound map holds only two keys for this group.
    EXPECT_EQ(count("IN", 4), 3u);
    auto k = kernelRule("IN", 4, 6, "", "", 0, 80);
    ASSERT_TRUE(k);
    // Priority 20 comes from the second AddRule, so the last write is the one in force; the first
    // had 10.
    EXPECT_EQ(k->priority, 20u);
}

TEST_F(SGManagerTest, RemovingTheOnlyInRuleTurnsInboundFilteringOff) {
    ASSERT_TRUE(mgr_->CreateSecurityGroup(5, "g", ""));
    // A rule is found by its identity alone. The default is stored with priority 10000, yet
    // passing priority 0 still removes it.
    ASSERT_TRUE(mgr_->RemoveRule(RuleInput{5, IN, 0, "0.0.0.0", "0.0.0.0", 0, 0, 0, 0}));
    // The counter must drop to a stored 0 rather than vanish, and the outbound counter must not
    // move with it.
    EXPECT_EQ(count("IN", 5), 0u);
    EXPECT_EQ(count("OUT", 5), 1u);
    EXPECT_FALSE(kernelRule("IN", 5, 0, "", "", 0, 0));
    // Removing what does not exist is no error.
    EXPECT_TRUE(mgr_->RemoveRule(RuleInput{5, IN, 6, "", "", 0, 1, 0, 0}));
}

TEST_F(SGManagerTest, DeleteIsRefusedWhileBoundThenRemovesEverything) {
    ASSERT_TRUE(mgr_->CreateSecurityGroup(6, "g", ""));
    ASSERT_TRUE(mgr_->AddRule(rule(6, OUT, 6, "", 443, 0, 5)));
    ASSERT_TRUE(mgr_->AttachPrefixToSG(6, "kvm-none-a"));
    ASSERT_TRUE(mgr_->AttachPrefixToSG(6, "kvm-none-a"));  // twice: still one binding
    ASSERT_TRUE(mgr_->AttachPrefixToSG(6, "kvm-none-b"));
    // Three attach calls were made but the message says 2, since the repeated prefix added no
    // binding. The refusal must come before anything is removed, because the listing below still
    // shows the group with both bindings.
    auto refused = mgr_->DeleteSecurityGroup(6);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "拒绝删除：该安全组当前正绑定在 2 个虚拟机网卡上，请先解除所有绑定");

    auto list = mgr_->GetAllSecurityGroupStatus();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE((*list)[0].is_mounted);
    // attached_vms holds the bound prefixes as they were given, not the names of interfaces that
    // match them.
    EXPECT_EQ((*list)[0].attached_vms, (std::vector<std::string>{"kvm-none-a", "kvm-none-b"}));

    ASSERT_TRUE(mgr_->DetachPrefixFromSG(6, "kvm-none-a"));
    ASSERT_TRUE(mgr_->DetachPrefixFromSG(6, "kvm-none-b"));
    ASSERT_TRUE(mgr_->DeleteSecurityGroup(6));
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records WHERE sg_id = 6"), 0);
    EXPECT_EQ(rows("SELECT * FROM security_group_records"), 0);
    EXPECT_FALSE(kernelRule("OUT", 6, 6, "", "", 0, 443));
    EXPECT_FALSE(kernelRule("IN", 6, 0, "", "", 0, 0));
    // After the delete the inbound counter reads as a present 0, whereas the cache entry is gone,
    // which cacheId reports as 0 as well.
    EXPECT_EQ(count("IN", 6), 0u);
    EXPECT_EQ(cacheId(6), 0u);
    // Deleting an id that is no longer there succeeds, so a caller may repeat the call.
    EXPECT_TRUE(mgr_->DeleteSecurityGroup(6));  // unknown id
}

TEST_F(SGManagerTest, ListShowsUnboundGroupsWithEmptyListInIdOrder) {
    // Created as 20 then 10 and listed as 10 then 20, which shows the order comes from the id and
    // not from insertion.
    ASSERT_TRUE(mgr_->CreateSecurityGroup(20, "b", "second"));
    ASSERT_TRUE(mgr_->CreateSecurityGroup(10, "a", ""));
    auto list = mgr_->GetAllSecurityGroupStatus();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, 10u);
    EXPECT_FALSE((*list)[0].is_mounted);
    EXPECT_TRUE((*list)[0].attached_vms.empty());
    EXPECT_EQ((*list)[1].description, "second");
}

TEST_F(SGManagerTest, RestartRebuildsTheKernelStateFromTheDatabase) {
    ASSERT_TRUE(mgr_->CreateSecurityGroup(8, "g", ""));
    ASSERT_TRUE(mgr_->AddRule(rule(8, IN, 6, "", 8080, 1, 10)));
    // The stored outbound default has action 1 and priority 10000, but the request passes 0 for
    // both and still matches. Two inbound rows remain, the default and port 8080, hence the 2
    // rules in the restore message.
    ASSERT_TRUE(mgr_->RemoveRule(RuleInput{8, OUT, 0, "0.0.0.0", "0.0.0.0", 0, 0, 0, 0}));
    // Capture starts only now, so the messages searched below come from the restart and not from
    // the setup above.
    test::LogCapture log;
    restart();
    EXPECT_NE(log.text().find("🚀 安全组 eBPF 引擎已加载，正在从 SQLite 恢复历史状态..."), std::string::npos);
    EXPECT_NE(log.text().find("✅ 已成功将 2 条规则下发至 eBPF Map"), std::string::npos) << log.text();
    EXPECT_EQ(count("IN", 8), 2u);
    // A group without outbound rows still gets an explicit 0 on restore, the same state it had
    // before the restart.
    EXPECT_EQ(count("OUT", 8), 0u);
    ASSERT_TRUE(kernelRule("IN", 8, 6, "", "", 0, 8080));
    EXPECT_FALSE(kernelRule("OUT", 8, 0, "", "", 0, 0));
    EXPECT_NE(cacheId(8), 0u);
}

// A stored rule whose direction is neither IN nor OUT (the agent never writes
// one) is skipped on restore, in both maps alike, and counts in neither
// direction; deleting its group removes its row all the same.
TEST_F(SGManagerTest, StoredRuleWithAnUnknownDirectionIsSkipped) {
    ASSERT_TRUE(mgr_->CreateSecurityGroup(9, "g", ""));
    // Written straight to the table because the manager's interface takes a typed direction and
    // offers no way to store this text. The group now has three rows, of which two can be
    // restored.
    ASSERT_TRUE(
        db_->Exec("INSERT INTO sg_rule_records (sg_id, direction, protocol, src_ip, dst_ip, src_port, "
                  "dst_port, action, priority) VALUES (9, 'SIDEWAYS', '6', '', '', 0, 7070, 1, 5)"));
    test::LogCapture log;
    restart();
    EXPECT_NE(
        log.text().find(
            "⚠️ 跳过无法读取的安全组规则: 安全组规则方向无效: \"SIDEWAYS\"，必须是 IN 或 "
            "OUT"),
        std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("✅ 已成功将 2 条规则下发至 eBPF Map"), std::string::npos) << log.text();
    EXPECT_FALSE(kernelRule("IN", 9, 6, "", "", 0, 7070));
    EXPECT_FALSE(kernelRule("OUT", 9, 6, "", "", 0, 7070));
    EXPECT_EQ(count("IN", 9), 1u);
    EXPECT_EQ(count("OUT", 9), 1u);
    // Deletion must not depend on the direction being readable, otherwise the skipped row would
    // outlive its group.
    ASSERT_TRUE(mgr_->DeleteSecurityGroup(9));
    EXPECT_EQ(rows("SELECT * FROM sg_rule_records"), 0);
}

// Requests and stored rows go through one parser; the binding admits exactly
// the texts it takes.
TEST(SgDirection, OneParserForRequestsAndStoredRows) {
    // Only the all-upper and all-lower spellings are accepted. Mixed case, the empty text, longer
    // words and a trailing blank are refused, with no trimming or case folding.
    struct {
        const char* text;
        std::optional<model::SgDirection> want;
    } cases[] = {
        {"IN", IN},
        {"in", IN},
        {"OUT", OUT},
        {"out", OUT},
        {"In", std::nullopt},
        {"oUT", std::nullopt},
        {"", std::nullopt},
        {"INOUT", std::nullopt},
        {"IN ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = model::ParseSgDirection(c.text);
        EXPECT_EQ(parsed.has_value(), c.want.has_value());
        if (parsed && c.want) {
            EXPECT_EQ(*parsed, *c.want);
        }
        // The same text goes through the JSON binding with just a group id beside it, so whether
        // the request is accepted turns on the direction alone.
        auto bound = bind::FromJson<model::SecGroupRuleReq>(nlohmann::json{{"sg_id", 1}, {"direction", c.text}}.dump());
        EXPECT_EQ(bound.has_value(), c.want.has_value()) << (bound ? "" : bound.error().text());
    }
    // Output is always upper case, so "in" and "IN" lead to one stored spelling.
    EXPECT_EQ(model::SgDirectionText(IN), "IN");
    EXPECT_EQ(model::SgDirectionText(OUT), "OUT");
}

// Interfaces: a dummy link in this namespace, named like a guest NIC.
class SGManagerLinkTest : public SGManagerTest {
protected:
    // The random number keeps runs that share a network namespace from colliding. With 123 the
    // prefix is "kvm8123-", and adding "0.1" gives a valid guest NIC name. Linux allows 15
    // characters in an interface name, so the longest name built from it, with five digits and
    // "9-0.1", takes 14.
    void SetUp() override {
        SGManagerTest::SetUp();
        std::random_device rd;
        prefix_ = "kvm8" + std::to_string(rd() % 100000) + "-";
    }
    // Runs even when the test body stopped at a failed ASSERT, so links do not leak into later
    // tests. Deleting one end of a veth pair removes the other, which is why the peers are not
    // recorded. Errors are discarded because a link may already be gone.
    void TearDown() override {
        for (const auto& n : created_) run("ip link del " + n + " 2>/dev/null");
        for (const auto& n : tuntaps_) run("ip tuntap del dev " + n.first + " mode " + n.second + " 2>/dev/null");
    }
    // Returns the raw status from system(), where 0 means the command succeeded. Creating links
    // needs network administration rights.
    static int run(const std::string& cmd) { return std::system(cmd.c_str()); }
    // A veth pair (this kernel has no dummy links); the peer's name matches
    // no prefix of the test.
    std::string addLink(const std::string& name) {
        std::random_device rd;
        const std::string peer = "vsgp" + std::to_string(rd() % 1000000);
        EXPECT_EQ(run("ip link add " + name + " type veth peer name " + peer), 0);
        created_.push_back(name);
        return name;
    }
    // A persistent tun-driver device in `mode` "tap" or "tun".
    std::string addTunTap(const std::string& name, const std::string& mode) {
        EXPECT_EQ(run("ip tuntap add dev " + name + " mode " + mode), 0);
        // The mode is kept with the name because the delete command in TearDown needs both.
        tuntaps_.emplace_back(name, mode);
        return name;
    }
    // Returns 0 when the link is not found or the list cannot be read; real interface indexes
    // start at 1.
    static uint32_t ifindexOf(const std::string& name) {
        auto links = ListLinks();
        if (links)
            for (const auto& l : *links)
                if (l.name == name) return l.ifindex;
        return 0;
    }
    // Reads the group assigned to the interface in the kernel map. Protection has two halves, this
    // entry and the tc filters, so the tests check guardOf and filters() separately.
    std::optional<uint32_t> guardOf(const std::string& name) {
        const uint32_t ifindex = ifindexOf(name);
        uint32_t sg = 0;
        if (bpf_map_lookup_elem(mgr_->Objects().IfindexToSg(), &ifindex, &sg) != 0) return std::nullopt;
        return sg;
    }
    // Returns what tc prints for one hook. Error output goes into the same file, so a failing
    // command shows up in the assertion message.
    static std::string filters(const std::string& name, const char* hook) {
        TempDir t;
        run("tc filter show dev " + name + " " + hook + " > " + t.file("out") + " 2>&1");
        return TempDir::read(t.file("out"));
    }

    std::string prefix_;
    std::vector<std::string> created_;
    std::vector<std::pair<std::string, std::string>> tuntaps_;
};

TEST_F(SGManagerLinkTest, AttachGuardsMatchingLinksWithNamedFiltersAndDetachRemovesThem) {
    const std::string nic = addLink(prefix_ + "0.1");
    // With prefix "kvm8123-" the first link is "kvm8123-0.1" and this one is "kvm81239-0.1". The
    // dash keeps it out of the full prefix, while "kvm8123" without the dash matches both.
    const std::string longer = addLink(prefix_.substr(0, prefix_.size() - 1) + "9-0.1");  // only the broader prefix
    ASSERT_TRUE(mgr_->CreateSecurityGroup(30, "g", ""));
    test::LogCapture log;
    ASSERT_TRUE(mgr_->AttachPrefixToSG(30, prefix_));
    EXPECT_EQ(guardOf(nic), 30u);
    EXPECT_FALSE(guardOf(longer));
    EXPECT_NE(filters(nic, "ingress").find("sg_out"), std::string::npos) << filters(nic, "ingress");
    EXPECT_NE(filters(nic, "ingress").find("direct-action"), std::string::npos);
    EXPECT_NE(filters(nic, "egress").find("sg_in"), std::string::npos) << filters(nic, "egress");
    EXPECT_NE(
        log.text().find("🔒 网卡 " + nic + " (IfIndex: " + std::to_string(ifindexOf(nic)) + ") 已受安全组 30 保护"),
        std::string::npos)
        << log.text();

    // Attaching again re-creates the filters: still exactly one per hook.
    ASSERT_TRUE(mgr_->AttachPrefixToSG(30, prefix_));
    // Equal first and last positions mean that the name does not occur twice, so the second attach
    // replaced the filter instead of adding one beside it.
    const std::string in = filters(nic, "ingress");
    EXPECT_EQ(in.find("sg_out"), in.rfind("sg_out"));

    // A broader prefix in another group: last attach wins, detach removes.
    ASSERT_TRUE(mgr_->CreateSecurityGroup(31, "h", ""));
    const std::string broad = prefix_.substr(0, prefix_.size() - 1);
    ASSERT_TRUE(mgr_->AttachPrefixToSG(31, broad));
    EXPECT_EQ(guardOf(nic), 31u);
    EXPECT_EQ(guardOf(longer), 31u);
    // Detaching clears the interface even though group 30 is still bound to the narrower prefix:
    // the link is not handed back to 30. The one row left at the end is group 30's binding.
    ASSERT_TRUE(mgr_->DetachPrefixFromSG(31, broad));
    EXPECT_FALSE(guardOf(nic));
    EXPECT_EQ(filters(nic, "ingress").find("sg_out"), std::string::npos);
    EXPECT_EQ(rows("SELECT * FROM sg_interface_records"), 1);
}

TEST_F(SGManagerLinkTest, LinkCreatedAfterTheAttachIsGuardedToo) {
    ASSERT_TRUE(mgr_->CreateSecurityGroup(40, "g", ""));
    ASSERT_TRUE(mgr_->AttachPrefixToSG(40, prefix_));
    const std::string nic = addLink(prefix_ + "1.0");
    std::optional<uint32_t> guard;
    // The guard is set asynchronously once the new link is noticed, so poll for it: 200 rounds of
    // 25 ms allow about 5 seconds, and the loop ends early on success.
    for (int i = 0; i < 200 && !guard; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        guard = guardOf(nic);
    }
    EXPECT_EQ(guard, 40u);
    // The map entry appearing does not prove that the filters are installed, so they get a wait of
    // their own.
    for (int i = 0; i < 200 && filters(nic, "egress").find("sg_in") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(filters(nic, "egress").find("sg_in"), std::string::npos);
    EXPECT_NE(filters(nic, "ingress").find("sg_out"), std::string::npos);

    // After a restart the binding is applied again from the database.
    restart();
    // No polling here: links that already exist must be guarded by the time InitSGManager returns.
    EXPECT_EQ(guardOf(nic), 40u);
}

// A prefix also matches host links that are no guest NICs: they are never
// guarded, and the qdisc and filters another tool put on them stay. A tap
// device is a guest port whatever its name; a layer-3 tun device never is.
TEST_F(SGManagerLinkTest, OnlyGuestPortsAreGuardedAndHostLinksKeepTheirQdisc) {
    // The tag is the bound prefix and matches all the links, so only the guest port check can tell
    // them apart. At most "q" and six digits, it leaves exactly the eight characters "kvm7-2.0"
    // needs within the 15 an interface name may have.
    const std::string tag = "q" + std::to_string(std::random_device{}() % 1000000);
    const std::string host = addLink(tag + "h");
    const std::string guestNic = addLink(tag + "kvm7-2.0");
    const std::string tap = addTunTap(tag + "t", "tap");
    const std::string tun = addTunTap(tag + "u", "tun");

    // Another tool's classifier on the host link.
    ASSERT_TRUE(AddClsact(ifindexOf(host)).has_value());
    // The smallest useful classifier: put the OK verdict in register 0 and exit. It stands in for
    // another tool's program and lets every packet through.
    const bpf_insn pass[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, SG_TC_ACT_OK},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    // The 2 is the number of instructions in pass. The descriptor is only needed for loading and
    // attaching, since an attached filter holds its own reference to the program.
    UniqueFd prog(bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "host_tool", "GPL", pass, 2, nullptr));
    ASSERT_TRUE(prog);
    ASSERT_TRUE(AddBpfFilter(ifindexOf(host), TcHook::Ingress, prog.get(), "host_tool").has_value());

    ASSERT_TRUE(mgr_->CreateSecurityGroup(50, "g", ""));
    test::LogCapture log;
    ASSERT_TRUE(mgr_->AttachPrefixToSG(50, tag));
    EXPECT_EQ(guardOf(guestNic), 50u);
    EXPECT_EQ(guardOf(tap), 50u);
    EXPECT_NE(filters(tap, "egress").find("sg_in"), std::string::npos) << filters(tap, "egress");
    EXPECT_FALSE(guardOf(host));
    EXPECT_FALSE(guardOf(tun));
    EXPECT_EQ(filters(tun, "egress").find("sg_in"), std::string::npos);
    // Removing a clsact qdisc takes its filters with it, so finding host_tool still attached shows
    // that the qdisc was neither deleted nor re-created.
    EXPECT_NE(filters(host, "ingress").find("host_tool"), std::string::npos) << filters(host, "ingress");
    EXPECT_EQ(filters(host, "ingress").find("sg_out"), std::string::npos);
    EXPECT_EQ(filters(host, "egress").find("sg_in"), std::string::npos);
    EXPECT_NE(log.text().find("网卡 " + host + " 不是虚拟机网卡"), std::string::npos) << log.text();

    // Links that appear later: the host link is passed over. Its
    // notification comes first, so once the guest NIC created after it is
    // guarded, it has been handled.
    const std::string laterHost = addLink(tag + "h2");
    const std::string laterNic = addLink(tag + "kvm7-2.1");
    for (int i = 0; i < 200 && !guardOf(laterNic); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(guardOf(laterNic), 50u);
    EXPECT_FALSE(guardOf(laterHost));
    EXPECT_EQ(filters(laterHost, "egress").find("sg_in"), std::string::npos);

    // A restart re-applies the binding to guest ports only.
    restart();
    // Checked at once after the restart, as existing links are handled during initialisation. The
    // host link must be passed over on this path too, not only on attach and on link
    // notifications.
    EXPECT_EQ(guardOf(guestNic), 50u);
    EXPECT_FALSE(guardOf(host));
    EXPECT_NE(filters(host, "ingress").find("host_tool"), std::string::npos);

    // Detach unloads the guest ports and leaves the host link alone.
    ASSERT_TRUE(mgr_->DetachPrefixFromSG(50, tag));
    EXPECT_FALSE(guardOf(tap));
    EXPECT_EQ(filters(guestNic, "egress").find("sg_in"), std::string::npos);
    EXPECT_NE(filters(host, "ingress").find("host_tool"), std::string::npos) << filters(host, "ingress");
}

// Kernel failures keep their errno, and the callers that branch on it do: a
// discipline already there (EEXIST) counts as created, one already gone
// (ENOENT or EINVAL) as removed; a map entry that is not there is ENOENT.
TEST_F(SGManagerLinkTest, KernelFailuresKeepTheirErrno) {
    // No group is bound to this prefix, so the manager leaves the link alone and the calls below
    // are the only ones changing its qdisc and filters.
    const std::string nic = addLink(prefix_ + "3.0");
    const uint32_t ifindex = ifindexOf(nic);
    auto kernel = SecGroupKernel::Load({.trace = false});
    ASSERT_TRUE(kernel) << kernel.error().text();

    ASSERT_TRUE((*kernel)->RemoveClsact(ifindex)) << "never had one";
    // The raw calls report the errno, while the kernel object's methods absorb the harmless ones:
    // a second AddClsact fails with EEXIST, yet ReplaceClsact on the same link succeeds.
    ASSERT_TRUE(AddClsact(ifindex).has_value());
    auto again = AddClsact(ifindex);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sysErrno(), EEXIST);
    EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
    ASSERT_TRUE((*kernel)->ReplaceClsact(ifindex));
    ASSERT_TRUE((*kernel)->AttachFilter(ifindex, IN));
    EXPECT_NE(filters(nic, "egress").find("sg_in"), std::string::npos);
    ASSERT_TRUE((*kernel)->RemoveClsact(ifindex));
    EXPECT_EQ(filters(nic, "egress").find("sg_in"), std::string::npos);
    // The raw delete shows the error that RemoveClsact, called right after it, turns into success.
    auto gone = DeleteClsact(ifindex);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().sysErrno() == ENOENT || gone.error().sysErrno() == EINVAL) << gone.error().text();
    EXPECT_TRUE((*kernel)->RemoveClsact(ifindex)) << "already gone";

    // This key was never added. At this level the absence is reported, unlike the manager's
    // RemoveRule, which treats it as done.
    auto missing = (*kernel)->DeleteRule(OUT, MakeRuleKey(1, 6, "", "", 0, 1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sysErrno(), ENOENT);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    auto unguarded = (*kernel)->ClearInterfaceGroup(ifindex);
    ASSERT_FALSE(unguarded);
    EXPECT_EQ(unguarded.error().sysErrno(), ENOENT);
    const BpfMap<uint32_t, uint32_t> guards((*kernel)->Objects().IfindexToSg(), "ifindex_to_sg");
    // Lookup separates two outcomes: the outer result tells whether the call worked, the inner
    // optional whether the key exists. A missing entry is therefore a success holding nothing,
    // where ClearInterfaceGroup above reports ENOENT.
    auto none = guards.Lookup(ifindex);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);
    ASSERT_TRUE((*kernel)->SetInterfaceGroup(ifindex, 77));
    EXPECT_EQ(guards.Lookup(ifindex).value(), 77u);
}

// A guest name needs "kvm" directly followed by a digit, later a dash, and then digits, a dot and
// digits up to the end. Text before "kvm" is allowed, and so is extra text before the dash:
// "vm1kvm7x-65000.3" passes. "kvm1-2.0a" fails on its tail and "kvm1-+2.0" on the sign.
TEST(GuestPort, NamesOfGuestNics) {
    struct {
        const char* name;
        bool guest;
    } cases[] = {
        {"kvm12-2.0", true},   {"kvm1-1.10", true},  {"web-kvm3-2.1", true}, {"vm1kvm7x-65000.3", true},
        {"eth0", false},       {"kvm12", false},     {"kvm-2.0", false},     {"kvmx1-2.0", false},
        {"kvm1-2", false},     {"kvm1-2.", false},   {"kvm1-.0", false},     {"kvm1-2.0a", false},
        {"kvm1-2.0.1", false}, {"kvm1-+2.0", false}, {"kvm1-2.0-", false},   {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsGuestNicName(c.name), c.guest);
    }
    // For the tun driver the last field decides and the name does not: "vnet0" is accepted as a
    // tap device, while a perfect guest name on a layer-3 device is refused. Other kinds are
    // judged by name.
    EXPECT_TRUE(IsGuestPort(Link{1, "vnet0", "tun", true}));
    EXPECT_FALSE(IsGuestPort(Link{1, "kvm1-2.0", "tun", false}));  // layer-3 tun
    EXPECT_TRUE(IsGuestPort(Link{1, "kvm1-2.0", "veth", false}));
    EXPECT_FALSE(IsGuestPort(Link{1, "eth0", "", false}));
}

}  // namespace
}  // namespace vantrel::secgroup
