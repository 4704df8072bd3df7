/*
 * Keeps security groups, their rules and their interface-name bindings in the database and mirrors
 * them into kernel maps and per-interface filters. The database is the lasting record: at start-up
 * restore rebuilds the kernel side from it, and later operations change both. A rule change is
 * followed by a fresh rule count and an empty verdict cache for the group. Link notifications
 * attach filters to interfaces that appear later, with known_ remembering which were already
 * handled. Operations and link callbacks take mu_ once; the helpers they call take no lock and
 * rely on it being held.
 */
#include "service/sg_manager.h"

#include <optional>

#include "core/log.h"
#include "utils/db/secgroup_records.h"
#include "utils/secgroup/guest_port.h"
#include "utils/secgroup/rule_codec.h"

namespace vantrel::service {

using model::SgDirection;
using secgroup::Link;

namespace {

// The largest priority AddRule accepts. It keeps custom rules strictly below the value the two
// default rules use: were that 1000, 999 would pass and 1000 be refused.
constexpr uint32_t kMaxCustomPriority = kDefaultRulePriority - 1;

// A name shorter than the prefix compares unequal, with no length check needed. The match is on
// characters alone: "vm1" takes "vm1-0" and also "vm10", and an empty prefix takes every name.
bool hasPrefix(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}

model::SGRuleRecord recordOf(const RuleInput& r) {
    model::SGRuleRecord out;
    out.SGID = r.sg_id;
    out.Direction = r.direction;
    out.Protocol = r.protocol;
    out.SrcIP = r.src_ip;
    out.DstIP = r.dst_ip;
    out.SrcPort = r.src_port;
    out.DstPort = r.dst_port;
    out.Action = r.action;
    out.Priority = r.priority;
    return out;
}

// The key leaves out direction, action and priority. Direction is passed beside the key, and
// action and priority form the value, so two rules that differ only in those two share one key.
rule_key keyOf(const model::SGRuleRecord& r) {
    return secgroup::MakeRuleKey(r.SGID, r.Protocol, r.SrcIP, r.DstIP, r.SrcPort, r.DstPort);
}

// One rule per direction: incoming traffic is dropped and outgoing traffic allowed. They are
// inserted directly by CreateSecurityGroup, because their priority is one that AddRule refuses.
std::vector<model::SGRuleRecord> defaultRules(uint32_t sgId) {
    return {
        recordOf(RuleInput{sgId, SgDirection::In, 0, "0.0.0.0", "0.0.0.0", 0, 0, SG_ACTION_DROP, kDefaultRulePriority}),
        recordOf(
            RuleInput{sgId, SgDirection::Out, 0, "0.0.0.0", "0.0.0.0", 0, 0, SG_ACTION_ALLOW, kDefaultRulePriority}),
    };
}

}  // namespace

SGManager::SGManager(std::shared_ptr<db::Database> db, std::unique_ptr<secgroup::SecGroupKernel> kernel)
    : db_(std::move(db)), kernel_(std::move(kernel)) {}

SGManager::~SGManager() {
    // The monitor's thread calls back into this object: stop it first.
    monitor_.reset();
}

Result<std::unique_ptr<SGManager>> SGManager::Create(std::shared_ptr<db::Database> db,
                                                     const secgroup::ClassifierOptions& options) {
    // Loaded before the manager is made, so a manager from here has its kernel side, and a failed
    // load leaves no half-built object. Nothing is restored yet; that is InitSGManager's part.
    auto kernel = secgroup::SecGroupKernel::Load(options);
    if (!kernel) return Fail(kernel.error().wrap("eBPF 字节码加载内核失败: "));
    return std::unique_ptr<SGManager>(new SGManager(std::move(db), std::move(*kernel)));
}

Result<std::unique_ptr<SGManager>> InitSGManager(std::shared_ptr<db::Database> db,
                                                 const secgroup::ClassifierOptions& options) {
    auto mgr = SGManager::Create(std::move(db), options);
    if (!mgr) return Fail(mgr.error());
    // The callbacks hold this plain pointer. It stays valid when mgr is returned, since moving the
    // unique_ptr does not move the object, and the destructor stops the monitor before the members
    // go.
    SGManager* m = mgr->get();
    // Subscribed before the restore lists the links, so that an interface
    // created during the restore is not missed.
    auto monitor = secgroup::LinkMonitor::Start(
        [m](const std::vector<Link>& links, bool complete) { m->onLinksChanged(links, complete); },
        [m](uint32_t ifindex) { m->onLinkGone(ifindex); });
    // Not fatal: the manager still restores and serves the stored bindings, only without following
    // new interfaces.
    if (!monitor)
        log::Printf("⚠️ 监听网卡变化失败，新建网卡需重新绑定安全组: {}",
                    monitor.error().text());
    {
        // Notifications that arrive during the restore wait for this mutex. By the time they run,
        // known_ holds the links restore has handled, so just the others count as new.
        std::lock_guard lock(m->mu_);
        m->restore();
    }
    if (monitor) m->monitor_ = std::move(*monitor);
    return mgr;
}

// Runs with mu_ held. Rules are pushed before interfaces are attached, and counts and caches are
// settled last. Each of the three parts stands alone: if its list cannot be read it is skipped and
// the next one still runs, so a partial restore does not keep the service from starting.
void SGManager::restore() {
    log::Write("🚀 安全组 eBPF 引擎已加载，正在从 SQLite 恢复历史状态...");

    if (auto rows = db::ListSGRules(*db_)) {
        for (const auto& err : rows->unreadable)
            log::Printf("⚠️ 跳过无法读取的安全组规则: {}", err.text());
        int pushed = 0;
        // A rule the kernel refuses is left out of the total and does not stop the others; its row
        // stays in the database.
        for (const auto& rule : rows->rules)
            if (pushRuleToKernel(rule)) ++pushed;
        log::Printf("✅ 已成功将 {} 条规则下发至 eBPF Map", pushed);
    }

    if (auto bindings = db::ListSGBindings(*db_)) {
        auto links = secgroup::ListLinks();
        // Without a list known_ stays empty, so each link is treated as new at its next
        // notification.
        if (links) {
            // Bindings form the outer loop, so a link that matches several is attached for each in
            // turn and ends in the last one's group. With "vm" bound to 1 and then "vm-a" to 2,
            // the link "vm-a0" ends in group 2.
            for (const auto& b : *bindings)
                for (const auto& link : *links)
                    if (hasPrefix(link.name, b.VmPrefix) && secgroup::IsGuestPort(link)) attachInterface(b.SGID, link);
            // Every listed link has now been held against every binding.
            for (const auto& link : *links) known_[link.ifindex] = link.name;
        }
    }

    if (auto groups = db::ListSecurityGroups(*db_)) {
        for (const auto& g : *groups) {
            (void)ReconcileRuleCount(g.ID, SgDirection::In);
            (void)ReconcileRuleCount(g.ID, SgDirection::Out);
            (void)cleanConntrackCacheBySG(g.ID);
        }
    }
}

// --- groups -------------------------------------------------------------------

Status SGManager::CreateSecurityGroup(uint32_t id, const std::string& name, const std::string& description) {
    std::lock_guard lock(mu_);
    auto exists = db::SecurityGroupExists(*db_, id);
    if (!exists) return Fail(exists.error());
    if (*exists) return Failf("冲突：安全组 ID {} 已存在", id);

    model::SecurityGroupRecord group;
    group.ID = id;
    group.Name = name;
    group.Description = description;
    // The kernel pushes happen inside the transaction on purpose: a refused push makes the
    // transaction fail, and the group and rule rows fail with it.
    auto st = db_->Transaction([&](db::Session& s) -> Status {
        if (auto ins = db::InsertSecurityGroup(s, group); !ins) return ins;
        for (const auto& rule : defaultRules(id)) {
            if (auto r = db::InsertSGRule(s, rule); !r) return Fail(r.error());
            if (auto p = pushRuleToKernel(rule); !p) return p;
        }
        return {};
    });
    // The counts below are read back from the database, so they have to wait until the rows are
    // in. A new group gets 1 for each direction.
    if (!st) return st;

    (void)ReconcileRuleCount(id, SgDirection::In);
    (void)ReconcileRuleCount(id, SgDirection::Out);
    (void)cleanConntrackCacheBySG(id);
    return {};
}

Status SGManager::DeleteSecurityGroup(uint32_t id) {
    std::lock_guard lock(mu_);
    auto bound = db::CountSGBindings(*db_, id);
    if (!bound) return Fail(bound.error());
    if (*bound > 0) return Failf("拒绝删除：该安全组当前正绑定在 {} 个虚拟机网卡上，请先解除所有绑定", *bound);

    // Kernel keys are built from the stored rows, so this must run before the transaction deletes
    // them. Results are ignored: one entry that cannot be removed does not block the deletion.
    if (auto rows = db::ListSGRules(*db_, id))
        for (const auto& rule : rows->rules) (void)kernel_->DeleteRule(rule.Direction, keyOf(rule));

    // Rules and group go in one transaction, so a failure between the two is reported as a failure
    // of the whole.
    auto st = db_->Transaction([&](db::Session& s) -> Status {
        if (auto r = db::DeleteSGRulesOfGroup(s, id); !r) return r;
        return db::DeleteSecurityGroupRecord(s, id);
    });
    // From here on the rows are gone and the count is known, so 0 is written directly without
    // asking the database.
    if (!st) return Fail(st.error().wrap("数据库级联删除失败: "));

    (void)updateKernelCounter(id, SgDirection::In, 0);
    (void)updateKernelCounter(id, SgDirection::Out, 0);
    (void)kernel_->DropVerdictCache(id);
    log::Printf("🗑️ 安全组 {} 已被安全、彻底地销毁！", id);
    return {};
}

// --- rules --------------------------------------------------------------------

Status SGManager::AddRule(const RuleInput& input) {
    std::lock_guard lock(mu_);
    // Tested before anything is read or written, so a refused rule changes neither the database
    // nor the kernel.
    if (input.priority > kMaxCustomPriority)
        return Failf("无效优先级：自定义规则的优先级必须小于 {}", kDefaultRulePriority);

    const model::SGRuleRecord rule = recordOf(input);
    auto found = db::FindSGRule(*db_, rule);
    if (!found) return Fail(found.error().wrap("查询数据库失败: "));
    // A rule that is found takes the new action and priority in its own row. Adding it with
    // priority 10 and then with 20 leaves one row holding 20, and the rule count does not grow.
    if (*found) {
        if (auto upd = db::UpdateSGRuleAttributes(*db_, **found, rule.Action, rule.Priority); !upd)
            return Fail(upd.error().wrap("覆盖更新规则失败: "));
    } else if (auto ins = db::InsertSGRule(*db_, rule); !ins) {
        return Fail(ins.error().wrap("创建规则失败: "));
    }

    // The row is already stored at this point. If the push fails the caller gets the error, and
    // the row stays for restore to push at the next start.
    if (auto p = pushRuleToKernel(rule); !p) return Fail(p.error().wrap("内核下发失败: "));
    afterPolicyChange(rule.SGID, rule.Direction);
    return {};
}

Status SGManager::RemoveRule(const RuleInput& input) {
    std::lock_guard lock(mu_);
    const model::SGRuleRecord rule = recordOf(input);
    // The database goes first: if it refuses, the function returns with the kernel entry still in
    // place and both sides agree.
    if (auto del = db::DeleteSGRules(*db_, rule); !del) return Fail(del.error().wrap("SQLite 删除失败: "));
    (void)kernel_->DeleteRule(rule.Direction, keyOf(rule));
    afterPolicyChange(rule.SGID, rule.Direction);
    return {};
}

// Called once the rule itself is in place. The cache is replaced last, so that verdicts reached
// under the old rule or the old count are dropped as well. Failures are ignored, because the rule
// change has already been made.
void SGManager::afterPolicyChange(uint32_t sgId, SgDirection direction) {
    (void)ReconcileRuleCount(sgId, direction);
    (void)cleanConntrackCacheBySG(sgId);
}

Status SGManager::pushRuleToKernel(const model::SGRuleRecord& rule) {
    if (!kernel_) return Fail("eBPF 未加载");
    return kernel_->WriteRule(rule.Direction, keyOf(rule), secgroup::MakeRuleValue(rule.Action, rule.Priority));
}

// The count is taken from the database each time instead of being raised or lowered by one, so a
// repeated add, or a removal that matched nothing, cannot make it drift.
Status SGManager::ReconcileRuleCount(uint32_t sgId, SgDirection direction) {
    auto n = db::CountSGRules(*db_, sgId, direction);
    if (!n) return Fail(n.error());
    return updateKernelCounter(sgId, direction, *n);
}

Status SGManager::updateKernelCounter(uint32_t sgId, SgDirection direction, uint32_t count) {
    if (!kernel_) return Fail("eBPF 对象尚未初始化");
    return kernel_->WriteRuleCount(direction, sgId, count);
}

Status SGManager::cleanConntrackCacheBySG(uint32_t sgId) {
    if (!kernel_) return Fail("eBPF 尚未加载");
    // A whole new inner map replaces the old one in one update: the flush
    // costs the same whatever the old cache holds. The container keeps the
    // new map alive once our descriptor closes.
    auto cache = kernel_->NewVerdictCache();
    // The new map is made before the current one is touched: a failure here leaves the group's
    // cache as it was.
    if (!cache) return Fail(cache.error().wrap("动态创建内部 Conntrack 表失败: "));
    if (auto st = kernel_->SetVerdictCache(sgId, *cache); !st) return Fail(st.error().wrap("无遍历动态注入内核失败: "));
    log::Printf("⚡ [O(1) Flush] 安全组 {} 策略变更，已秒级无遍历硬刷新连接跟踪表！", sgId);
    return {};
}

// --- bindings -----------------------------------------------------------------

Status SGManager::AttachPrefixToSG(uint32_t sgId, const std::string& prefix) {
    std::lock_guard lock(mu_);
    // A conflict means that the binding is already stored. It counts as success, so calling again
    // attaches the filters once more to the interfaces present now.
    if (auto ins = db::InsertSGBinding(*db_, sgId, prefix); !ins && ins.error().kind() != ErrorKind::Conflict)
        return Fail(ins.error().wrap("绑定关系入库失败: "));
    // What happens to single interfaces is logged and not returned; success means that the binding
    // is stored.
    attachPrefixToKernel(sgId, prefix);
    return {};
}

void SGManager::attachPrefixToKernel(uint32_t sgId, const std::string& prefix) {
    auto links = secgroup::ListLinks();
    if (!links) return;
    for (const auto& link : *links) {
        if (!hasPrefix(link.name, prefix)) continue;
        // Noted before the guest test, so that a later notification for either kind of link under
        // the same name does not handle it a second time.
        known_[link.ifindex] = link.name;
        if (!secgroup::IsGuestPort(link)) {
            log::Printf("⚠️ 网卡 {} 不是虚拟机网卡，安全组 {} 不挂载到它上面", link.name, sgId);
            continue;
        }
        attachInterface(sgId, link);
    }
}

// The group is mapped to the interface before any filter is attached, so that a filter finds its
// group from the first packet on. Each failure is logged with the link's name, and callers go on
// to their next link.
void SGManager::attachInterface(uint32_t sgId, const Link& link) {
    const uint32_t ifindex = link.ifindex;
    if (auto st = kernel_->SetInterfaceGroup(ifindex, sgId); !st)
        log::Printf("网卡 {} 写入安全组映射失败: {}", link.name, st.error().text());
    // Both filters hang on the clsact qdisc, so without it there is nothing to attach them to.
    if (auto st = kernel_->ReplaceClsact(ifindex); !st) {
        log::Printf("网卡 {} 添加 qdisc 失败: {}", link.name, st.error().text());
        return;
    }
    // The two directions are tried independently: a failure of one does not leave the other off.
    if (auto st = kernel_->AttachFilter(ifindex, SgDirection::In); !st)
        log::Printf("网卡 {} 添加过滤器 sg_in 失败: {}", link.name, st.error().text());
    if (auto st = kernel_->AttachFilter(ifindex, SgDirection::Out); !st)
        log::Printf("网卡 {} 添加过滤器 sg_out 失败: {}", link.name, st.error().text());
    log::Printf("🔒 网卡 {} (IfIndex: {}) 已受安全组 {} 保护", link.name, ifindex, sgId);
}

Status SGManager::DetachPrefixFromSG(uint32_t sgId, const std::string& prefix) {
    std::lock_guard lock(mu_);
    // Done first, so that a database failure leaves the interfaces guarded as the stored binding
    // says.
    if (auto del = db::DeleteSGBinding(*db_, sgId, prefix); !del) return Fail(del.error().wrap("数据库解绑失败: "));
    auto links = secgroup::ListLinks();
    if (!links) return {};
    for (const auto& link : *links) {
        // Links that are not guest NICs were never guarded: their qdiscs
        // belong to whoever made them.
        if (!hasPrefix(link.name, prefix) || !secgroup::IsGuestPort(link)) continue;
        // Removing the clsact qdisc takes both filters with it, so they need no removal of their
        // own. known_ keeps the link, because the interface itself still exists.
        const uint32_t ifindex = link.ifindex;
        (void)kernel_->ClearInterfaceGroup(ifindex);
        (void)kernel_->RemoveClsact(ifindex);
        log::Printf("🔓 网卡 {} (IfIndex: {}) 已解除与安全组 {} 的绑定，并已物理卸载 eBPF 拦截器", link.name, ifindex,
                    sgId);
    }
    return {};
}

Result<std::vector<model::SecurityGroupStatus>> SGManager::GetAllSecurityGroupStatus() {
    std::lock_guard lock(mu_);
    auto groups = db::ListSecurityGroups(*db_);
    if (!groups) return Fail(groups.error());
    auto bindings = db::ListSGBindings(*db_);
    if (!bindings) return Fail(bindings.error());
    // Grouped by id up front, so that each group below costs one lookup instead of a pass over all
    // bindings. Groups without a binding have no entry here and report an empty list.
    std::map<uint32_t, std::vector<std::string>> prefixes;
    for (auto& b : *bindings) prefixes[b.SGID].push_back(std::move(b.VmPrefix));

    std::vector<model::SecurityGroupStatus> out;
    out.reserve(groups->size());
    for (auto& g : *groups) {
        model::SecurityGroupStatus s;
        s.id = g.ID;
        s.name = std::move(g.Name);
        s.description = std::move(g.Description);
        if (auto it = prefixes.find(g.ID); it != prefixes.end()) s.attached_vms = it->second;
        // Tells of stored bindings, not of live filters: a group bound to "vm7" is reported as
        // mounted even while no such interface exists.
        s.is_mounted = !s.attached_vms.empty();
        out.push_back(std::move(s));
    }
    return out;
}

// --- new interfaces -----------------------------------------------------------

void SGManager::onLinksChanged(const std::vector<Link>& links, bool complete) {
    std::lock_guard lock(mu_);
    // Only a complete list can prove that a link is gone. Pruning against a partial one would
    // forget links that still exist and attach them again at their next notification.
    if (complete) {
        std::map<uint32_t, std::string> present;
        for (const auto& l : links) present[l.ifindex] = l.name;
        std::erase_if(known_, [&](const auto& kv) { return present.count(kv.first) == 0; });
    }
    std::optional<std::vector<model::SGInterfaceRecord>> bindings;
    for (const auto& link : links) {
        auto it = known_.find(link.ifindex);
        // Index and name must both match. If index 12 was known as "tap0" and now comes as
        // "vm-a0", it was renamed or the index was reused, and it is handled as new.
        if (it != known_.end() && it->second == link.name) continue;  // a state change of a known link
        if (!secgroup::IsGuestPort(link)) {
            known_[link.ifindex] = link.name;
            continue;
        }
        // Read at the first link that needs it and kept for the rest of the call: five new guest
        // links cost one query, a batch of mere state changes none.
        if (!bindings) {
            auto read = db::ListSGBindings(*db_);
            if (!read) {
                // Left unknown, so that its next notification tries again.
                log::Printf("⚠️ 读取安全组绑定失败，网卡 {} 未受保护: {}", link.name,
                            read.error().text());
                return;
            }
            bindings = std::move(*read);
        }
        // Recorded even if no binding matches below. A binding added later does not depend on
        // this, since AttachPrefixToSG lists the links itself.
        known_[link.ifindex] = link.name;
        // The last matching binding in database order wins, as at start-up.
        const model::SGInterfaceRecord* match = nullptr;
        for (const auto& b : *bindings)
            if (hasPrefix(link.name, b.VmPrefix)) match = &b;
        if (match != nullptr) attachInterface(match->SGID, link);
    }
}

void SGManager::onLinkGone(uint32_t ifindex) {
    std::lock_guard lock(mu_);
    // The kernel may give the index to another interface later. Forgetting it here makes that one
    // count as new even if it carries the same name.
    known_.erase(ifindex);
}

}  // namespace vantrel::service
