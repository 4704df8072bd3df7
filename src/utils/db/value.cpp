/*
 * Turns the cells of a result row into typed values. The readers find their column through cell(),
 * pass a failed lookup on, and then choose the conversion by the type the cell actually holds. A
 * cell type that a reader does not convert is an Invalid error, never a silent zero; only NULL
 * reads as zero. The Int template and RowReader in the header are built on these readers.
 */
#include "utils/db/value.h"

#include <charconv>

#include <fmt/format.h>

#include "utils/db/time_text.h"

namespace vantrel::db {

// The instant becomes text at construction, so storage() holds an ordinary string and needs no
// date-time alternative.
Value::Value(SystemTime t) : v_(FormatDbTime(t)) {}

Result<const Row::Cell*> Row::cell(std::string_view column) const {
    // The first match wins if two columns share a name. names_ and cells_ run in parallel, so they
    // must have the same length, and the returned pointer is valid only while this row's cells_
    // are.
    for (size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == column) return &cells_[i];
    }
    return Fail(fmt::format("结果中没有列 {}", column), ErrorKind::Invalid);
}

tl::unexpected<Error> Row::outOfRange(std::string_view column, int64_t v) {
    return Fail(fmt::format("列 {} 的值 {} 超出范围", column, v), ErrorKind::Invalid);
}

Result<bool> Row::IsNull(std::string_view column) const {
    auto c = cell(column);
    if (!c) return Fail(c.error());
    return std::holds_alternative<std::monostate>(**c);
}

Result<int64_t> Row::Int64(std::string_view column) const {
    auto c = cell(column);
    if (!c) return Fail(c.error());
    const Cell& v = **c;
    if (std::holds_alternative<std::monostate>(v)) return int64_t{0};
    if (const auto* i = std::get_if<int64_t>(&v)) return *i;
    if (const auto* s = std::get_if<std::string>(&v)) {
        int64_t out = 0;
        const char* end = s->data() + s->size();
        auto [p, ec] = std::from_chars(s->data(), end, out);
        // The whole text must be the number: for "42x" parsing stops with p before end, and the
        // cell is refused as not an integer. from_chars accepts a leading minus but no plus sign
        // or spaces.
        if (ec == std::errc() && p == end && !s->empty()) return out;
        if (ec == std::errc::result_out_of_range) {
            return Fail(fmt::format("列 {} 的值 {} 超出范围", column, *s), ErrorKind::Invalid);
        }
    }
    return Fail(fmt::format("列 {} 不是整数", column), ErrorKind::Invalid);
}

Result<double> Row::Real(std::string_view column) const {
    auto c = cell(column);
    if (!c) return Fail(c.error());
    const Cell& v = **c;
    if (std::holds_alternative<std::monostate>(v)) return 0.0;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    // Integers beyond 2^53 in magnitude may be rounded here.
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    return Fail(fmt::format("列 {} 不是数值", column), ErrorKind::Invalid);
}

Result<std::string> Row::Text(std::string_view column) const {
    auto c = cell(column);
    if (!c) return Fail(c.error());
    const Cell& v = **c;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    // Only NULL is left at this point, since the three other cell types have returned.
    return std::string();
}

Result<SystemTime> Row::Time(std::string_view column) const {
    auto c = cell(column);
    if (!c) return Fail(c.error());
    const Cell& v = **c;
    if (std::holds_alternative<std::monostate>(v)) return SystemTime{};
    if (const auto* s = std::get_if<std::string>(&v)) {
        auto t = ParseDbTime(*s);
        if (!t) return Fail(t.error().wrap(fmt::format("列 {}: ", column)));
        return *t;
    }
    if (const auto* i = std::get_if<int64_t>(&v)) {
        const auto secs = std::chrono::seconds(*i);
        // The limits are compared in whole seconds because converting first could overflow. With
        // 64-bit nanosecond ticks the bound is 9223372036 seconds either side of 1970.
        if (secs > std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()) ||
            secs < std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::min())) {
            return outOfRange(column, *i);
        }
        return SystemTime{std::chrono::duration_cast<SystemTime::duration>(secs)};
    }
    return Fail(fmt::format("列 {} 不是时间", column), ErrorKind::Invalid);
}

}  // namespace vantrel::db
