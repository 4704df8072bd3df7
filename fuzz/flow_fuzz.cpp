// Flow-entry serialisation: MatchJSON, InstructionsJSON and the entry's JSON
// are deterministic (the same text whatever order a match was filled in),
// parse back as JSON with the keys in ascending byte order and the record
// fields in their fixed order, and carry the values they were given;
// cookies of different guests never coincide with each other or with the
// base pipeline's; BuildFlowEntries gives its seven entries for any input.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "fuzz_check.h"
#include "model/flow.h"
#include "utils/network/flow_builder.h"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The json constructor stores the bytes unchecked; dump() with its default strict handler throws
// on invalid UTF-8, and that exception is the answer here.
bool validUtf8(const std::string& s) {
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// Draws one JSON value. Containers can be picked only at depth 0 and 1, so [[5]] is possible but a
// third level is not and the recursion ends. Once the input is used up, each range draw returns
// its minimum, which picks case 0 and keeps later loops empty.
json value(FuzzedDataProvider& in, int depth = 0) {
    switch (in.ConsumeIntegralInRange<int>(0, depth < 2 ? 6 : 4)) {
        case 0:
            return in.ConsumeIntegral<int64_t>();
        case 1:
            return in.ConsumeIntegral<uint64_t>();
        case 2:
            return in.ConsumeRandomLengthString(32);
        case 3:
            return in.ConsumeBool();
        case 4:
            return in.ConsumeFloatingPoint<double>();
        case 5: {
            json o = json::object();
            // A repeated key overwrites the earlier member, so the object may hold fewer than n
            // members.
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
                o[in.ConsumeRandomLengthString(8)] = value(in, depth + 1);
            return o;
        }
        default: {
            json l = json::array();
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) l.push_back(value(in, depth + 1));
            return l;
        }
    }
}

// True when `v` survives a JSON text unchanged (finite numbers, UTF-8 text).
bool representable(const json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_string()) return validUtf8(v.get<std::string>());
    if (v.is_structured()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // The is_object() test has to come first: key() throws on an array iterator.
            if (v.is_object() && !validUtf8(it.key())) return false;
            if (!representable(*it)) return false;
        }
    }
    return true;
}

// Needs ordered_json, which keeps the keys as the text has them. A plain json sorts them itself,
// and the check could never fail.
void checkKeysSorted(const ordered_json& j) {
    if (j.is_object()) {
        std::string prev;
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            // The first flag lets an empty key open an object: "" < "" is false, so comparing with
            // the initial prev would reject it.
            FUZZ_CHECK(first || prev < it.key(), "keys out of order: " + j.dump());
            prev = it.key();
            first = false;
            checkKeysSorted(it.value());
        }
    } else if (j.is_array()) {
        for (const auto& e : j) checkKeysSorted(e);
    }
}

// Numbers compare by value: a float that is a whole number may come back
// as an integer and the other way round.
bool sameValue(const json& a, const json& b) {
    // Must come before the type comparison. An int64_t 5 is stored as a signed number but is
    // parsed back as an unsigned one, so type() differs although the value is the same.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b proves that both have the same keys; no
        // second pass over b is needed.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!b.contains(it.key()) || !sameValue(*it, b.at(it.key()))) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// Port and Value are left unset on a false draw, so both the present and the absent form of these
// keys get exercised.
model::Action action(FuzzedDataProvider& in) {
    model::Action a;
    a.Type = in.ConsumeRandomLengthString(12);
    a.TableID = in.ConsumeIntegral<int>();
    if (in.ConsumeBool()) a.Port = value(in);
    a.MeterID = in.ConsumeIntegral<uint32_t>();
    a.Ethertype = in.ConsumeIntegral<int>();
    a.Field = in.ConsumeRandomLengthString(12);
    if (in.ConsumeBool()) a.Value = value(in);
    return a;
}

// Rebuilds the expected key list from the fields that are set, then compares it as a vector, so
// order, missing keys and extra keys all count. With TableID 0, Port set and the rest zero or
// empty, the list must be type, port.
void checkAction(const model::Action& a, const ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want{"type"};
    if (a.TableID) want.push_back("table_id");
    if (a.Port) want.push_back("port");
    if (a.MeterID) want.push_back("meter_id");
    if (a.Ethertype) want.push_back("ethertype");
    if (!a.Field.empty()) want.push_back("field");
    if (a.Value) want.push_back("value");
    // This check guards the lookups below: operator[] on a const JSON object is undefined for a
    // key that is not there.
    FUZZ_CHECK(keys == want, "action keys: " + j.dump());
    if (a.TableID) FUZZ_CHECK(j["table_id"] == a.TableID, "table_id");
    if (a.MeterID) FUZZ_CHECK(j["meter_id"] == a.MeterID, "meter_id");
    if (a.Ethertype) FUZZ_CHECK(j["ethertype"] == a.Ethertype, "ethertype");
    if (validUtf8(a.Type)) FUZZ_CHECK(j["type"] == a.Type, "type");
    // Dumping and parsing again turns the ordered_json part into the plain json that sameValue
    // takes. Values that JSON text cannot carry are skipped here, but their key was still required
    // above.
    if (a.Port && representable(*a.Port)) FUZZ_CHECK(sameValue(json::parse(j["port"].dump()), *a.Port), "port");
    if (a.Value && representable(*a.Value)) FUZZ_CHECK(sameValue(json::parse(j["value"].dump()), *a.Value), "value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initialiser runs once per process, so logging is muted on the first input and stays
    // so for later ones.
    static const bool muted = (log::SetMuted(true), true);  // BuildFlowEntries logs odd selectors
    (void)muted;
    FuzzedDataProvider in(data, size);

    // A match filled in one order and in the reverse order.
    std::vector<std::pair<std::string, json>> items;
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n)
        items.emplace_back(in.ConsumeRandomLengthString(16), value(in));
    model::FlowMatch forward, backward;
    for (const auto& [k, v] : items) forward[k] = v;
    // Walking backwards, count() keeps the value seen first, which is the latest one. For a=1,
    // b=2, a=3 this inserts a=3, then b=2, and skips a=1; forward also ends with a=3, b=2.
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (!backward.count(it->first)) backward[it->first] = it->second;
    for (const auto& [k, v] : items) backward[k] = v;  // the last write counts in both
    const std::string matchJson = model::MatchJSON(forward);
    FUZZ_CHECK(matchJson == model::MatchJSON(backward), "MatchJSON depends on insertion order");
    FUZZ_CHECK(matchJson == model::MatchJSON(forward), "MatchJSON is not deterministic");
    // parse() throws on malformed text and nothing here catches it, so invalid JSON ends the run
    // as a crash.
    const auto parsed = ordered_json::parse(matchJson);  // must be JSON whatever the values
    // Keys that differ only in bytes that are not UTF-8 are written as one
    // (those bytes become U+FFFD): one key per distinct written form.
    std::set<std::string> writtenKeys;
    // The two keys "\xff" and "\xfe" are both written as U+FFFD, so forward holds two entries
    // while the set, like the parsed object, holds one.
    for (const auto& [k, v] : forward) writtenKeys.insert(json(k).dump(-1, ' ', false, json::error_handler_t::replace));
    FUZZ_CHECK(parsed.is_object() && parsed.size() == writtenKeys.size(), matchJson);
    checkKeysSorted(parsed);
    for (const auto& [k, v] : forward) {
        // Text cannot carry these unchanged, so only the key count and order above apply to them.
        if (!validUtf8(k) || !representable(v)) continue;
        FUZZ_CHECK(parsed.contains(k) && sameValue(json::parse(parsed[k].dump()), v), "match value of " + k);
    }

    std::vector<model::Action> actions;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) actions.push_back(action(in));
    const std::string instructions = model::InstructionsJSON(actions);
    const auto list = ordered_json::parse(instructions);
    // The size must match before the loop indexes list by the positions of actions.
    FUZZ_CHECK(list.is_array() && list.size() == actions.size(), instructions);
    for (size_t i = 0; i < actions.size(); ++i) checkAction(actions[i], list[i]);

    model::FlowEntry e;
    e.DPID = in.ConsumeIntegral<uint64_t>();
    e.Cookie = in.ConsumeIntegral<uint64_t>();
    // The extra bool makes zero common, so the form without cookie_mask is reached often; the two
    // timeouts below do the same.
    e.CookieMask = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : 0;
    e.TableID = in.ConsumeIntegral<int>();
    e.Priority = in.ConsumeIntegral<int>();
    e.IdleTimeout = in.ConsumeBool() ? in.ConsumeIntegral<int>() : 0;
    e.HardTimeout = in.ConsumeBool() ? in.ConsumeIntegral<int>() : 0;
    // Reusing the match and actions from above lets the entry's parts be compared with matchJson
    // and instructions.
    e.Match = forward;
    e.Actions = actions;
    const std::string entryText = model::CompactJson(model::ToJson(e));
    const auto entry = ordered_json::parse(entryText);
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    // Optional keys appear only when nonzero or non-empty, while match is written even when empty.
    // With only IdleTimeout set and no actions, the order is dpid, cookie, table_id, priority,
    // idle_timeout, match.
    std::vector<std::string> want{"dpid", "cookie"};
    if (e.CookieMask) want.push_back("cookie_mask");
    want.insert(want.end(), {"table_id", "priority"});
    if (e.IdleTimeout) want.push_back("idle_timeout");
    if (e.HardTimeout) want.push_back("hard_timeout");
    want.push_back("match");
    if (!e.Actions.empty()) want.push_back("actions");
    FUZZ_CHECK(keys == want, "entry keys: " + entryText);
    FUZZ_CHECK(entry["dpid"] == e.DPID && entry["cookie"] == e.Cookie && entry["table_id"] == e.TableID &&
                   entry["priority"] == e.Priority,
               entryText);
    FUZZ_CHECK(model::CompactJson(entry["match"]) == matchJson, "the entry's match differs from MatchJSON");
    if (!e.Actions.empty()) FUZZ_CHECK(model::CompactJson(entry["actions"]) == instructions, "actions differ");
    // JSON escapes line breaks inside strings, so a raw one could only come from formatting.
    FUZZ_CHECK(entryText.find_first_of("\n\r") == std::string::npos, "not compact");

    // Cookies: distinct per guest and never the base value.
    const int64_t id1 = in.ConsumeIntegral<int64_t>(), id2 = in.ConsumeIntegral<int64_t>();
    auto c1 = model::CookieForKvmId(id1), c2 = model::CookieForKvmId(id2);
    for (auto [id, c] : {std::pair{id1, &c1}, std::pair{id2, &c2}}) {
        // An id may get no cookie; the rules below bind only the cookies that were given.
        if (!*c) continue;
        // The upper bound keeps the top bit clear, so the cookie also fits a signed 64-bit
        // integer.
        FUZZ_CHECK(**c != model::kCookieBase && **c < (1ull << 63), "cookie of " + std::to_string(id));
        // Ids 1 to 511 fit in nine bits and must be OR-ed into the base unchanged: id 5 gives
        // kCookieBase | 5.
        if (id >= 1 && id <= 511) FUZZ_CHECK(**c == (model::kCookieBase | static_cast<uint64_t>(id)), "base|id");
    }
    if (c1 && c2 && id1 != id2) FUZZ_CHECK(*c1 != *c2, "two guests share a cookie");

    // Passing e.Cookie gives the loop below a known value to look for in each entry.
    const auto flows = utils::BuildFlowEntries(in.ConsumeIntegral<uint64_t>(), e.Cookie, in.ConsumeIntegral<int64_t>(),
                                               in.ConsumeRandomLengthString(20), in.ConsumeRandomLengthString(20));
    FUZZ_CHECK(flows.size() == 7, "seven entries");
    for (const auto& f : flows) {
        // The first argument was an arbitrary number, yet each entry must name the guest switch.
        FUZZ_CHECK(f.DPID == model::kGuestSwitchDpid && f.Cookie == e.Cookie, "entry for Ovs-Br with the cookie");
        (void)model::CompactJson(model::ToJson(f));
    }
    return 0;
}
