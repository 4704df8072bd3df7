#pragma once
// Date-time values as the database stores them.
//
// A date-time column holds text of the form
// "2006-01-02 15:04:05.999999999-07:00": the local wall time, a fraction of
// up to nine digits with trailing zeros dropped (no dot when the fraction is
// zero) and the numeric local offset ("+00:00" on a UTC host).

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"

namespace vantrel::db {

// Text of `t` in the host's local offset at that instant.
std::string FormatDbTime(SystemTime t);

// Reads the text written by FormatDbTime and the looser forms found in older
// files: "T" instead of the space, "Z" for the offset, no offset (taken as
// UTC), no seconds, or a date alone. The year-1 zero instant
// ("0001-01-01 00:00:00+00:00"), which SystemTime cannot represent, reads as
// SystemTime{}; any other instant outside SystemTime's range is an error.
Result<SystemTime> ParseDbTime(std::string_view text);

// The zero instant in stored form; used as the fill value of a NOT NULL
// date-time column added to a table that already has rows.
inline constexpr const char* kZeroDbTime = "0001-01-01 00:00:00+00:00";

}  // namespace vantrel::db
