#pragma once
// Incremental reader of the annotated CSV that Flux queries answer with.
//
// The body is fed in chunks as it arrives; each complete data row is handed
// to the row callback as a FluxRecord whose values carry the types of the
// table's "#datatype" annotation. Tables are separated by an empty line and
// may each bring their own annotations and header. Quoted cells (RFC 4180)
// may hold commas, double quotes and line breaks. An error table (columns
// "error" and "reference") in the stream becomes an error value.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "utils/influx/point.h"

namespace vantrel::influx {

// A null cell is std::monostate.
using FluxValue = std::variant<std::monostate, double, int64_t, uint64_t, bool, std::string, Timestamp>;

struct FluxColumn {
    std::string name;
    std::string dataType;  // "string", "double", "long", "unsignedLong", "boolean", "dateTime:RFC3339", ...
    bool group = false;
    std::string defaultValue;
};

class FluxRecord {
public:
    FluxRecord(std::shared_ptr<const std::vector<FluxColumn>> columns, std::vector<FluxValue> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    const std::vector<FluxColumn>& Columns() const { return *columns_; }
    const std::vector<FluxValue>& Values() const { return values_; }

    // The value of a column by name; nullptr when the table has no such column.
    const FluxValue* Value(std::string_view column) const;
    // Text of a string column; empty when absent, null or not a string.
    std::string Text(std::string_view column) const;

    std::string Measurement() const { return Text("_measurement"); }
    std::string Field() const { return Text("_field"); }
    std::optional<Timestamp> Time() const;
    // "_value" as a field value; an error when it is null or a time.
    Result<FieldValue> FieldValueOf() const;

private:
    std::shared_ptr<const std::vector<FluxColumn>> columns_;
    std::vector<FluxValue> values_;
};

// Text of a value in its default form (times in RFC 3339, null empty).
std::string FluxValueText(const FluxValue& v);

class AnnotatedCsvReader {
public:
    // Called for every data row; an error stops the reading and is returned
    // by Feed/Finish.
    using RowFn = std::function<Status(const FluxRecord&)>;

    explicit AnnotatedCsvReader(RowFn onRow) : onRow_(std::move(onRow)) {}

    Status Feed(std::string_view chunk);
    // Ends the input: a last row without a line feed is processed; a quoted
    // cell still open is an error.
    Status Finish();

    size_t Rows() const { return rows_; }

private:
    Status endCell();
    Status endRow();
    Status processRow(std::vector<std::string>& cells);
    Status startTable();

    RowFn onRow_;
    Status failed_;

    // Tokenizer state.
    std::vector<std::string> cells_;
    std::string cell_;
    bool inQuotes_ = false;
    bool quoteSeen_ = false;  // a quote inside a quoted cell: either its end or the first of a doubled pair
    bool cellQuoted_ = false;
    bool lastWasCr_ = false;
    size_t line_ = 1;

    // Table state.
    std::vector<std::string> datatypes_, groups_, defaults_;
    bool annotationsOpen_ = false;  // annotations read, header not yet
    std::shared_ptr<const std::vector<FluxColumn>> columns_;
    bool errorTable_ = false;
    size_t rows_ = 0;
};

}  // namespace vantrel::influx
