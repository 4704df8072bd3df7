/*
 * Turns the two JSON texts of a flow record back into a typed entry. Both public parsers send
 * their text through the same depth-limited parse, then check its outer shape; the action list
 * goes on to a strict per-action decoder. FlowEntryOfRecord runs the match first and the actions
 * second, and the first failure ends the work, so a caller gets a complete entry or an error
 * naming the record.
 */
#include "model/flow_parse.h"

#include <limits>
#include <string>

#include <fmt/format.h>

namespace vantrel::model {

namespace {

// Deeper texts than any match or action list needs are refused before they
// cost memory or stack.
constexpr int kMaxDepth = 32;
// Not derived from a JSON exception, so parse can report excessive depth separately from bad
// syntax.
struct TooDeep {};

Result<nlohmann::json> parse(std::string_view text, const char* what) {
    try {
        // The parser counts the outermost value as depth 0: a number inside 32 nested arrays
        // passes, one inside 33 throws. Throwing stops the parse at once, whereas returning false
        // would only discard the value and read on.
        nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxDepth) throw TooDeep{};
            return true;
        };
        return nlohmann::json::parse(text.begin(), text.end(), limit);
    } catch (const TooDeep&) {
        return Failf("{} 嵌套超过 {} 层", what, kMaxDepth);
    } catch (const nlohmann::json::exception& e) {
        return Failf("{} 不是有效的 JSON: {}", what, e.what());
    }
}

template <typename T>
Result<T> integer(const nlohmann::json& v, const std::string& key) {
    // The range is checked before get<T>, which would convert an oversized number silently. The
    // parser stores non-negative integers as unsigned and negative ones as signed, hence two
    // branches. For uint32_t, 4294967295 passes while 4294967296 and -1 are refused; 1.0 is a
    // float and matches neither branch.
    const bool fits = (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())) ||
                      (v.is_number_integer() && !v.is_number_unsigned() &&
                       v.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                       v.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<T>::max()));
    if (!fits) return Failf("动作字段 \"{}\" 不是有效的整数: {}", key, v.dump());
    return v.get<T>();
}

Result<Action> action(const nlohmann::json& j, size_t index) {
    if (!j.is_object()) return Failf("第 {} 个动作不是 JSON 对象", index + 1);
    Action a;
    auto type = j.find("type");
    // The order matters: get_ref throws on a value that is not a string, so is_string has to be
    // tested first.
    if (type == j.end() || !type->is_string() || type->get_ref<const std::string&>().empty())
        return Failf("第 {} 个动作缺少 \"type\"", index + 1);
    a.Type = type->get<std::string>();
    for (const auto& [key, v] : j.items()) {
        if (key == "type") continue;
        if (key == "table_id") {
            auto n = integer<int>(v, key);
            if (!n) return Fail(n.error());
            a.TableID = *n;
        } else if (key == "meter_id") {
            auto n = integer<uint32_t>(v, key);
            if (!n) return Fail(n.error());
            a.MeterID = *n;
        } else if (key == "ethertype") {
            auto n = integer<int>(v, key);
            if (!n) return Fail(n.error());
            a.Ethertype = *n;
        } else if (key == "field") {
            if (!v.is_string()) return Failf("动作字段 \"field\" 不是字符串: {}", v.dump());
            a.Field = v.get<std::string>();
        } else if (key == "port") {
            // Port and value are kept as raw JSON, so a number and a string both pass through
            // unchanged.
            a.Port = v;
        } else if (key == "value") {
            a.Value = v;
        } else {
            return Failf("第 {} 个动作含有无法识别的字段 \"{}\"", index + 1, key);
        }
    }
    return a;
}

}  // namespace

Result<FlowMatch> ParseMatchJSON(std::string_view text) {
    auto j = parse(text, "MatchJSON");
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Failf("MatchJSON 不是 JSON 对象: {}", text);
    FlowMatch match;
    for (const auto& [key, v] : j->items()) match[key] = v;
    return match;
}

Result<std::vector<Action>> ParseInstructionsJSON(std::string_view text) {
    auto j = parse(text, "InstructionsJSON");
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Failf("InstructionsJSON 不是 JSON 数组: {}", text);
    std::vector<Action> actions;
    // The first bad action discards the whole list, so no partial list is returned. An empty array
    // gives an empty list.
    for (size_t i = 0; i < j->size(); ++i) {
        auto a = action((*j)[i], i);
        if (!a) return Fail(a.error());
        actions.push_back(std::move(*a));
    }
    return actions;
}

Result<FlowEntry> FlowEntryOfRecord(const FlowRecord& record) {
    auto match = ParseMatchJSON(record.MatchJSON);
    if (!match) return Failf("解析流表 MatchJSON 失败 (ID: {}): {}", record.ID, match.error().text());
    auto actions = ParseInstructionsJSON(record.InstructionsJSON);
    if (!actions) return Failf("解析流表 InstructionsJSON 失败 (ID: {}): {}", record.ID, actions.error().text());
    // Built only after both texts have parsed. The scalar fields are copied from the record
    // without range checks.
    FlowEntry e;
    e.DPID = record.DPID;
    e.Cookie = record.Cookie;
    e.TableID = record.TableID;
    e.Priority = record.Priority;
    e.Match = std::move(*match);
    e.Actions = std::move(*actions);
    return e;
}

}  // namespace vantrel::model
