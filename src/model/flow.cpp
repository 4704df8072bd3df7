/*
 * Builds the names, cookies and JSON texts that identify flow entries and meters. Factory
 * functions fill Action values, and the ToJson overloads turn actions, entries, bands and meters
 * into ordered objects, nested ones by calling each other. MatchJSON and InstructionsJSON reuse
 * the same builders as a posted entry, so a record's text and the entry's JSON cannot drift apart.
 * Nothing here keeps state between calls.
 */
#include "model/flow.h"

#include <fmt/format.h>

namespace vantrel::model {

std::string NicName(const std::string& vmName, uint64_t dpid, size_t index) {
    return fmt::format("{}-{}.{}", vmName, dpid, index);
}

// Searches from the last dash, so dashes and dots inside the guest's name do no harm:
// "web-01.a-2.0" gives 2. A second dot after that dash, as in "vm-2.0.1", leaves "0.1" as the
// index and yields nothing.
std::optional<uint64_t> UplinkOfNicName(const std::string& nicName) {
    const auto dash = nicName.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    const auto dot = nicName.find('.', dash);
    if (dot == std::string::npos) return std::nullopt;
    auto digits = [](const std::string& s) {
        // Nineteen digits fit in 64 bits whatever they are, so std::stoull below cannot throw; a
        // 20-digit number is refused.
        return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    const std::string uplink = nicName.substr(dash + 1, dot - dash - 1);
    if (!digits(uplink) || !digits(nicName.substr(dot + 1))) return std::nullopt;
    return std::stoull(uplink);
}

// For "Flow-Out" this gives "Obr-to-Flow-Out", which differs from kDefaultPatchOnGuestSwitch; the
// default pair's names come from the constants.
std::string PatchOnGuestSwitch(const std::string& bridgeName) { return "Obr-to-" + bridgeName; }
std::string PatchOnUplink(const std::string& bridgeName) { return bridgeName + "-to-Obr"; }

Result<uint64_t> CookieForKvmId(int64_t kvmId) {
    // The sign is tested first because a negative id cast to unsigned would become a huge number.
    if (kvmId < 0 || static_cast<uint64_t>(kvmId) >= kWideCookieFlag)
        return Failf("KVM ID 超出 Cookie 可表示的范围: {}", kvmId);
    const auto id = static_cast<uint64_t>(kvmId);
    // The base has its low nine bits clear, so OR acts as addition: id 5 gives 35400000005. Id 512
    // would vanish into the base's own bit 512, hence the wide form.
    if (id >= 1 && id <= 511) return kCookieBase | id;
    return kWideCookieFlag | id;
}

bool IsAgentCookie(uint64_t cookie) {
    // Clearing the low nine bits maps the base and its 1..511 variants to one value.
    if ((cookie & ~uint64_t{511}) == kCookieBase) return true;
    return (cookie >> 62) == 1;  // bit 62 set, bit 63 clear
}

Action Action::GotoTable(int table) {
    Action a;
    a.Type = "GOTO_TABLE";
    a.TableID = table;
    return a;
}

Action Action::OutputNormal() {
    Action a;
    a.Type = "OUTPUT";
    a.Port = "NORMAL";
    return a;
}

Action Action::PushVlan() {
    Action a;
    a.Type = "PUSH_VLAN";
    a.Ethertype = kEthTypeVlan;
    return a;
}

Action Action::SetGuestVlan() {
    Action a;
    a.Type = "SET_FIELD";
    a.Field = "vlan_vid";
    a.Value = kGuestVlanVid;
    return a;
}

Action Action::PopVlan() {
    Action a;
    a.Type = "POP_VLAN";
    return a;
}

Action Action::Meter(uint32_t meterId) {
    Action a;
    a.Type = "METER";
    a.MeterID = meterId;
    return a;
}

namespace {

// Invalid UTF-8 is replaced by U+FFFD before keys are ordered: two keys
// that differ only in invalid bytes become one, and the order is that of the
// text actually written, so the serialised form stays sorted and free of
// duplicate keys.
nlohmann::json sanitized(const nlohmann::json& v) {
    return nlohmann::json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Objects nested in a value keep the key order of the sorted original.
nlohmann::ordered_json toOrdered(const nlohmann::json& v) { return nlohmann::ordered_json::parse(sanitized(v).dump()); }

nlohmann::ordered_json matchJson(const FlowMatch& match) {
    nlohmann::json sorted = nlohmann::json::object();
    // Keys that become equal after replacement collapse into one; the later in the original byte
    // order wins.
    for (const auto& [k, v] : match) sorted[sanitized(nlohmann::json(k)).get<std::string>()] = v;
    return toOrdered(sorted);
}

}  // namespace

// Port and Value are tested for presence, not content, so a JSON 0 is written, while a TableID of
// 0 is dropped even for GOTO_TABLE.
nlohmann::ordered_json ToJson(const Action& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = a.Type;
    if (a.TableID != 0) j["table_id"] = a.TableID;
    if (a.Port) j["port"] = toOrdered(*a.Port);
    if (a.MeterID != 0) j["meter_id"] = a.MeterID;
    if (a.Ethertype != 0) j["ethertype"] = a.Ethertype;
    if (!a.Field.empty()) j["field"] = a.Field;
    if (a.Value) j["value"] = toOrdered(*a.Value);
    return j;
}

nlohmann::ordered_json ToJson(const FlowEntry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["dpid"] = e.DPID;
    j["cookie"] = e.Cookie;
    if (e.CookieMask != 0) j["cookie_mask"] = e.CookieMask;
    j["table_id"] = e.TableID;
    j["priority"] = e.Priority;
    if (e.IdleTimeout != 0) j["idle_timeout"] = e.IdleTimeout;
    if (e.HardTimeout != 0) j["hard_timeout"] = e.HardTimeout;
    j["match"] = matchJson(e.Match);
    if (!e.Actions.empty()) {
        // The reference points into j, whose ordered storage is a vector; adding another key to j
        // before the loop ends could invalidate it.
        auto& list = j["actions"] = nlohmann::ordered_json::array();
        for (const auto& a : e.Actions) list.push_back(ToJson(a));
    }
    return j;
}

nlohmann::ordered_json ToJson(const MeterBand& b) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = b.Type;
    j["rate"] = b.Rate;
    j["burst_size"] = b.BurstSize;
    return j;
}

nlohmann::ordered_json ToJson(const RyuMeterEntry& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["dpid"] = m.DPID;
    j["meter_id"] = m.MeterID;
    if (!m.Flags.empty()) j["flags"] = m.Flags;
    if (!m.Bands.empty()) {
        auto& list = j["bands"] = nlohmann::ordered_json::array();
        for (const auto& b : m.Bands) list.push_back(ToJson(b));
    }
    return j;
}

std::string CompactJson(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string CompactJson(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string IndentedJson(const nlohmann::ordered_json& j) {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string IndentedJson(const nlohmann::json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MatchJSON(const FlowMatch& match) { return CompactJson(matchJson(match)); }

// An empty list gives "[]" here, whereas ToJson of an entry omits the key.
std::string InstructionsJSON(const std::vector<Action>& actions) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& a : actions) list.push_back(ToJson(a));
    return CompactJson(list);
}

}  // namespace vantrel::model
