#pragma once
// A time-series point and its line-protocol form.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace vantrel::influx {

// Field (and query) values keep their type: float, integer, unsigned
// integer, boolean or string. Line protocol writes them as 1.5, 1i, 1u,
// true and "text".
using FieldValue = std::variant<double, int64_t, uint64_t, bool, std::string>;

// Nanoseconds since the Unix epoch.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Point {
    std::string measurement;
    std::vector<std::pair<std::string, std::string>> tags;   // tags with an empty value are not written
    std::vector<std::pair<std::string, FieldValue>> fields;  // at least one
    Timestamp time;

    Point& Tag(std::string key, std::string value) {
        tags.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    Point& Field(std::string key, FieldValue value) {
        fields.emplace_back(std::move(key), std::move(value));
        return *this;
    }
};

// The point as one line of line protocol (no trailing line feed), tags in
// key order, time in nanoseconds. Refused: an empty measurement or key, a
// point without fields, a line break in any name or value, a float that is
// not finite.
Result<std::string> ToLineProtocol(const Point& p);

// Text of a field value as the query results print it (floats in their
// shortest exact form, booleans as true/false).
std::string FieldValueText(const FieldValue& v);

}  // namespace vantrel::influx
