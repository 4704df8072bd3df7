#pragma once
// The security-group manager: groups, rules and prefix bindings kept in the
// local database and mirrored into the maps of the kernel classifier.
//
// The database is the durable state; the kernel maps are created empty by
// every load and rebuilt from the database by InitSGManager. A group guards
// every host interface whose name begins with one of its bound prefixes; an
// interface is guarded by at most one group (the last attach wins).
//
// Every public operation holds the manager's mutex for its whole run. Kernel
// failures that follow a successful database change are ignored or only
// logged, as each operation states; the next start rebuilds the kernel side.
//
// Only guest NICs are ever guarded (see utils/secgroup/guest_port.h): a link
// that matches a prefix but is not a tap device or named as a guest NIC keeps
// its qdiscs and passes its traffic unfiltered, on attach and detach alike.
//
// Interfaces created after an attach (a guest defined or started later) are
// picked up from routing netlink: every new guest NIC whose name begins with
// a bound prefix is attached the same way as the attach operation does, to
// the group of the last matching binding in database order.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "model/secgroup.h"
#include "utils/db/database.h"
#include "utils/secgroup/rtnetlink.h"
#include "utils/secgroup/sg_kernel.h"

namespace vantrel::service {

// Priority of the two default rules of every group; rules added through the
// API must stay below it.
inline constexpr uint32_t kDefaultRulePriority = 10000;

// A rule as the operations take it. Its identity is group, direction,
// protocol, addresses and ports; `action` and `priority` are its attributes.
struct RuleInput {
    uint32_t sg_id = 0;
    model::SgDirection direction = model::SgDirection::In;
    uint8_t protocol = 0;
    std::string src_ip;
    std::string dst_ip;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t action = 0;
    uint32_t priority = 0;
};

class SGManager {
public:
    // Loads the classifier and binds its maps; restores nothing (see
    // InitSGManager). Error "eBPF 字节码加载内核失败: <cause>".
    static Result<std::unique_ptr<SGManager>> Create(std::shared_ptr<db::Database> db,
                                                     const secgroup::ClassifierOptions& options = {});
    ~SGManager();

    SGManager(const SGManager&) = delete;
    SGManager& operator=(const SGManager&) = delete;

    // Fails with "冲突：安全组 ID <id> 已存在" for a taken id. Creates the
    // group with its two default rules (IN any drop, OUT any allow, priority
    // 10000) in one transaction, pushes them, sets the counts and gives the
    // group a fresh verdict cache.
    Status CreateSecurityGroup(uint32_t id, const std::string& name, const std::string& description);

    // Refused while any prefix is bound. Removes the group's rules from the
    // kernel and, in one transaction, from the database; zeroes its counts
    // and releases its cache. An unknown id succeeds.
    Status DeleteSecurityGroup(uint32_t id);

    // Creates or updates (same identity) a rule. Priority above 9999 is
    // refused. A priority of 0 is stored as 0, as the kernel gets it.
    Status AddRule(const RuleInput& rule);

    // Removes every stored rule with this identity and its kernel entry.
    Status RemoveRule(const RuleInput& rule);

    // Stores the binding (an existing one counts as success) and attaches the
    // filter to every current interface with this prefix.
    Status AttachPrefixToSG(uint32_t sgId, const std::string& prefix);

    // Deletes the binding and detaches every interface with this prefix,
    // whichever group guarded it.
    Status DetachPrefixFromSG(uint32_t sgId, const std::string& prefix);

    // Every group in ascending id order with its bound prefixes.
    Result<std::vector<model::SecurityGroupStatus>> GetAllSecurityGroupStatus();

    // The loaded classifier (for inspection and tests).
    const secgroup::SecGroupObjects& Objects() const { return kernel_->Objects(); }

private:
    friend Result<std::unique_ptr<SGManager>> InitSGManager(std::shared_ptr<db::Database> db,
                                                            const secgroup::ClassifierOptions& options);

    SGManager(std::shared_ptr<db::Database> db, std::unique_ptr<secgroup::SecGroupKernel> kernel);

    void restore();
    Status pushRuleToKernel(const model::SGRuleRecord& rule);
    void attachPrefixToKernel(uint32_t sgId, const std::string& prefix);
    void attachInterface(uint32_t sgId, const secgroup::Link& link);
    Status ReconcileRuleCount(uint32_t sgId, model::SgDirection direction);
    Status updateKernelCounter(uint32_t sgId, model::SgDirection direction, uint32_t count);
    Status cleanConntrackCacheBySG(uint32_t sgId);
    void afterPolicyChange(uint32_t sgId, model::SgDirection direction);

    // Routing-netlink notifications, on the monitor's thread.
    void onLinksChanged(const std::vector<secgroup::Link>& links, bool complete);
    void onLinkGone(uint32_t ifindex);

    std::mutex mu_;
    std::shared_ptr<db::Database> db_;
    std::unique_ptr<secgroup::SecGroupKernel> kernel_;
    // Links seen so far (index → name), so that a notification about a known
    // link (state change) is told apart from a new or renamed one.
    std::map<uint32_t, std::string> known_;
    std::unique_ptr<secgroup::LinkMonitor> monitor_;
};

// Creates the manager, loads the classifier ("eBPF 字节码加载内核失败: <cause>")
// and rebuilds the kernel state from the database: every rule, every binding,
// then for every group both counts and a first, empty verdict cache. Starts
// watching for new interfaces.
Result<std::unique_ptr<SGManager>> InitSGManager(std::shared_ptr<db::Database> db,
                                                 const secgroup::ClassifierOptions& options = {});

}  // namespace vantrel::service
