/*
 * Sets up the base flow entries of the guest switch and of uplink switches. The public methods
 * build their entries in memory and pass them with a label to one shared installer, which stores a
 * record of each entry before pushing it to the controller. The record is what counts: a database
 * error ends the run, while a failed push is only logged.
 */
#include "core/log.h"
#include "model/flow.h"
#include "service/network_service.h"
#include "utils/network/flow_builder.h"
#include "utils/network/flow_records.h"

namespace vantrel::service {

using model::Action;
using model::FlowEntry;

// The label is what the record is stored under and what the log shows; it is not sent to the
// switch.
struct NetworkService::BaseEntry {
    std::string label;
    FlowEntry entry;
};

namespace {

// Defaults to table 0; a caller that needs another table sets it afterwards.
FlowEntry baseEntry(uint64_t dpid, int priority, model::FlowMatch match, std::vector<Action> actions) {
    FlowEntry e;
    e.DPID = dpid;
    e.Cookie = model::kCookieBase;
    e.TableID = 0;
    e.Priority = priority;
    e.Match = std::move(match);
    e.Actions = std::move(actions);
    return e;
}

// The three entries of an uplink switch whose patch port toward "Ovs-Br" has
// number `patchPort`.
std::vector<FlowEntry> uplinkEntries(uint64_t dpid, uint32_t patchPort) {
    // The highest matching priority wins: a guest VLAN frame from the patch port loses its tag and
    // is forwarded, other frames from that port hit the empty action list and are dropped, and the
    // rest is switched normally. Callers pick labels by position, so the order must stay.
    return {
        baseEntry(dpid, 100, {{"in_port", patchPort}, {"dl_vlan", model::kGuestVlan}},
                  {Action::PopVlan(), Action::OutputNormal()}),
        baseEntry(dpid, 50, {{"in_port", patchPort}}, {}),
        baseEntry(dpid, 10, {}, {Action::OutputNormal()}),
    };
}

}  // namespace

// guestSwitch and loggedDpid only choose the log wording. An early return leaves the entries
// already handled in place.
Status NetworkService::installBase(const std::vector<BaseEntry>& entries, const std::string& switchName,
                                   bool guestSwitch, uint64_t loggedDpid) {
    for (const auto& [label, entry] : entries) {
        auto saved = utils::FindOrCreateFlowRecord(*db_, utils::FlowRecordOf(entry, label, 0));
        if (!saved) {
            if (guestSwitch)
                log::Printf("==> 初始化数据库失败: {}\n", saved.error().text());
            else
                log::Printf("==> 初始化交换机 {} 数据库失败: {}\n", switchName, saved.error().text());
            return Fail(saved.error());
        }
        if (guestSwitch)
            log::Printf("==> 成功初始化交换机 {} 基础流水线: [{}] (Table {})\n", loggedDpid, label, entry.TableID);
        else
            log::Printf("==> 成功初始化交换机 {} 基础流水线: [{}] (Table {})\n", switchName, label, entry.TableID);

        if (auto st = ryu_->SendFlowToRyu("/add", entry); !st) {
            log::Printf("    -> [提示] 实时推送失败 (等待 Python 脚本自愈): {}\n", st.error().text());
            // Still a success for the caller, since the record exists.
            continue;
        }
        if (guestSwitch)
            log::Write("    -> [成功] 流表已实时推送至底层交换机\n");
        else
            log::Printf("    -> [成功] 流表已实时推送至底层交换机 {}\n", switchName);
    }
    return {};
}

Status NetworkService::InitBasePipelineForDpid1() {
    auto flows = uplinkEntries(model::kDefaultUplinkDpid, model::kDefaultPatchPort);
    return installBase({{model::kDefaultPatchOnUplink, flows[0]},
                        {model::kDefaultPatchOnUplink, flows[1]},
                        {"system-default-dpid1", flows[2]}},
                       model::kDefaultUplinkName, false, 0);
}

Status NetworkService::InitBasePipelineForDpid2(uint64_t dpid) {
    // The entry always targets kGuestSwitchDpid; the dpid argument reaches only the log.
    FlowEntry e = baseEntry(model::kGuestSwitchDpid, 10, {}, {Action::OutputNormal()});
    e.TableID = 60;
    return installBase({{"system-default-dpid2", e}}, model::kGuestSwitchName, true, dpid);
}

Status NetworkService::InitOvsBridgeFlows(uint64_t dpid, const std::string& bridgeName) {
    // The port number comes from dpid and the label from bridgeName, so both must describe the
    // same switch.
    auto flows = uplinkEntries(dpid, utils::UplinkPortNumber(dpid));
    const std::string patch = model::PatchOnUplink(bridgeName);
    return installBase({{patch, flows[0]}, {patch, flows[1]}, {"system-default", flows[2]}}, bridgeName, false, 0);
}

}  // namespace vantrel::service
