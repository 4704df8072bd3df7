#pragma once
// The kernel side of the security groups: the loaded classifier seen through
// typed maps, the verdict caches, and the clsact discipline with the two
// filters on a guest interface.
//
// Mechanism only: which rule goes where, when a cache is flushed, what is
// logged and which failure matters is decided by the security-group manager
// above. Every failure keeps the errno of the kernel call (Error::sysErrno).
// The maps are written by one caller at a time (the manager's lock); the
// classifier reads them concurrently, each write being atomic per entry.

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/unique_fd.h"
#include "model/secgroup.h"
#include "sg_types.h"
#include "utils/secgroup/bpf_loader.h"
#include "utils/secgroup/bpf_map.h"
#include "utils/secgroup/rtnetlink.h"

namespace vantrel::secgroup {

class SecGroupKernel {
public:
    // Loads the classifier (SecGroupObjects::Load): every map new and empty.
    static Result<std::unique_ptr<SecGroupKernel>> Load(const ClassifierOptions& options = {});

    // The loaded object's handles, for inspection.
    const SecGroupObjects& Objects() const { return *objs_; }

    // --- rules and their counts (the direction's maps) ---------------------
    Status WriteRule(model::SgDirection direction, const rule_key& key, const rule_value& value) const;
    // No such entry fails with ENOENT.
    Status DeleteRule(model::SgDirection direction, const rule_key& key) const;
    Status WriteRuleCount(model::SgDirection direction, uint32_t sgId, uint32_t count) const;

    // --- verdict caches ------------------------------------------------------
    // A new, empty, unnamed cache of the template's shape: an LRU hash from
    // tuple_key to a one-byte verdict with SG_CONNTRACK_ENTRIES entries.
    Result<UniqueFd> NewVerdictCache() const;
    // Makes `cache` the group's cache, replacing (and so releasing) the old
    // one in one update. The container keeps the map alive: the caller may
    // close its descriptor afterwards.
    Status SetVerdictCache(uint32_t sgId, const UniqueFd& cache) const;
    // Releases the group's cache; no cache fails with ENOENT.
    Status DropVerdictCache(uint32_t sgId) const;

    // --- interfaces ----------------------------------------------------------
    // Which group guards the interface.
    Status SetInterfaceGroup(uint32_t ifindex, uint32_t sgId) const;
    // No entry fails with ENOENT.
    Status ClearInterfaceGroup(uint32_t ifindex) const;
    // Removes the interface's clsact discipline, and with it every filter on
    // it, then creates it again (create-exclusive). A discipline that is
    // there all the same (EEXIST, someone re-created it in between) counts as
    // created.
    Status ReplaceClsact(uint32_t ifindex) const;
    // Adds the direction's filter in direct-action mode: In is "sg_in"
    // running handle_vm_inbound on the egress hook (frames delivered to the
    // guest), Out is "sg_out" running handle_vm_outbound on the ingress hook.
    Status AttachFilter(uint32_t ifindex, model::SgDirection direction) const;
    // Removes the clsact discipline with its filters; one that is not there
    // counts as removed (the kernel answers ENOENT, or EINVAL on a device
    // whose ingress queue is left over from an earlier discipline).
    Status RemoveClsact(uint32_t ifindex) const;

private:
    explicit SecGroupKernel(std::unique_ptr<SecGroupObjects> objs);

    const BpfMap<rule_key, rule_value>& rules(model::SgDirection d) const {
        return d == model::SgDirection::In ? rulesIn_ : rulesOut_;
    }
    const BpfMap<uint32_t, uint32_t>& counts(model::SgDirection d) const {
        return d == model::SgDirection::In ? countIn_ : countOut_;
    }

    std::unique_ptr<SecGroupObjects> objs_;
    BpfMap<uint32_t, uint32_t> ifindexToSg_;
    BpfMap<uint32_t, uint32_t> countIn_;
    BpfMap<uint32_t, uint32_t> countOut_;
    BpfMap<rule_key, rule_value> rulesIn_;
    BpfMap<rule_key, rule_value> rulesOut_;
    // Written with an inner map's descriptor; read back as the inner map's id.
    BpfMap<uint32_t, uint32_t> container_;
};

}  // namespace vantrel::secgroup
