/*
 * Turns annotated CSV bytes into typed records and hands them to a callback one row at a time.
 * Feed runs a character state machine whose state lives in members, so a chunk may end at any
 * byte; endCell and endRow gather cells, and processRow tells annotations, header and data apart.
 * Data cells are converted by their column's datatype and travel in a FluxRecord that shares the
 * table's column list. The first error is kept in failed_ and returned by later calls. Finish must
 * follow the last Feed, because a final row without a line feed is still pending.
 */
#include "utils/influx/annotated_csv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/influx/time_text.h"

namespace vantrel::influx {
namespace {

// Numbers must use up the whole text: "12abc" stops at the 'a' and is refused, as are empty text
// and values out of range.
Result<FluxValue> convert(const std::string& text, const std::string& type) {
    auto bad = [&] { return Fail(fmt::format("值 \"{}\" 不是 {} 类型", text, type), ErrorKind::Invalid); };
    if (type == "double") {
        // from_chars takes no leading plus sign, so the spellings of infinity are matched first.
        if (text == "+Inf" || text == "Inf") return FluxValue(HUGE_VAL);
        if (text == "-Inf") return FluxValue(-HUGE_VAL);
        if (text == "NaN") return FluxValue(std::nan(""));
        double v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || p != text.data() + text.size()) return bad();
        return FluxValue(v);
    }
    if (type == "long") {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || p != text.data() + text.size()) return bad();
        return FluxValue(v);
    }
    if (type == "unsignedLong") {
        uint64_t v = 0;
        // For an unsigned target from_chars does not accept a minus sign, so "-1" is an error and
        // does not wrap round.
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || p != text.data() + text.size()) return bad();
        return FluxValue(v);
    }
    if (type == "boolean") {
        if (text == "true") return FluxValue(true);
        if (text == "false") return FluxValue(false);
        return bad();
    }
    // Only the prefix is compared, since the type carries a format suffix, as in dateTime:RFC3339.
    if (type.rfind("dateTime", 0) == 0) {
        auto t = ParseTime(text);
        if (!t) return bad();
        return FluxValue(*t);
    }
    // string, duration, base64Binary and types this reader does not know
    // stay text.
    return FluxValue(text);
}

}  // namespace

// The first of several equal names wins. The pointer leads into values_, so it must not outlive
// the record.
const FluxValue* FluxRecord::Value(std::string_view column) const {
    for (size_t i = 0; i < columns_->size() && i < values_.size(); ++i)
        if ((*columns_)[i].name == column) return &values_[i];
    return nullptr;
}

std::string FluxRecord::Text(std::string_view column) const {
    const FluxValue* v = Value(column);
    if (!v) return {};
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return {};
}

// A "_time" column that is null or was not converted to a time gives nullopt, just like a missing
// one.
std::optional<Timestamp> FluxRecord::Time() const {
    const FluxValue* v = Value("_time");
    if (!v) return std::nullopt;
    if (const auto* t = std::get_if<Timestamp>(v)) return *t;
    return std::nullopt;
}

Result<FieldValue> FluxRecord::FieldValueOf() const {
    const FluxValue* v = Value("_value");
    if (!v) return Fail("查询结果缺少 _value 列", ErrorKind::Invalid);
    return std::visit(
        [](const auto& x) -> Result<FieldValue> {
            using T = std::decay_t<decltype(x)>;
            // The branches are chosen at compile time, so FieldValue(x) is instantiated for
            // numbers, booleans and strings only.
            if constexpr (std::is_same_v<T, std::monostate>)
                return Fail("_value 为空", ErrorKind::Invalid);
            else if constexpr (std::is_same_v<T, Timestamp>)
                return Fail("_value 是时间类型", ErrorKind::Invalid);
            else
                return FieldValue(x);
        },
        *v);
}

std::string FluxValueText(const FluxValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return {};
            else if constexpr (std::is_same_v<T, Timestamp>)
                return FormatTime(x);
            else
                return FieldValueText(FieldValue(x));
        },
        v);
}

Status AnnotatedCsvReader::Feed(std::string_view chunk) {
    if (!failed_) return failed_;
    for (char c : chunk) {
        if (inQuotes_) {
            // The character after a quote decides its meaning, and it may come with the next
            // chunk. In "a""b" the second quote sets quoteSeen_, the third adds one quote to the
            // cell, and the fourth ends the cell once a comma or line feed follows.
            if (quoteSeen_) {
                quoteSeen_ = false;
                if (c == '"') {
                    cell_.push_back('"');
                    continue;
                }
                inQuotes_ = false;  // the quote ended the cell; c is read below
            } else {
                if (c == '"')
                    quoteSeen_ = true;
                else {
                    // endRow counts only the line feed that ends a row, so those inside quotes are
                    // counted here.
                    if (c == '\n') ++line_;
                    cell_.push_back(c);
                }
                continue;
            }
        }
        Status st;
        switch (c) {
            case ',':
                st = endCell();
                break;
            case '\n':
                st = endRow();
                break;
            case '\r':
                break;  // rows end in CRLF
            case '"':
                // A quote opens a quoted cell only at its start; in ab"c it is plain text.
                if (cell_.empty() && !cellQuoted_)
                    inQuotes_ = cellQuoted_ = true;
                else
                    cell_.push_back(c);
                break;
            default:
                cell_.push_back(c);
        }
        if (!st) {
            failed_ = st;
            return st;
        }
    }
    return {};
}

Status AnnotatedCsvReader::Finish() {
    if (!failed_) return failed_;
    // With quoteSeen_ set, the input ended right after a closing quote, which is a complete cell.
    if (inQuotes_ && !quoteSeen_) {
        failed_ = Fail(fmt::format("查询结果第 {} 行: 引号未闭合", line_), ErrorKind::Invalid);
        return failed_;
    }
    inQuotes_ = quoteSeen_ = false;
    // After a final line feed nothing is pending, and no extra row is made.
    if (!cell_.empty() || cellQuoted_ || !cells_.empty()) {
        if (auto st = endRow(); !st) {
            failed_ = st;
            return st;
        }
    }
    return {};
}

Status AnnotatedCsvReader::endCell() {
    cells_.push_back(std::move(cell_));
    cell_.clear();
    cellQuoted_ = false;
    return {};
}

Status AnnotatedCsvReader::endRow() {
    // Taken before endCell, which adds a cell and resets cellQuoted_. A line holding just "" is a
    // row with one empty cell, not a table separator.
    const bool blank = cells_.empty() && cell_.empty() && !cellQuoted_;
    endCell();
    std::vector<std::string> cells = std::move(cells_);
    cells_.clear();
    Status st = blank ? startTable() : processRow(cells);
    ++line_;
    return st;
}

Status AnnotatedCsvReader::startTable() {
    datatypes_.clear();
    groups_.clear();
    defaults_.clear();
    annotationsOpen_ = false;
    // Records that were kept hold their own reference to the column list and stay valid.
    columns_.reset();
    errorTable_ = false;
    return {};
}

// cells has at least one element, because endRow closes a cell before calling.
Status AnnotatedCsvReader::processRow(std::vector<std::string>& cells) {
    if (!cells[0].empty() && cells[0][0] == '#') {
        if (columns_) {  // annotations after data: a new table without a blank line
            startTable();
        }
        annotationsOpen_ = true;
        // The annotation's name stays in slot 0, which keeps the indexes equal to those of the
        // header row.
        if (cells[0] == "#datatype")
            datatypes_ = std::move(cells);
        else if (cells[0] == "#group")
            groups_ = std::move(cells);
        else if (cells[0] == "#default")
            defaults_ = std::move(cells);
        return {};
    }
    if (!columns_) {
        auto cols = std::make_shared<std::vector<FluxColumn>>();
        bool hasError = false, hasReference = false;
        // The first column only carries the annotations' names.
        for (size_t i = 1; i < cells.size(); ++i) {
            FluxColumn c;
            c.name = cells[i];
            // With "#datatype,string,long" and the header ",result,table", index 2 gives "table"
            // the type "long". A column beyond the annotation is read as a string.
            c.dataType = i < datatypes_.size() ? datatypes_[i] : "string";
            c.group = i < groups_.size() && groups_[i] == "true";
            c.defaultValue = i < defaults_.size() ? defaults_[i] : "";
            hasError = hasError || c.name == "error";
            hasReference = hasReference || c.name == "reference";
            cols->push_back(std::move(c));
        }
        errorTable_ = hasError && hasReference;
        columns_ = std::move(cols);
        annotationsOpen_ = false;
        return {};
    }
    const auto& cols = *columns_;
    // Column i is found in cell i + 1, after the leading annotation cell.
    if (cells.size() != cols.size() + 1)
        return Fail(fmt::format("查询结果第 {} 行: 有 {} 列，表头有 {} 列", line_, cells.size(), cols.size() + 1),
                    ErrorKind::Invalid);
    if (errorTable_) {
        for (size_t i = 0; i < cols.size(); ++i)
            if (cols[i].name == "error") return Fail("查询执行出错: " + cells[i + 1]);
    }
    std::vector<FluxValue> values;
    values.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        const std::string& cell = cells[i + 1];
        const std::string& text = cell.empty() ? cols[i].defaultValue : cell;
        // After the default is applied, an empty "long" is null, while an empty "string" stays an
        // empty text.
        if (text.empty() && cols[i].dataType != "string") {
            values.emplace_back(std::monostate{});
            continue;
        }
        auto v = convert(text, cols[i].dataType);
        if (!v) return Fail(v.error().wrap(fmt::format("查询结果第 {} 行列 [{}]: ", line_, cols[i].name)));
        values.push_back(std::move(*v));
    }
    // Counted before the callback, so a row that the callback refuses is included.
    ++rows_;
    return onRow_(FluxRecord(columns_, std::move(values)));
}

}  // namespace vantrel::influx
