/*
 * Keeps security groups, rules and interface bindings in SQLite and mirrors them into the
 * classifier's maps. InitSGManager loads the classifier, subscribes to link changes and then
 * replays the database. AddRule and RemoveRule write the database first, then the rule map, then
 * refresh the group's rule count and replace its verdict cache. Bindings are name prefixes,
 * matched against links at restore, on a bind call and when the monitor reports a new link; known_
 * remembers which links were already considered. The mutex serialises callers with the monitor's
 * thread, and helpers such as restore and attachInterface run with it held.
 */
#include "utils/secgroup/sg_manager.h"

#include <bpf/bpf.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "core/log.h"
#include "utils/secgroup/guest_port.h"
#include "utils/secgroup/rule_codec.h"

namespace vantrel::secgroup {

namespace {

// AddRule rejects anything above this, so a custom rule can't share the priority of a group's
// default rules.
constexpr uint32_t kMaxCustomPriority = kDefaultRulePriority - 1;

SystemTime now() { return std::chrono::system_clock::now(); }

// A name shorter than the prefix doesn't match, and an empty prefix matches every name. The match
// is purely textual: the prefix "tap1" covers "tap1" and also "tap10".
bool hasPrefix(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}

// The protocol number lives in a text column; it is bound as its decimal text
// so that comparisons and stored values agree whatever the column's affinity.
std::string protocolText(uint8_t protocol) { return std::to_string(protocol); }

// The column reads are chained and their outcome is checked once at the end, so a row with a bad
// column gives an error instead of a half-filled rule. Both restore and DeleteSecurityGroup skip
// such a row and carry on with the next.
Result<RuleSpec> ruleFromRow(const db::Row& row) {
    RuleSpec r;
    db::RowReader in(row);
    in("sg_id", r.sg_id)("direction", r.direction)("protocol", r.protocol)("src_ip", r.src_ip)("dst_ip", r.dst_ip);
    in("src_port", r.src_port)("dst_port", r.dst_port)("action", r.action)("priority", r.priority);
    if (!in.status()) return Fail(in.status().error());
    return r;
}

// Shared by the SELECT statements and the INSERT. The order matters to insertRule, which binds its
// values by position.
constexpr const char* kRuleColumns = "sg_id, direction, protocol, src_ip, dst_ip, src_port, dst_port, action, priority";

// What makes two rules the same rule. Action and priority are left out, so adding a rule that
// differs only in those updates the stored row. The seven placeholders must stay in the order of
// identityParams.
constexpr const char* kIdentityWhere =
    "sg_id = ? AND direction = ? AND protocol = ? AND src_ip = ? AND dst_ip = ? AND src_port = ? AND dst_port = ?";

db::Params identityParams(const RuleSpec& r) {
    return {r.sg_id, r.direction, protocolText(r.protocol), r.src_ip, r.dst_ip, r.src_port, r.dst_port};
}

// Writes through the session when one is given, so that the row belongs to the caller's
// transaction, and through the database otherwise. The pointer that isn't used may be null, but
// one of them must be set. The eleven placeholders are the nine rule columns plus the two times.
Result<int64_t> insertRule(db::Session* s, db::Database* d, const RuleSpec& r) {
    const std::string sql = fmt::format(
        "INSERT INTO sg_rule_records ({}, create_time, update_time) VALUES (?,?,?,?,?,?,?,?,?,?,?)", kRuleColumns);
    // Read once, so a new row starts with equal create and update times.
    const SystemTime t = now();
    db::Params p = {r.sg_id,
                    r.direction,
                    protocolText(r.protocol),
                    r.src_ip,
                    r.dst_ip,
                    r.src_port,
                    r.dst_port,
                    r.action,
                    r.priority,
                    t,
                    t};
    return s != nullptr ? s->Insert(sql, p) : d->Insert(sql, p);
}

// The baseline of a new group: one catch-all per direction, dropping inbound and allowing outbound
// traffic. Both carry the priority that custom rules may not use.
std::vector<RuleSpec> defaultRules(uint32_t sgId) {
    return {
        RuleSpec{sgId, "IN", 0, "0.0.0.0", "0.0.0.0", 0, 0, SG_ACTION_DROP, kDefaultRulePriority},
        RuleSpec{sgId, "OUT", 0, "0.0.0.0", "0.0.0.0", 0, 0, SG_ACTION_ALLOW, kDefaultRulePriority},
    };
}

struct Binding {
    uint32_t sg_id = 0;
    std::string prefix;
};

// One unreadable row fails the whole read, so no caller acts on a partial list of bindings.
Result<std::vector<Binding>> readBindings(db::Database& d) {
    auto rows = d.Query("SELECT sg_id, vm_prefix FROM sg_interface_records");
    if (!rows) return Fail(rows.error());
    std::vector<Binding> out;
    for (const auto& row : *rows) {
        auto sg = row.Int<uint32_t>("sg_id");
        auto prefix = row.Text("vm_prefix");
        if (!sg) return Fail(sg.error());
        if (!prefix) return Fail(prefix.error());
        out.push_back(Binding{*sg, *prefix});
    }
    return out;
}

}  // namespace

SGManager::SGManager(std::shared_ptr<db::Database> db, std::unique_ptr<SecGroupObjects> objs)
    : db_(std::move(db)), objs_(std::move(objs)) {}

SGManager::~SGManager() {
    // The monitor's thread calls back into this object: stop it first.
    monitor_.reset();
}

// Only loads the classifier; the rule maps are still empty and no links are watched. InitSGManager
// adds the replay and the monitor.
Result<std::unique_ptr<SGManager>> SGManager::Create(std::shared_ptr<db::Database> db,
                                                     const ClassifierOptions& options) {
    auto objs = SecGroupObjects::Load(options);
    if (!objs) return Fail(objs.error().wrap("eBPF 字节码加载内核失败: "));
    return std::unique_ptr<SGManager>(new SGManager(std::move(db), std::move(*objs)));
}

Result<std::unique_ptr<SGManager>> InitSGManager(std::shared_ptr<db::Database> db, const ClassifierOptions& options) {
    auto mgr = SGManager::Create(std::move(db), options);
    if (!mgr) return Fail(mgr.error());
    // The callbacks keep this raw pointer. It stays valid when the owning unique_ptr is returned,
    // because the manager itself lives on the heap and doesn't move.
    SGManager* m = mgr->get();
    // Subscribed before the restore lists the links, so that an interface
    // created during the restore is not missed.
    auto monitor =
        LinkMonitor::Start([m](const std::vector<Link>& links, bool complete) { m->onLinksChanged(links, complete); },
                           [m](uint32_t ifindex) { m->onLinkGone(ifindex); });
    // Not fatal: the manager still works for the links that exist now, and only the automatic
    // attachment of later ones is lost.
    if (!monitor)
        log::Printf("⚠️ 监听网卡变化失败，新建网卡需重新绑定安全组: {}",
                    monitor.error().text());
    {
        // The monitor's thread may already be delivering links. Its callbacks need the same mutex,
        // so they wait until restore has filled known_ and then skip the links restore has
        // handled, instead of attaching them again.
        std::lock_guard lock(m->mu_);
        m->restore();
    }
    if (monitor) m->monitor_ = std::move(*monitor);
    return mgr;
}

// Three stages: rules, interfaces, then counts and caches. A failed query skips its own stage and
// the others still run. Nothing is returned; a rule that can't be read or pushed is merely missing
// from the logged total.
void SGManager::restore() {
    log::Write("🚀 安全组 eBPF 引擎已加载，正在从 SQLite 恢复历史状态...");

    if (auto rows = db_->Query(fmt::format("SELECT {} FROM sg_rule_records ORDER BY id", kRuleColumns))) {
        int pushed = 0;
        for (const auto& row : *rows) {
            auto rule = ruleFromRow(row);
            if (rule && pushRuleToKernel(*rule)) ++pushed;
        }
        log::Printf("✅ 已成功将 {} 条规则下发至 eBPF Map", pushed);
    }

    if (auto bindings = readBindings(*db_)) {
        auto links = ListLinks();
        if (links) {
            // Bindings form the outer loop, so a link that matches several ends with the last one,
            // as each attach replaces the one before. With bindings (1, "tap") and (2, "tap1") in
            // that order, "tap10" is attached for group 1 and then for group 2, and stays with 2.
            for (const auto& b : *bindings)
                for (const auto& link : *links)
                    if (hasPrefix(link.name, b.prefix) && IsGuestPort(link)) attachInterface(b.sg_id, link);
            // Every listed link has now been held against every binding.
            for (const auto& link : *links) known_[link.ifindex] = link.name;
        }
    }

    // Covers every stored group, including those without rules, so each gets a count entry per
    // direction and an empty verdict cache.
    if (auto groups = db_->Query("SELECT id FROM security_group_records ORDER BY id")) {
        for (const auto& row : *groups) {
            auto id = row.Int<uint32_t>("id");
            if (!id) continue;
            (void)ReconcileRuleCount(*id, "IN");
            (void)ReconcileRuleCount(*id, "OUT");
            (void)cleanConntrackCacheBySG(*id);
        }
    }
}

// --- groups -------------------------------------------------------------------

Status SGManager::CreateSecurityGroup(uint32_t id, const std::string& name, const std::string& description) {
    std::lock_guard lock(mu_);
    auto existing = db_->Query("SELECT COUNT(*) AS n FROM security_group_records WHERE id = ?", {id});
    if (!existing) return Fail(existing.error());
    // COUNT(*) without GROUP BY yields exactly one row, even for an empty table, so row 0 can be
    // read unchecked.
    if (auto n = (*existing)[0].Int64("n"); !n || *n > 0) {
        if (!n) return Fail(n.error());
        return Failf("冲突：安全组 ID {} 已存在", id);
    }

    auto st = db_->Transaction([&](db::Session& s) -> Status {
        const SystemTime t = now();
        auto ins = s.Insert(
            "INSERT INTO security_group_records (id, name, description, create_time, update_time) "
            "VALUES (?,?,?,?,?)",
            {id, name, description, t, t});
        if (!ins) return Fail(ins.error());
        // The default rules are stored and pushed inside the transaction body, so a failed insert
        // or push ends the body with an error and the creation is reported as failed.
        for (const auto& rule : defaultRules(id)) {
            if (auto r = insertRule(&s, nullptr, rule); !r) return Fail(r.error());
            if (auto p = pushRuleToKernel(rule); !p) return p;
        }
        return {};
    });
    if (!st) return st;

    (void)ReconcileRuleCount(id, "IN");
    (void)ReconcileRuleCount(id, "OUT");
    (void)cleanConntrackCacheBySG(id);
    return {};
}

Status SGManager::DeleteSecurityGroup(uint32_t id) {
    std::lock_guard lock(mu_);
    auto bound = db_->Query("SELECT COUNT(*) AS n FROM sg_interface_records WHERE sg_id = ?", {id});
    if (!bound) return Fail(bound.error());
    auto n = (*bound)[0].Int64("n");
    if (!n) return Fail(n.error());
    // A bound group is refused because ifindex_to_sg may still point interfaces at it.
    if (*n > 0) return Failf("拒绝删除：该安全组当前正绑定在 {} 个虚拟机网卡上，请先解除所有绑定", *n);

    // Must come before the rows are deleted: the kernel keys are rebuilt from them, and no other
    // record here says which map entries belong to the group.
    if (auto rows = db_->Query(fmt::format("SELECT {} FROM sg_rule_records WHERE sg_id = ?", kRuleColumns), {id})) {
        for (const auto& row : *rows) {
            auto rule = ruleFromRow(row);
            if (!rule) continue;
            rule_key key =
                MakeRuleKey(rule->sg_id, rule->protocol, rule->src_ip, rule->dst_ip, rule->src_port, rule->dst_port);
            const int fd = rule->direction == "IN" ? objs_->SgRulesIn() : objs_->SgRulesOut();
            (void)bpf_map_delete_elem(fd, &key);
        }
    }

    // One transaction for both deletes, so a failure of the second can't leave a group stripped of
    // its rules.
    auto st = db_->Transaction([&](db::Session& s) -> Status {
        if (auto r = s.Exec("DELETE FROM sg_rule_records WHERE sg_id = ?", {id}); !r) return Fail(r.error());
        if (auto r = s.Exec("DELETE FROM security_group_records WHERE id = ?", {id}); !r) return Fail(r.error());
        return {};
    });
    if (!st) return Fail(st.error().wrap("数据库级联删除失败: "));

    (void)updateKernelCounter(id, "IN", 0);
    (void)updateKernelCounter(id, "OUT", 0);
    (void)bpf_map_delete_elem(objs_->ConntrackContainer(), &id);
    log::Printf("🗑️ 安全组 {} 已被安全、彻底地销毁！", id);
    return {};
}

// --- rules --------------------------------------------------------------------

Status SGManager::AddRule(const RuleSpec& rule) {
    std::lock_guard lock(mu_);
    // Checked before anything is written, so a rejected rule leaves database and kernel as they
    // were.
    if (rule.priority > kMaxCustomPriority)
        return Failf("无效优先级：自定义规则的优先级必须小于 {}", kDefaultRulePriority);

    // Add doubles as update. Adding the same match again with another action changes action,
    // priority and update time of the existing row, and the row count stays the same.
    auto found = db_->Query(fmt::format("SELECT id FROM sg_rule_records WHERE {} ORDER BY id LIMIT 1", kIdentityWhere),
                            identityParams(rule));
    if (!found) return Fail(found.error().wrap("查询数据库失败: "));
    if (!found->empty()) {
        auto id = (*found)[0].Int64("id");
        if (!id) return Fail(id.error().wrap("查询数据库失败: "));
        auto upd = db_->Exec("UPDATE sg_rule_records SET action = ?, priority = ?, update_time = ? WHERE id = ?",
                             {rule.action, rule.priority, now(), *id});
        if (!upd) return Fail(upd.error().wrap("覆盖更新规则失败: "));
    } else if (auto ins = insertRule(nullptr, db_.get(), rule); !ins) {
        return Fail(ins.error().wrap("创建规则失败: "));
    }

    // The row is already stored at this point, so a rule whose push fails is still there for
    // restore to replay at the next start.
    if (auto p = pushRuleToKernel(rule); !p) return Fail(p.error().wrap("内核下发失败: "));
    afterPolicyChange(rule.sg_id, rule.direction);
    return {};
}

Status SGManager::RemoveRule(const RuleSpec& rule) {
    std::lock_guard lock(mu_);
    // The number of deleted rows isn't examined: removing a rule that isn't stored still clears
    // its map entry and refreshes count and cache.
    auto del = db_->Exec(fmt::format("DELETE FROM sg_rule_records WHERE {}", kIdentityWhere), identityParams(rule));
    if (!del) return Fail(del.error().wrap("SQLite 删除失败: "));

    rule_key key = MakeRuleKey(rule.sg_id, rule.protocol, rule.src_ip, rule.dst_ip, rule.src_port, rule.dst_port);
    (void)bpf_map_delete_elem(rule.direction == "OUT" ? objs_->SgRulesOut() : objs_->SgRulesIn(), &key);
    afterPolicyChange(rule.sg_id, rule.direction);
    return {};
}

// The flush comes last on purpose. Verdicts cached under the old rules would otherwise outlive the
// change, and a flush before the count update would let verdicts based on the old count into the
// new cache.
void SGManager::afterPolicyChange(uint32_t sgId, const std::string& direction) {
    (void)ReconcileRuleCount(sgId, direction);
    (void)cleanConntrackCacheBySG(sgId);
}

Status SGManager::pushRuleToKernel(const RuleSpec& rule) {
    if (!objs_) return Fail("eBPF 未加载");
    rule_key key = MakeRuleKey(rule.sg_id, rule.protocol, rule.src_ip, rule.dst_ip, rule.src_port, rule.dst_port);
    rule_value value = MakeRuleValue(rule.action, rule.priority);
    const int fd = rule.direction == "IN" ? objs_->SgRulesIn() : objs_->SgRulesOut();
    // BPF_ANY creates the entry or overwrites one with the same key, so the same call serves new
    // rules, changed rules and the replay at start-up.
    if (int err = bpf_map_update_elem(fd, &key, &value, BPF_ANY); err != 0)
        return Failf("写入规则 map 失败: {}", BpfErrorText(err));
    return {};
}

// Recounts the rows instead of adding or subtracting one, so an earlier mismatch corrects itself.
// A new group has 1 IN and 1 OUT rule from its defaults; adding an IN rule makes that 2, and
// adding the same match again leaves it at 2.
Status SGManager::ReconcileRuleCount(uint32_t sgId, const std::string& direction) {
    auto rows =
        db_->Query("SELECT COUNT(*) AS n FROM sg_rule_records WHERE sg_id = ? AND direction = ?", {sgId, direction});
    if (!rows) return Fail(rows.error());
    auto n = (*rows)[0].Int<uint32_t>("n");
    if (!n) return Fail(n.error());
    return updateKernelCounter(sgId, direction, *n);
}

Status SGManager::updateKernelCounter(uint32_t sgId, const std::string& direction, uint32_t count) {
    if (!objs_) return Fail("eBPF 对象尚未初始化");
    const int fd = direction == "IN" ? objs_->SgRuleCountIn() : objs_->SgRuleCountOut();
    if (int err = bpf_map_update_elem(fd, &sgId, &count, BPF_ANY); err != 0)
        return Failf("写入规则计数失败: {}", BpfErrorText(err));
    return {};
}

Status SGManager::cleanConntrackCacheBySG(uint32_t sgId) {
    if (!objs_) return Fail("eBPF 尚未加载");
    // A whole new inner map replaces the old one in one update: the flush
    // costs the same whatever the old cache holds.
    UniqueFd inner(bpf_map_create(BPF_MAP_TYPE_LRU_HASH, nullptr, sizeof(tuple_key), sizeof(uint8_t),
                                  SG_CONNTRACK_ENTRIES, nullptr));
    if (!inner) return Failf("动态创建内部 Conntrack 表失败: {}", BpfErrorText(inner.get()));
    // An update of a map of maps takes the inner map's descriptor as its value. The kernel then
    // holds its own reference, so closing the descriptor on return doesn't destroy the new cache.
    const int fd = inner.get();
    if (int err = bpf_map_update_elem(objs_->ConntrackContainer(), &sgId, &fd, BPF_ANY); err != 0)
        return Failf("无遍历动态注入内核失败: {}", BpfErrorText(err));
    log::Printf("⚡ [O(1) Flush] 安全组 {} 策略变更，已秒级无遍历硬刷新连接跟踪表！", sgId);
    return {};
}

// --- bindings -----------------------------------------------------------------

Status SGManager::AttachPrefixToSG(uint32_t sgId, const std::string& prefix) {
    std::lock_guard lock(mu_);
    auto ins = db_->Insert("INSERT INTO sg_interface_records (sg_id, vm_prefix, create_time) VALUES (?,?,?)",
                           {sgId, prefix, now()});
    // A conflict means the binding is already stored. The call then goes on and attaches the
    // matching links again, so repeating a bind is allowed.
    if (!ins && ins.error().kind() != ErrorKind::Conflict) return Fail(ins.error().wrap("绑定关系入库失败: "));
    attachPrefixToKernel(sgId, prefix);
    return {};
}

// Attaches the links that exist now. The binding is stored before this runs, so a matching guest
// NIC created later is picked up by onLinksChanged.
void SGManager::attachPrefixToKernel(uint32_t sgId, const std::string& prefix) {
    auto links = ListLinks();
    if (!links) return;
    for (const auto& link : *links) {
        if (!hasPrefix(link.name, prefix)) continue;
        // Recorded before the guest check, so a later state change of either sort of link isn't
        // taken for a new interface.
        known_[link.ifindex] = link.name;
        if (!IsGuestPort(link)) {
            log::Printf("⚠️ 网卡 {} 不是虚拟机网卡，安全组 {} 不挂载到它上面", link.name, sgId);
            continue;
        }
        attachInterface(sgId, link);
    }
}

// The group mapping is written before the filters are added, so a filter can find the interface's
// group from its first frame. Deleting the old discipline removes any filters from an earlier
// attach, which the create-exclusive adds would otherwise collide with.
void SGManager::attachInterface(uint32_t sgId, const Link& link) {
    const uint32_t ifindex = link.ifindex;
    if (int err = bpf_map_update_elem(objs_->IfindexToSg(), &ifindex, &sgId, BPF_ANY); err != 0)
        log::Printf("网卡 {} 写入安全组映射失败: {}", link.name, BpfErrorText(err));
    (void)DeleteClsact(ifindex);
    if (auto st = AddClsact(ifindex); !st.ok() && st.errnum != EEXIST) {
        log::Printf("网卡 {} 添加 qdisc 失败: {}", link.name, st.text);
        return;
    }
    if (auto st = AddBpfFilter(ifindex, TcHook::Egress, objs_->HandleVmInbound(), "sg_in"); !st.ok())
        log::Printf("网卡 {} 添加过滤器 sg_in 失败: {}", link.name, st.text);
    if (auto st = AddBpfFilter(ifindex, TcHook::Ingress, objs_->HandleVmOutbound(), "sg_out"); !st.ok())
        log::Printf("网卡 {} 添加过滤器 sg_out 失败: {}", link.name, st.text);
    log::Printf("🔒 网卡 {} (IfIndex: {}) 已受安全组 {} 保护", link.name, ifindex, sgId);
}

Status SGManager::DetachPrefixFromSG(uint32_t sgId, const std::string& prefix) {
    std::lock_guard lock(mu_);
    auto del = db_->Exec("DELETE FROM sg_interface_records WHERE sg_id = ? AND vm_prefix = ?", {sgId, prefix});
    if (!del) return Fail(del.error().wrap("数据库解绑失败: "));
    auto links = ListLinks();
    if (!links) return {};
    // known_ keeps these links. That doesn't hinder a later bind, since attachPrefixToKernel goes
    // through the live links without consulting it.
    for (const auto& link : *links) {
        // Links that are not guest NICs were never guarded: their qdiscs
        // belong to whoever made them.
        if (!hasPrefix(link.name, prefix) || !IsGuestPort(link)) continue;
        const uint32_t ifindex = link.ifindex;
        (void)bpf_map_delete_elem(objs_->IfindexToSg(), &ifindex);
        (void)DeleteClsact(ifindex);
        log::Printf("🔓 网卡 {} (IfIndex: {}) 已解除与安全组 {} 的绑定，并已物理卸载 eBPF 拦截器", link.name, ifindex,
                    sgId);
    }
    return {};
}

Result<std::vector<SecurityGroupStatus>> SGManager::GetAllSecurityGroupStatus() {
    std::lock_guard lock(mu_);
    auto groups = db_->Query("SELECT id, name, description FROM security_group_records ORDER BY id");
    if (!groups) return Fail(groups.error());
    auto bindings = readBindings(*db_);
    if (!bindings) return Fail(bindings.error());
    std::map<uint32_t, std::vector<std::string>> prefixes;
    // Grouping the prefixes up front spares a query per group. Bindings (1, "tap0") and (1,
    // "tap1") become one entry for group 1 with two prefixes.
    for (auto& b : *bindings) prefixes[b.sg_id].push_back(std::move(b.prefix));

    std::vector<SecurityGroupStatus> out;
    for (const auto& row : *groups) {
        auto id = row.Int<uint32_t>("id");
        auto name = row.Text("name");
        auto description = row.Text("description");
        if (!id) return Fail(id.error());
        if (!name) return Fail(name.error());
        if (!description) return Fail(description.error());
        SecurityGroupStatus s;
        s.id = *id;
        s.name = *name;
        s.description = *description;
        if (auto it = prefixes.find(*id); it != prefixes.end()) s.attached_vms = it->second;
        // Derived from the stored bindings, not from the kernel: a group counts as mounted once a
        // prefix is bound, even when no link matches it yet.
        s.is_mounted = !s.attached_vms.empty();
        out.push_back(std::move(s));
    }
    return out;
}

// --- new interfaces -----------------------------------------------------------

void SGManager::onLinksChanged(const std::vector<Link>& links, bool complete) {
    std::lock_guard lock(mu_);
    // With a complete list, an index that is absent belongs to a link whose removal notice may
    // have been lost. Dropping it keeps known_ from hiding a later link that reuses the index and
    // name. A partial list proves nothing about absent links, so nothing is dropped then.
    if (complete) {
        std::map<uint32_t, std::string> present;
        for (const auto& l : links) present[l.ifindex] = l.name;
        std::erase_if(known_, [&](const auto& kv) { return present.count(kv.first) == 0; });
    }
    // Filled at the first new guest NIC and reused for the rest of the call, so plain state
    // changes cost no query.
    std::optional<std::vector<Binding>> bindings;
    for (const auto& link : links) {
        auto it = known_.find(link.ifindex);
        // The name is compared as well as the index, so a renamed link counts as new: index 7
        // going from "tap0" to "vnet3" is matched against the bindings again.
        if (it != known_.end() && it->second == link.name) continue;  // a state change of a known link
        if (!IsGuestPort(link)) {
            known_[link.ifindex] = link.name;
            continue;
        }
        if (!bindings) {
            auto read = readBindings(*db_);
            if (!read) {
                // Left unknown, so that its next notification tries again.
                log::Printf("⚠️ 读取安全组绑定失败，网卡 {} 未受保护: {}", link.name,
                            read.error().text());
                return;
            }
            bindings = std::move(*read);
        }
        // Recorded even if no binding matches. A binding added later still reaches the link
        // through AttachPrefixToSG, which lists the links itself.
        known_[link.ifindex] = link.name;
        // The last matching binding in database order wins, as at start-up.
        const Binding* match = nullptr;
        for (const auto& b : *bindings)
            if (hasPrefix(link.name, b.prefix)) match = &b;
        if (match != nullptr) attachInterface(match->sg_id, link);
    }
}

void SGManager::onLinkGone(uint32_t ifindex) {
    std::lock_guard lock(mu_);
    // Forgetting the index lets a later link with the same number and name be treated as new and
    // attached.
    known_.erase(ifindex);
}

}  // namespace vantrel::secgroup
