#pragma once
// Values that go into statements and rows that come out of queries.
//
// Integers: SQLite keeps signed 64-bit integers. An unsigned value binds as
// long as it is at most INT64_MAX; a larger one is refused when the
// statement runs instead of being stored as its two's-complement bit
// pattern, which would turn it negative for every comparison and ordering in
// SQL. The unsigned quantities of the records (cookies, datapath ids, meter
// ids, guest numbers) stay below that bound. Reading a stored integer into an
// unsigned or narrower type fails when the value does not fit.
//
// Date-times bind as their stored text (see time_text.h).

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace vantrel::db {

// One statement parameter; default-constructed or from nullptr it is NULL.
class Value {
public:
    using Storage = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

    Value() = default;
    Value(std::nullptr_t) {}
    template <std::integral T>
    Value(T v) {
        if constexpr (std::is_same_v<T, bool> || std::is_signed_v<T>) {
            v_ = static_cast<int64_t>(v);
        } else {
            v_ = static_cast<uint64_t>(v);
        }
    }
    template <std::floating_point T>
    Value(T v) : v_(static_cast<double>(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(SystemTime t);

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// Parameters bind in order to the statement's placeholders ("?").
using Params = std::vector<Value>;

// One result row. Cells are addressed by column name as the query spells it
// (an alias where the query gives one); an unknown name is an error.
//
// NULL reads as the zero value of the requested type (0, "", SystemTime{});
// IsNull tells it apart.
class Row {
public:
    using Cell = std::variant<std::monostate, int64_t, double, std::string>;

    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
        : names_(std::move(names)), cells_(std::move(cells)) {}

    const std::vector<std::string>& Names() const { return *names_; }
    const std::vector<Cell>& Cells() const { return cells_; }

    Result<bool> IsNull(std::string_view column) const;

    // An integer cell, or a text cell holding a decimal integer (as a number
    // kept in a text column reads back), range-checked into T.
    template <std::integral T>
    requires(!std::is_same_v<T, bool>) Result<T> Int(std::string_view column)
    const {
        auto v = Int64(column);
        if (!v) return Fail(v.error());
        if (!std::in_range<T>(*v)) return outOfRange(column, *v);
        return static_cast<T>(*v);
    }
    Result<int64_t> Int64(std::string_view column) const;
    Result<double> Real(std::string_view column) const;
    // Text as stored; a number cell reads as its decimal text.
    Result<std::string> Text(std::string_view column) const;
    // A date-time cell (see ParseDbTime); an integer cell counts Unix seconds.
    Result<SystemTime> Time(std::string_view column) const;

private:
    Result<const Cell*> cell(std::string_view column) const;
    static tl::unexpected<Error> outOfRange(std::string_view column, int64_t v);

    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Cell> cells_;
};

// Reads several columns of a row into a record, keeping the first error:
//
//   RowReader in(row);
//   in("id", rec.ID)("name", rec.Name)("create_time", rec.CreateTime);
//   if (!in.status()) return Fail(in.status().error());
class RowReader {
public:
    explicit RowReader(const Row& row) : row_(row) {}

    template <typename T>
    RowReader& operator()(std::string_view column, T& out) {
        if (!status_) return *this;
        auto v = read<T>(column);
        if (!v)
            status_ = tl::unexpected(v.error());
        else
            out = std::move(*v);
        return *this;
    }

    const Status& status() const { return status_; }

private:
    template <typename T>
    Result<T> read(std::string_view column) const {
        if constexpr (std::is_same_v<T, std::string>)
            return row_.Text(column);
        else if constexpr (std::is_same_v<T, SystemTime>)
            return row_.Time(column);
        else if constexpr (std::is_floating_point_v<T>)
            return row_.Real(column);
        else
            return row_.Int<T>(column);
    }

    const Row& row_;
    Status status_;
};

}  // namespace vantrel::db
