/*
 * Turns a point into one line of line protocol, and a single field value into plain text.
 * ToLineProtocol appends measurement, tags, fields and time in that order, and the first part that
 * is refused ends the call with its error, so no partial line gets out.
 */
#include "utils/influx/point.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "utils/influx/escape.h"

namespace vantrel::influx {

// Unlike the line-protocol form, this text has no type suffix and no quotes: the integer 5 gives
// 5, not 5i.
std::string FieldValueText(const FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>)
                return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>)
                return x;
            else
                return fmt::format("{}", x);
        },
        v);
}

Result<std::string> ToLineProtocol(const Point& p) {
    auto m = EscapeMeasurement(p.measurement);
    if (!m) return Fail(m.error());
    if (p.fields.empty()) return Fail("数据点 [" + p.measurement + "] 没有字段", ErrorKind::Invalid);
    std::string line = *m;

    // Pointers spare copying the strings; they stay valid because `p` is not changed during the
    // call.
    std::vector<const std::pair<std::string, std::string>*> tags;
    for (const auto& t : p.tags)
        if (!t.second.empty()) tags.push_back(&t);
    // Tags with the same key are all kept, in the order they were added.
    std::stable_sort(tags.begin(), tags.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* t : tags) {
        auto k = EscapeKey(t->first);
        if (!k) return Fail(k.error());
        auto v = EscapeKey(t->second);
        if (!v) return Fail(v.error());
        line += ',' + *k + '=' + *v;
    }

    // The space ends the tag section before the first field; later fields follow a comma, as in
    // `m,t=a x=1.5,n=3i 1000`.
    char sep = ' ';
    for (const auto& [key, value] : p.fields) {
        auto k = EscapeKey(key);
        if (!k) return Fail(k.error());
        std::string text;
        if (const auto* d = std::get_if<double>(&value)) {
            // Line protocol has no notation for NaN or infinity.
            if (!std::isfinite(*d)) return Fail("字段 [" + key + "] 的浮点值不是有限数", ErrorKind::Invalid);
            text = fmt::format("{}", *d);
        } else if (const auto* i = std::get_if<int64_t>(&value)) {
            // Without the suffix the server would read the number as a float.
            text = fmt::format("{}i", *i);
        } else if (const auto* u = std::get_if<uint64_t>(&value)) {
            text = fmt::format("{}u", *u);
        } else if (const auto* b = std::get_if<bool>(&value)) {
            text = *b ? "true" : "false";
        } else {
            auto q = QuoteFieldString(std::get<std::string>(value));
            if (!q) return Fail(q.error());
            text = std::move(*q);
        }
        line += sep + *k + '=' + text;
        sep = ',';
    }
    line += fmt::format(" {}", p.time.time_since_epoch().count());
    return line;
}

}  // namespace vantrel::influx
