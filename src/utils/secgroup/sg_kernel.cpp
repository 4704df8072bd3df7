/*
 * Loads the classifier and offers typed writes to its maps, verdict cache replacement and the
 * attach steps for an interface. Rule and count calls pick the In or Out map from the direction.
 * For an interface, ReplaceClsact must run before AttachFilter: the filters hang on the
 * discipline's hooks, and replacing the discipline drops filters added earlier.
 */
#include "utils/secgroup/sg_kernel.h"

#include <cerrno>

namespace vantrel::secgroup {

// The class declares objs_ before the map wrappers, so it is already set when their initialisers
// ask it for descriptors.
SecGroupKernel::SecGroupKernel(std::unique_ptr<SecGroupObjects> objs)
    : objs_(std::move(objs)),
      ifindexToSg_(objs_->IfindexToSg(), "ifindex_to_sg"),
      countIn_(objs_->SgRuleCountIn(), "sg_rule_count_in"),
      countOut_(objs_->SgRuleCountOut(), "sg_rule_count_out"),
      rulesIn_(objs_->SgRulesIn(), "sg_rules_in"),
      rulesOut_(objs_->SgRulesOut(), "sg_rules_out"),
      container_(objs_->ConntrackContainer(), "conntrack_container") {}

Result<std::unique_ptr<SecGroupKernel>> SecGroupKernel::Load(const ClassifierOptions& options) {
    auto objs = SecGroupObjects::Load(options);
    if (!objs) return Fail(objs.error());
    return std::unique_ptr<SecGroupKernel>(new SecGroupKernel(std::move(*objs)));
}

Status SecGroupKernel::WriteRule(model::SgDirection direction, const rule_key& key, const rule_value& value) const {
    return rules(direction).Update(key, value);
}

Status SecGroupKernel::DeleteRule(model::SgDirection direction, const rule_key& key) const {
    return rules(direction).Delete(key);
}

Status SecGroupKernel::WriteRuleCount(model::SgDirection direction, uint32_t sgId, uint32_t count) const {
    return counts(direction).Update(sgId, count);
}

Result<UniqueFd> SecGroupKernel::NewVerdictCache() const {
    // A null name and null options leave libbpf's defaults in place; only the type, sizes and
    // entry count shape this map.
    UniqueFd cache(bpf_map_create(BPF_MAP_TYPE_LRU_HASH, nullptr, sizeof(tuple_key), sizeof(uint8_t),
                                  SG_CONNTRACK_ENTRIES, nullptr));
    if (!cache) return FailErrno(errno, "创建 LRU hash map 失败");
    return cache;
}

Status SecGroupKernel::SetVerdictCache(uint32_t sgId, const UniqueFd& cache) const {
    return container_.Update(sgId, static_cast<uint32_t>(cache.get()));
}

Status SecGroupKernel::DropVerdictCache(uint32_t sgId) const { return container_.Delete(sgId); }

Status SecGroupKernel::SetInterfaceGroup(uint32_t ifindex, uint32_t sgId) const {
    return ifindexToSg_.Update(ifindex, sgId);
}

Status SecGroupKernel::ClearInterfaceGroup(uint32_t ifindex) const { return ifindexToSg_.Delete(ifindex); }

Status SecGroupKernel::ReplaceClsact(uint32_t ifindex) const {
    (void)RemoveClsact(ifindex);
    if (auto st = AddClsact(ifindex); !st && st.error().sysErrno() != EEXIST) return st;
    return {};
}

Status SecGroupKernel::AttachFilter(uint32_t ifindex, model::SgDirection direction) const {
    // Directions are the guest's and hooks are the host's, so they cross over: what enters the
    // guest leaves the host through the interface's egress hook.
    if (direction == model::SgDirection::In)
        return AddBpfFilter(ifindex, TcHook::Egress, objs_->HandleVmInbound(), "sg_in");
    return AddBpfFilter(ifindex, TcHook::Ingress, objs_->HandleVmOutbound(), "sg_out");
}

Status SecGroupKernel::RemoveClsact(uint32_t ifindex) const {
    auto st = DeleteClsact(ifindex);
    if (!st && (st.error().sysErrno() == ENOENT || st.error().sysErrno() == EINVAL)) return {};
    return st;
}

}  // namespace vantrel::secgroup
