#pragma once
// The flow entries the agent makes for guest NICs on "Ovs-Br", described
// once as forms: the entries that admit one IPv4 address of one NIC, and
// the QoS entries that put a meter on a NIC. The same forms build the
// entries and recognise an entry handed in from elsewhere (another host's
// records of a moved guest): whatever the agent would not have made is not
// one of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/flow.h"

namespace vantrel::utils {

inline constexpr int kQosTable = 60;
inline constexpr int kQosPriority = 200;

// The number of the patch port on "Ovs-Br" toward the uplink a NIC selects:
// 10 for the default uplink (selector 2), otherwise the selector itself
// (the uplink bridge set-up requests that number for its patch port).
uint32_t UplinkPortNumber(uint64_t uplinkSelector);

// What a value of a form is filled with.
enum class FormSlot {
    NicPort,     // the NIC's port number on "Ovs-Br"
    UplinkPort,  // the number of the patch port toward the NIC's uplink
    Address,     // one IPv4 address of the NIC (dotted text)
    Mac,         // the NIC's MAC address (text)
    Meter,       // a meter id (non-zero)
};

// One match field: a fixed integer, or a slot.
struct FormField {
    std::string key;
    std::optional<int> fixed;
    FormSlot slot = FormSlot::NicPort;  // when not fixed
};

// One action: fixed as written, except that a METER action takes its id
// from the Meter slot.
struct FormAction {
    model::Action action;
    bool meterSlot = false;
};

struct FlowForm {
    const char* name;  // for the log and for errors
    int table = 0;
    int priority = 0;
    std::vector<FormField> match;  // exactly these keys
    std::vector<FormAction> actions;
    // Recorded under the name of the patch port toward the NIC's uplink
    // (return traffic enters by it) rather than under the NIC's name.
    bool returnPath = false;
    bool qos = false;
};

// The values a form is filled with (only those of its slots are used).
struct FormValues {
    int64_t nicPort = 0;
    int64_t uplinkPort = 0;
    std::string address;
    std::string mac;
    uint32_t meterId = 0;
};

// The seven forms for one address of one NIC, in this order (P = NicPort,
// U = UplinkPort, A = Address, M = Mac):
//   1  table 0  prio 50   in_port P, ARP              -> table 24
//   2  table 24 prio 50   in_port P, ARP, arp_spa A   -> table 25
//   3  table 25 prio 50   in_port P, dl_src M         -> table 60
//   4  table 0  prio 110  in_port U, ARP, arp_tpa A   -> push VLAN 233, table 60   (return path)
//   5  table 0  prio 50   in_port P, IPv4             -> table 24
//   6  table 24 prio 50   in_port P, IPv4, nw_src A   -> table 25
//   7  table 0  prio 50   in_port U, IPv4, dl_dst M   -> push VLAN 233, table 60   (return path)
const std::vector<FlowForm>& NicFlowForms();

// The QoS forms, table 60 priority 200, METER then normal forwarding:
// upload matches the NIC's port (in_port P), download its MAC (dl_dst M).
const FlowForm& QosUploadForm();
const FlowForm& QosDownloadForm();

// The entry of `form` for switch `dpid` with `cookie` and the values of its
// slots (no cookie mask, no time-outs).
model::FlowEntry EntryOfForm(const FlowForm& form, uint64_t dpid, uint64_t cookie, const FormValues& values);

// The seven entries of NicFlowForms(), all for DPID 2 with `cookie`, for
// the NIC on port `inPort` with `mac` and address `ip`; U is
// UplinkPortNumber(uplinkSelector). A selector other than 2 and 10 is
// logged ("检测到DPID不为2：<selector>").
std::vector<model::FlowEntry> BuildFlowEntries(uint64_t uplinkSelector, uint64_t cookie, int64_t inPort,
                                               const std::string& mac, const std::string& ip);

// An entry recognised as one of the forms, with the values of its slots.
struct RecognisedFlow {
    const FlowForm* form = nullptr;
    FormValues values;
};

// Which form an entry with this table, priority, match and actions has: the
// same table and priority, exactly the form's match keys with the fixed
// values and, in the slots, values of their kind (a port a non-negative
// integer, an address dotted IPv4, a MAC six hex pairs), and exactly the
// form's actions (a meter id non-zero). Error: "不是本机为虚拟机网卡生成的流表形式
// (表 <t>, 优先级 <p>, 匹配字段 <keys>, 动作 <types>)".
Result<RecognisedFlow> RecogniseFlow(int table, int priority, const model::FlowMatch& match,
                                     const std::vector<model::Action>& actions);

}  // namespace vantrel::utils
