/*
 * Converts between nanosecond time stamps and RFC 3339 text by way of a calendar day and a time of
 * day. ParseTime reads the date and time at fixed positions, then an optional fraction, then a
 * mandatory zone, and must use up the whole text. FormatTime writes UTC, so a time read with an
 * offset comes back as the same instant with Z.
 */
#include "utils/influx/time_text.h"

#include <charconv>

#include <fmt/format.h>

namespace vantrel::influx {
namespace {

using namespace std::chrono;

// `out` is meaningful only when the result is true; the bounds check lets callers probe past the
// end of a short text.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string FormatTime(Timestamp t) {
    // Rounding down keeps the time of day positive before 1970: -1 ns falls on 1969-12-31 at
    // 23:59:59.999999999.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{t - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    if (auto ns = tod.subseconds().count(); ns != 0) {
        // Padding to nine digits keeps leading zeros: 5000000 ns gives 005000000, trimmed to 005.
        // The trimming stops because `ns` is not zero.
        std::string frac = fmt::format("{:09}", ns);
        while (frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    return out + 'Z';
}

Result<Timestamp> ParseTime(std::string_view s) {
    auto bad = [&] { return Fail("无效的 RFC3339 时间: " + std::string(s), ErrorKind::Invalid); };
    int y, mo, d, h, mi, se;
    // The length check comes before the direct indexing; 20 is the 19 characters of date and time
    // plus at least a zone letter.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return bad();
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // A leap second is accepted and rolls over: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
    size_t pos = 19;
    int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        size_t n = 0;
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (++n > 9) return bad();
            frac = frac * 10 + (s[pos++] - '0');
        }
        if (n == 0) return bad();
        // Scales to nanoseconds: .12 is read as 12 and becomes 120000000.
        for (size_t i = n; i < 9; ++i) frac *= 10;
    }
    int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return bad();
        // +08:00 gives 28800 seconds, subtracted below, so 08:00 at that offset is 00:00 UTC.
        offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    Timestamp t = time_point_cast<nanoseconds>(sys_days{ymd}) + hours{h} + minutes{mi} + seconds{se} - seconds{offset} +
                  nanoseconds{frac};
    return t;
}

}  // namespace vantrel::influx
