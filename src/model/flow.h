#pragma once
// The OpenFlow model the agent posts to the SDN controller: flow entries,
// their actions, meters and meter bands, the network's fixed names and
// numbers, and the cookie scheme.
//
// Serialised forms are deterministic: compact JSON, record fields in
// declaration order, map keys (a match, a payload map) in ascending byte
// order, integers in decimal. MatchJSON and InstructionsJSON of the flow
// records are these texts, and records are found by comparing them, so any
// change here changes what existing records match.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vantrel::model {

// Keys in ascending byte order (std::map), values any JSON.
using JsonMap = nlohmann::json;
// A match: field name to JSON value ("in_port", "eth_type", "arp_spa", ...).
using FlowMatch = std::map<std::string, nlohmann::json>;

// --- The network ---------------------------------------------------------

inline constexpr uint64_t kGuestSwitchDpid = 2;    // "Ovs-Br"
inline constexpr uint64_t kDefaultUplinkDpid = 1;  // "Flow-Out"
inline constexpr const char* kGuestSwitchName = "Ovs-Br";
inline constexpr const char* kDefaultUplinkName = "Flow-Out";
inline constexpr const char* kDefaultPatchOnGuestSwitch = "Obr-to-Fout";
inline constexpr const char* kDefaultPatchOnUplink = "Fout-to-Obr";
inline constexpr uint32_t kDefaultPatchPort = 10;      // both ends of the default pair
inline constexpr uint64_t kDefaultUplinkSelector = 2;  // a NIC's Dpid that picks "Flow-Out"
inline constexpr int kGuestVlan = 233;
inline constexpr int kGuestVlanVid = 0x1000 | kGuestVlan;  // 4329: with the VLAN-present bit
inline constexpr int kEthTypeArp = 2054;
inline constexpr int kEthTypeIpv4 = 2048;
inline constexpr int kEthTypeVlan = 33024;  // 0x8100
inline constexpr uint64_t kAllTables = 255;
inline constexpr uint64_t kExactCookieMask = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint32_t kOfppLocal16 = 0xFFFE;  // "LOCAL" as the port lookup reports it
inline constexpr uint64_t kOfppLocal32 = 0xFFFFFFFEull;

// Name of a guest NIC: "<vm>-<uplink selector>.<index>".
std::string NicName(const std::string& vmName, uint64_t dpid, size_t index);
// The uplink selector of a NIC name of that form; nothing when the name has
// no "-<digits>.<digits>" at its end.
std::optional<uint64_t> UplinkOfNicName(const std::string& nicName);

// Patch port on "Ovs-Br" toward an uplink bridge: "Obr-to-<bridge>".
std::string PatchOnGuestSwitch(const std::string& bridgeName);
// Patch port on an uplink bridge toward "Ovs-Br": "<bridge>-to-Obr".
std::string PatchOnUplink(const std::string& bridgeName);

// --- Cookies -------------------------------------------------------------

// Cookie of every base-pipeline entry; its lowest set bit is 512.
inline constexpr uint64_t kCookieBase = 35400000000ull;  // 0x83E012200
// Marks the cookies of guests whose number is outside 1..511.
inline constexpr uint64_t kWideCookieFlag = 1ull << 62;

// The cookie of all entries of guest `kvmId`:
// - 1..511: kCookieBase | kvmId (the form stored records and peer agents
//   carry);
// - 0 and 512..2^62-1: kWideCookieFlag | kvmId. Bit 62 is never set in the
//   base value or in a 1..511 cookie and the id is kept whole, so every
//   guest's cookie differs from every other guest's and from the base value,
//   and a cookie-exact delete for one guest never reaches another guest's
//   entries or the base pipeline. The value stays below 2^63, as the
//   database's integers require.
// Negative ids and ids of 2^62 or more: "KVM ID 超出 Cookie 可表示的范围: <id>".
Result<uint64_t> CookieForKvmId(int64_t kvmId);

// Whether `cookie` is one the agent gives its entries: the base value, the
// base value with a guest number 1..511, or a wide guest cookie.
bool IsAgentCookie(uint64_t cookie);

// --- Flow entries ----------------------------------------------------------

// One action of an entry. Empty/zero/absent members are left out of the JSON.
struct Action {
    std::string Type;                     // "type": GOTO_TABLE, OUTPUT, PUSH_VLAN, SET_FIELD, POP_VLAN, METER
    int TableID = 0;                      // "table_id"
    std::optional<nlohmann::json> Port;   // "port" (the agent uses "NORMAL")
    uint32_t MeterID = 0;                 // "meter_id"
    int Ethertype = 0;                    // "ethertype"
    std::string Field;                    // "field"
    std::optional<nlohmann::json> Value;  // "value"

    static Action GotoTable(int table);
    static Action OutputNormal();
    static Action PushVlan();
    static Action SetGuestVlan();
    static Action PopVlan();
    static Action Meter(uint32_t meterId);
};

struct FlowEntry {
    uint64_t DPID = 0;            // "dpid"
    uint64_t Cookie = 0;          // "cookie"
    uint64_t CookieMask = 0;      // "cookie_mask", left out when 0
    int TableID = 0;              // "table_id", always written
    int Priority = 0;             // "priority"
    int IdleTimeout = 0;          // "idle_timeout", left out when 0
    int HardTimeout = 0;          // "hard_timeout", left out when 0
    FlowMatch Match;              // "match", always written ({} when empty)
    std::vector<Action> Actions;  // "actions", left out when empty (drop)
};

struct MeterBand {
    std::string Type;        // "type"
    uint32_t Rate = 0;       // "rate"
    uint32_t BurstSize = 0;  // "burst_size"
};

struct RyuMeterEntry {
    uint64_t DPID = 0;               // "dpid"
    uint32_t MeterID = 0;            // "meter_id"
    std::vector<std::string> Flags;  // "flags", left out when empty
    std::vector<MeterBand> Bands;    // "bands", left out when empty
};

// JSON values in field order (nlohmann::ordered_json keeps insertion order;
// the match inside is written in key order).
nlohmann::ordered_json ToJson(const Action& a);
nlohmann::ordered_json ToJson(const FlowEntry& e);
nlohmann::ordered_json ToJson(const MeterBand& b);
nlohmann::ordered_json ToJson(const RyuMeterEntry& m);

// Compact text of a JSON value. Invalid UTF-8 in strings is replaced by
// U+FFFD rather than failing.
std::string CompactJson(const nlohmann::ordered_json& j);
std::string CompactJson(const nlohmann::json& j);
// The same with two-space indentation, for the log.
std::string IndentedJson(const nlohmann::ordered_json& j);
std::string IndentedJson(const nlohmann::json& j);

// MatchJSON: the match map in key order ("{}" when empty).
std::string MatchJSON(const FlowMatch& match);
// InstructionsJSON: the action list ("[]" when empty).
std::string InstructionsJSON(const std::vector<Action>& actions);

}  // namespace vantrel::model
