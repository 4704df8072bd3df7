/*
 * Builds the escaped pieces of line protocol, Flux and delete predicates on two helpers:
 * escapeChars puts a backslash before each listed character, and quoted does so inside double
 * quotes while turning control characters into letters. The line-protocol functions check their
 * input before escaping and may refuse it. The Flux and predicate functions accept every value and
 * return plain text.
 */
#include "utils/influx/escape.h"

namespace vantrel::influx {
namespace {

bool hasLineBreak(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

std::string escapeChars(std::string_view v, std::string_view special) {
    std::string out;
    out.reserve(v.size() + 8);
    for (char c : v) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// `value` in double quotes, each of `special` escaped with a backslash (line
// feed, carriage return and tab as \n, \r, \t).
std::string quoted(std::string_view value, std::string_view special) {
    std::string out = "\"";
    out.reserve(value.size() + 8);
    for (char c : value) {
        if (special.find(c) == std::string_view::npos) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

Result<std::string> EscapeMeasurement(std::string_view name) {
    if (name.empty()) return Fail("行协议的表名不能为空", ErrorKind::Invalid);
    if (hasLineBreak(name)) return Fail("行协议的表名不能包含换行符", ErrorKind::Invalid);
    // The server reads a line that begins with "#" as a comment and drops it.
    if (name.front() == '#') return Fail("行协议的表名不能以 # 开头", ErrorKind::Invalid);
    return escapeChars(name, "\\, ");
}

Result<std::string> EscapeKey(std::string_view key) {
    if (key.empty()) return Fail("行协议的键或标签值不能为空", ErrorKind::Invalid);
    if (hasLineBreak(key)) return Fail("行协议的键或标签值不能包含换行符", ErrorKind::Invalid);
    // The equals sign joins the set here because it separates a key from its value; a measurement
    // has no such partner.
    return escapeChars(key, "\\,= ");
}

Result<std::string> QuoteFieldString(std::string_view value) {
    if (hasLineBreak(value)) return Fail("行协议的字符串字段不能包含换行符", ErrorKind::Invalid);
    // Commas, spaces and equals signs stay as they are, since the quotes already hold them inside
    // the value.
    return "\"" + escapeChars(value, "\\\"") + "\"";
}

std::string FluxString(std::string_view value) { return quoted(value, "\\\"$\n\r\t"); }

std::string PredicateString(std::string_view value) { return quoted(value, "\\\"\n"); }

std::string GuestPredicate(std::string_view guestName) { return "kvm_name=" + PredicateString(guestName); }

}  // namespace vantrel::influx
