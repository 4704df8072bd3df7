#pragma once
// Escaping of values placed into the statements the time-series server
// parses: line-protocol keys and values, Flux string literals and the
// string values of delete predicates. Each function returns text that the
// server reads back as exactly the given value, so a value can never end
// its token early and add syntax of its own.
//
// Line protocol has no escape for a line break: keys, tag values and string
// field values holding one are refused (an error value), never written.

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::influx {

// Measurement name: backslash, comma and space escaped; a name beginning
// with "#" (a comment line to the server) is refused.
Result<std::string> EscapeMeasurement(std::string_view name);

// Tag key, tag value or field key: backslash, comma, equals sign and space
// escaped.
Result<std::string> EscapeKey(std::string_view key);

// String field value with its surrounding double quotes; backslash and
// double quote escaped.
Result<std::string> QuoteFieldString(std::string_view value);

// Flux string literal with its surrounding double quotes; backslash, double
// quote, "$" (interpolation) and the control characters line feed, carriage
// return and tab escaped.
std::string FluxString(std::string_view value);

// String value of a delete predicate with its surrounding double quotes;
// backslash, double quote and line breaks escaped.
std::string PredicateString(std::string_view value);

// The predicate selecting one guest by its tag: kvm_name="<name>".
std::string GuestPredicate(std::string_view guestName);

}  // namespace vantrel::influx
