#pragma once
// Time stamps as the API writes them.

#include <chrono>
#include <string>

namespace vantrel {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in the host's local offset, with fractional seconds of up to nine
// digits and trailing zeros dropped: "2026-12-15T13:15:22.123+08:00",
// "2026-12-15T05:15:22Z" when the host runs on UTC.
std::string FormatRfc3339(SystemTime t);

}  // namespace vantrel
