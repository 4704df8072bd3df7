/*
 * Decides whether flow entries received for a guest may be accepted here; it stores nothing and
 * talks to no switch. CheckImportedFlows has RecogniseFlow find the form of each entry, then
 * refusal compares switch, port name, MAC and meter with what ImportingGuest lists. The guest's
 * MACs must already be lower case, since only the entry's side is lowered here.
 */
#include "utils/network/imported_flows.h"

#include <fmt/format.h>

#include "utils/network/flow_builder.h"
#include "utils/network/flow_input.h"

namespace vantrel::utils {

namespace {

// The pointer leads into guest.nics, so it holds only while the guest lives and that list is
// unchanged.
const ImportingGuest::Nic* nicNamed(const ImportingGuest& guest, const std::string& name) {
    for (const auto& nic : guest.nics)
        if (nic.name == name) return &nic;
    return nullptr;
}

// Why the entry of `flow`, recognised as `r`, is not one this host takes
// for the guest; empty when it is.
std::string refusal(const ImportingGuest& guest, const ImportedFlow& flow, const RecognisedFlow& r) {
    const FlowForm& form = *r.form;
    const uint64_t dpid = flow.entry.DPID;
    // Tested first because a QoS entry is not tied to the guest switch: its switch is the one its
    // meter is recorded on.
    if (form.qos) {
        const auto* nic = nicNamed(guest, flow.netName);
        if (!nic) return fmt::format("{} 不是虚拟机 {} 的网卡", flow.netName, guest.name);
        // The form is told by its address, so QosDownloadForm must return a reference to the same
        // object the recogniser points at.
        if (&form == &QosDownloadForm() && LowerMac(r.values.mac) != nic->mac)
            return fmt::format("下载限速流表的 MAC {} 不是网卡 {} 的 MAC {}", r.values.mac, nic->name, nic->mac);
        auto meter = guest.meters.find(r.values.meterId);
        if (meter == guest.meters.end()) return fmt::format("MeterID={} 在本机没有记录", r.values.meterId);
        // Meter 5 recorded on switch 2 refuses an entry that uses it on switch 3.
        if (meter->second != dpid)
            return fmt::format("MeterID={} 记录在交换机 {} 上，不在交换机 {} 上", r.values.meterId, meter->second,
                               dpid);
        return {};
    }
    if (dpid != model::kGuestSwitchDpid)
        return fmt::format("{}流表只能在交换机 {} 上", form.name, model::kGuestSwitchDpid);
    if (!form.returnPath) {
        const auto* nic = nicNamed(guest, flow.netName);
        if (!nic) return fmt::format("{} 不是虚拟机 {} 的网卡", flow.netName, guest.name);
        if (!r.values.mac.empty() && LowerMac(r.values.mac) != nic->mac)
            return fmt::format("源 MAC {} 不是网卡 {} 的 MAC {}", r.values.mac, nic->name, nic->mac);
        return {};
    }
    // Return path: on the patch port toward the uplink of one of the
    // guest's NICs, and (by MAC) for one of those NICs.
    bool onPatch = false;
    // Several NICs can share one patch port, so a MAC that differs just moves on to the next NIC,
    // and refusal waits until the loop ends. A NIC with an unknown patch is skipped, otherwise an
    // empty net name would match it.
    for (const auto& nic : guest.nics) {
        if (nic.patch.empty() || nic.patch != flow.netName) continue;
        onPatch = true;
        if (r.values.mac.empty() || LowerMac(r.values.mac) == nic.mac) return {};
    }
    if (!onPatch) return fmt::format("{} 不是虚拟机 {} 任何网卡的上联网口", flow.netName, guest.name);
    return fmt::format("回程目标 MAC {} 不是虚拟机 {} 经 {} 上联的网卡的 MAC", r.values.mac, guest.name, flow.netName);
}

}  // namespace

Status CheckImportedFlows(const ImportingGuest& guest, const std::vector<ImportedFlow>& flows) {
    for (size_t i = 0; i < flows.size(); ++i) {
        const auto& f = flows[i];
        auto r = RecogniseFlow(f.entry.TableID, f.entry.Priority, f.entry.Match, f.entry.Actions);
        // refusal runs only on a recognised entry; otherwise the recogniser's own error is the
        // reason.
        const std::string why = r ? refusal(guest, f, *r) : r.error().text();
        if (why.empty()) continue;
        return Fail(RefusedRecordText(i, f, why), ErrorKind::Invalid);
    }
    return {};
}

std::string RefusedRecordText(size_t index, const ImportedFlow& flow, const std::string& why) {
    return fmt::format("第 {} 条流表记录 (id {}, NetName {}, DPID {}, 表 {}, 优先级 {}) 被拒绝: {}", index + 1, flow.id,
                       flow.netName, flow.entry.DPID, flow.entry.TableID, flow.entry.Priority, why);
}

}  // namespace vantrel::utils
