/*
 * Builds a guest NIC's flow entries from a fixed set of forms and recognises entries by the same
 * forms. When building, EntryOfForm copies a form's table, priority, match and actions and puts
 * the given values in its slots. When recognising, RecogniseFlow tries each form through fits,
 * which checks the fixed parts and collects the slot values. Both directions share the form
 * tables, so a change to a form also changes which existing entries are still recognised.
 */
#include "utils/network/flow_builder.h"

#include <fmt/format.h>

#include "core/log.h"
#include "utils/network/flow_input.h"

namespace vantrel::utils {

using model::Action;
using model::FlowEntry;

namespace {

// The slot given here is a filler: takeField and EntryOfForm look at `fixed` first.
FormField fixed(const char* key, int value) { return FormField{key, value, FormSlot::NicPort}; }
FormField slot(const char* key, FormSlot s) { return FormField{key, std::nullopt, s}; }
FormAction act(Action a) { return FormAction{std::move(a), false}; }

// ARP and IPv4 from the guest pass tables 0, 24, 25 and 60: table 24 checks the source address and
// table 25 the source MAC. The table 25 form names no eth_type, so it serves both protocols.
// Return traffic is tagged in table 0 and goes straight to table 60.
std::vector<FlowForm> nicForms() {
    // The tag is pushed first so that there is one to set. The order also counts in recognition,
    // where actions are compared position by position.
    const std::vector<FormAction> tagToTable60 = {act(Action::PushVlan()), act(Action::SetGuestVlan()),
                                                  act(Action::GotoTable(60))};
    const auto nic = FormSlot::NicPort, uplink = FormSlot::UplinkPort, address = FormSlot::Address, mac = FormSlot::Mac;
    return {
        {"网卡 ARP 入口",
         0,
         50,
         {slot("in_port", nic), fixed("eth_type", model::kEthTypeArp)},
         {act(Action::GotoTable(24))}},
        {"网卡 ARP 源地址",
         24,
         50,
         {slot("in_port", nic), fixed("eth_type", model::kEthTypeArp), slot("arp_spa", address)},
         {act(Action::GotoTable(25))}},
        {"网卡源 MAC", 25, 50, {slot("in_port", nic), slot("dl_src", mac)}, {act(Action::GotoTable(60))}},
        {"回程 ARP",
         0,
         110,
         {slot("in_port", uplink), fixed("eth_type", model::kEthTypeArp), slot("arp_tpa", address)},
         tagToTable60,
         true},
        {"网卡 IPv4 入口",
         0,
         50,
         {slot("in_port", nic), fixed("eth_type", model::kEthTypeIpv4)},
         {act(Action::GotoTable(24))}},
        {"网卡 IPv4 源地址",
         24,
         50,
         {slot("in_port", nic), fixed("eth_type", model::kEthTypeIpv4), slot("nw_src", address)},
         {act(Action::GotoTable(25))}},
        {"回程 IPv4",
         0,
         50,
         {slot("in_port", uplink), fixed("eth_type", model::kEthTypeIpv4), slot("dl_dst", mac)},
         tagToTable60,
         true},
    };
}

// Meter(0) is a placeholder: its true flag makes EntryOfForm write the real id and sameAction read
// it back. The last two values are returnPath and qos.
FlowForm qosForm(const char* name, FormField match) {
    return {name,
            kQosTable,
            kQosPriority,
            {std::move(match)},
            {FormAction{Action::Meter(0), true}, act(Action::OutputNormal())},
            false,
            true};
}

// A new FormSlot needs a case here and in takeField; without one, its match value would be built
// as null and refused on recognition.
nlohmann::json slotValue(FormSlot s, const FormValues& v) {
    switch (s) {
        case FormSlot::NicPort:
            return v.nicPort;
        case FormSlot::UplinkPort:
            return v.uplinkPort;
        case FormSlot::Address:
            return v.address;
        case FormSlot::Mac:
            return v.mac;
        case FormSlot::Meter:
            return v.meterId;
    }
    return nullptr;
}

// A port number in a match: a non-negative integer (the switch's number
// replaces it on another host, so its value is not judged here).
std::optional<int64_t> portOf(const nlohmann::json& v) {
    // JSON numbers may be stored signed or unsigned, and both are accepted. An unsigned value is
    // checked before the cast, so 9223372036854775808 is refused.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
    return std::nullopt;
}

// Fills `out` with the value of `field` in `v`; false when it is not of
// its kind.
bool takeField(const FormField& field, const nlohmann::json& v, FormValues& out) {
    // Numbers only: a fixed value written as a string does not match.
    if (field.fixed) return v.is_number_integer() && v.get<int64_t>() == *field.fixed;
    switch (field.slot) {
        case FormSlot::NicPort:
        case FormSlot::UplinkPort: {
            auto port = portOf(v);
            if (!port) return false;
            (field.slot == FormSlot::NicPort ? out.nicPort : out.uplinkPort) = *port;
            return true;
        }
        case FormSlot::Address: {
            // The type is tested first because get<std::string>() throws on a value that is not a
            // string.
            if (!v.is_string() || !IsIpv4Address(v.get<std::string>())) return false;
            out.address = v.get<std::string>();
            return true;
        }
        case FormSlot::Mac:
            if (!v.is_string() || !IsMacAddress(v.get<std::string>())) return false;
            out.mac = v.get<std::string>();
            return true;
        // The meter id comes from an action, through sameAction, so it has no place in a match.
        case FormSlot::Meter:
            return false;
    }
    return false;
}

bool sameAction(const FormAction& want, const Action& got, FormValues& out) {
    if (want.meterSlot) {
        Action bare = got;
        bare.MeterID = 0;
        // Blanking the id lets the rest be compared with a plain meter action. With meter 7, the
        // copy equals Meter(0) and 7 goes into `out`; id 0 is refused.
        if (got.MeterID == 0 || model::ToJson(bare) != model::ToJson(Action::Meter(0))) return false;
        out.meterId = got.MeterID;
        return true;
    }
    // Compared as JSON, so two actions are equal when ToJson writes them alike.
    return model::ToJson(got) == model::ToJson(want.action);
}

std::optional<FormValues> fits(const FlowForm& form, int table, int priority, const model::FlowMatch& match,
                               const std::vector<Action>& actions) {
    if (form.table != table || form.priority != priority) return std::nullopt;
    // Equal sizes, with every form key found below, mean that the match has no extra keys.
    if (match.size() != form.match.size() || actions.size() != form.actions.size()) return std::nullopt;
    FormValues values;
    for (const auto& field : form.match) {
        auto it = match.find(field.key);
        if (it == match.end() || !takeField(field, it->second, values)) return std::nullopt;
    }
    for (size_t i = 0; i < actions.size(); ++i)
        if (!sameAction(form.actions[i], actions[i], values)) return std::nullopt;
    return values;
}

}  // namespace

uint32_t UplinkPortNumber(uint64_t uplinkSelector) {
    // The default selector is an alias: 2 gives port 10, and so does 10 itself, while 11 stays 11.
    if (uplinkSelector == model::kDefaultUplinkSelector) return model::kDefaultPatchPort;
    // Selectors accepted by CheckNicFlowInput fit in 32 bits; a larger one would lose its high
    // bits here.
    return static_cast<uint32_t>(uplinkSelector);
}

const std::vector<FlowForm>& NicFlowForms() {
    // Built once on first use and kept until the program ends, so the form pointers in
    // RecognisedFlow stay valid.
    static const std::vector<FlowForm> forms = nicForms();
    return forms;
}

const FlowForm& QosUploadForm() {
    static const FlowForm form = qosForm("上传限速", slot("in_port", FormSlot::NicPort));
    return form;
}

const FlowForm& QosDownloadForm() {
    static const FlowForm form = qosForm("下载限速", slot("dl_dst", FormSlot::Mac));
    return form;
}

// Values are written as given, without the checks takeField makes, so the caller must supply valid
// ones.
FlowEntry EntryOfForm(const FlowForm& form, uint64_t dpid, uint64_t cookie, const FormValues& values) {
    FlowEntry e;
    e.DPID = dpid;
    e.Cookie = cookie;
    e.TableID = form.table;
    e.Priority = form.priority;
    for (const auto& field : form.match)
        e.Match[field.key] = field.fixed ? nlohmann::json(*field.fixed) : slotValue(field.slot, values);
    for (const auto& a : form.actions) {
        e.Actions.push_back(a.action);
        // The id goes into the entry's own copy of the action; the shared form keeps its
        // placeholder.
        if (a.meterSlot) e.Actions.back().MeterID = values.meterId;
    }
    return e;
}

std::vector<FlowEntry> BuildFlowEntries(uint64_t uplinkSelector, uint64_t cookie, int64_t inPort,
                                        const std::string& mac, const std::string& ip) {
    // Only logged: the entries are still built with the selector as the port number.
    if (uplinkSelector != model::kDefaultUplinkSelector && uplinkSelector != model::kDefaultPatchPort)
        log::Printf("检测到DPID不为2：{}", uplinkSelector);
    // Meter id 0 does no harm because the NIC forms have no meter slot. Calls for two addresses of
    // one NIC repeat the four forms without an address slot, with the same match.
    const FormValues values{
        .nicPort = inPort, .uplinkPort = UplinkPortNumber(uplinkSelector), .address = ip, .mac = mac, .meterId = 0};
    std::vector<FlowEntry> out;
    for (const auto& form : NicFlowForms()) out.push_back(EntryOfForm(form, model::kGuestSwitchDpid, cookie, values));
    return out;
}

Result<RecognisedFlow> RecogniseFlow(int table, int priority, const model::FlowMatch& match,
                                     const std::vector<Action>& actions) {
    std::vector<const FlowForm*> forms;
    for (const auto& f : NicFlowForms()) forms.push_back(&f);
    forms.push_back(&QosUploadForm());
    forms.push_back(&QosDownloadForm());
    // The order of trying does not decide the outcome: no two forms share table, priority, match
    // keys and fixed values, so at most one fits.
    for (const FlowForm* form : forms)
        if (auto values = fits(*form, table, priority, match, actions)) return RecognisedFlow{form, std::move(*values)};

    std::string keys, types;
    // The error names only the match keys and action types, not their values.
    for (const auto& [k, v] : match) keys += (keys.empty() ? "" : ",") + k;
    for (const auto& a : actions) types += (types.empty() ? "" : ",") + a.Type;
    return Failf("不是本机为虚拟机网卡生成的流表形式 (表 {}, 优先级 {}, 匹配字段 [{}], 动作 [{}])", table, priority,
                 keys, types);
}

}  // namespace vantrel::utils
