/*
 * Splits a time point into whole seconds and a nanosecond remainder, then joins local date,
 * trimmed fraction and offset.
 */
#include "core/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace vantrel {

std::string FormatRfc3339(SystemTime t) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns_total / 1000000000);
    long long frac = ns_total % 1000000000;
    // Division truncates toward zero: 1 ns before the epoch gives 0 and -1, corrected to second -1
    // and fraction 999999999.
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    if (frac != 0) {
        // Padding keeps leading zeros: 5 ms becomes "005000000", then "005".
        std::string digits = fmt::format("{:09d}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        // An offset of -12600 gives "-03:30".
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
    }
    return out;
}

}  // namespace vantrel
