#include "utils/network/flow_builder.h"

#include "core/log.h"

namespace vantrel::utils {

using model::Action;
using model::FlowEntry;

uint32_t UplinkPortNumber(uint64_t uplinkSelector) {
    if (uplinkSelector == model::kDefaultUplinkSelector) return model::kDefaultPatchPort;
    return static_cast<uint32_t>(uplinkSelector);
}

std::vector<FlowEntry> BuildFlowEntries(uint64_t uplinkSelector, uint64_t cookie, int64_t inPort,
                                        const std::string& mac, const std::string& ip) {
    const uint32_t uplink = UplinkPortNumber(uplinkSelector);
    if (uplinkSelector != model::kDefaultUplinkSelector && uplinkSelector != model::kDefaultPatchPort)
        log::Printf("检测到DPID不为2：{}", uplinkSelector);

    auto entry = [&](int table, int priority, model::FlowMatch match, std::vector<Action> actions) {
        FlowEntry e;
        e.DPID = model::kGuestSwitchDpid;
        e.Cookie = cookie;
        e.TableID = table;
        e.Priority = priority;
        e.Match = std::move(match);
        e.Actions = std::move(actions);
        return e;
    };
    const std::vector<Action> tagToTable60 = {Action::PushVlan(), Action::SetGuestVlan(), Action::GotoTable(60)};

    return {
        entry(0, 50, {{"in_port", inPort}, {"eth_type", model::kEthTypeArp}}, {Action::GotoTable(24)}),
        entry(24, 50, {{"in_port", inPort}, {"eth_type", model::kEthTypeArp}, {"arp_spa", ip}},
              {Action::GotoTable(25)}),
        entry(25, 50, {{"in_port", inPort}, {"dl_src", mac}}, {Action::GotoTable(60)}),
        entry(0, 110, {{"in_port", uplink}, {"eth_type", model::kEthTypeArp}, {"arp_tpa", ip}}, tagToTable60),
        entry(0, 50, {{"in_port", inPort}, {"eth_type", model::kEthTypeIpv4}}, {Action::GotoTable(24)}),
        entry(24, 50, {{"in_port", inPort}, {"eth_type", model::kEthTypeIpv4}, {"nw_src", ip}},
              {Action::GotoTable(25)}),
        entry(0, 50, {{"in_port", uplink}, {"eth_type", model::kEthTypeIpv4}, {"dl_dst", mac}}, tagToTable60),
    };
}

}  // namespace vantrel::utils
