#pragma once
// RFC 3339 time stamps as the time-series server reads and writes them.

#include <string>
#include <string_view>

#include "core/error.h"
#include "utils/influx/point.h"

namespace vantrel::influx {

// "2026-12-15T05:15:22.123456789Z": UTC, fractional seconds with trailing
// zeros dropped, none when whole.
std::string FormatTime(Timestamp t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", fraction of up to
// nine digits; a lower-case "t" or "z" is accepted.
Result<Timestamp> ParseTime(std::string_view text);

}  // namespace vantrel::influx
