/*
 * Converts between clock instants and the text kept in date-time columns. FormatDbTime splits an
 * instant into whole seconds and a non-negative fraction, then prints the seconds as host local
 * time with the offset in force at that moment. ParseDbTime walks the text with a Cursor, gathers
 * the fields, and then checks the calendar and clock ranges before combining them into nanoseconds
 * since 1970. The offset travels in the text, so reading does not depend on the host's time zone.
 */
#include "utils/db/time_text.h"

#include <ctime>
#include <type_traits>

#include <fmt/format.h>

namespace vantrel::db {

std::string FormatDbTime(SystemTime t) {
    using namespace std::chrono;
    const int64_t ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns_total / 1000000000;
    int64_t frac = ns_total % 1000000000;
    // Division truncates toward zero, so an instant before 1970 can leave a negative remainder.
    // Borrowing a second brings the fraction into 0..999999999: -1 ns splits into secs 0 and frac
    // -1, which becomes secs -1 and frac 999999999.
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", trimmed to
        // "005". The trimming stops in time because frac is nonzero here, so some digit is not
        // '0'.
        std::string digits = fmt::format("{:09d}", frac);
        while (digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    long off = tm.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    // With the sign held apart, the divisions work on a positive number: -12600 prints as
    // "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

namespace {

// A cursor over the text; every reader returns false without consuming on a
// mismatch so that optional parts can be tried in turn.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    bool done() const { return pos == s.size(); }
    bool peek(char c) const { return pos < s.size() && s[pos] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos;
        return true;
    }
    // Exactly `width` decimal digits.
    bool digits(int width, int& out) {
        // pos never exceeds s.size(), so this subtraction cannot wrap. On a mismatch `out` keeps
        // its old value as well as the position.
        if (s.size() - pos < static_cast<size_t>(width)) return false;
        int v = 0;
        for (int i = 0; i < width; ++i) {
            const char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += width;
        out = v;
        return true;
    }
};

}  // namespace

Result<SystemTime> ParseDbTime(std::string_view text) {
    using namespace std::chrono;
    auto bad = [&] { return Fail(fmt::format("无法解析时间: \"{}\"", text), ErrorKind::Invalid); };

    Cursor c{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nanos = 0;
    int64_t offset = 0;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day)) {
        return bad();
    }
    if (c.take(' ') || c.take('T')) {
        if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute)) return bad();
        if (c.take(':')) {
            if (!c.digits(2, second)) return bad();
            if (c.take('.')) {
                int count = 0;
                while (!c.done() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
                    // Stopping at nine digits also keeps nanos below 1000000000.
                    if (++count > 9) return bad();
                    nanos = nanos * 10 + (c.s[c.pos] - '0');
                    ++c.pos;
                }
                if (count == 0) return bad();
                // Scales the fraction to nanoseconds: ".25" gives 25 with count 2, and seven more
                // factors of ten make 250000000.
                for (int i = count; i < 9; ++i) nanos *= 10;
            }
        }
        if (c.take('Z')) {
            offset = 0;
        } else if (c.peek('+') || c.peek('-')) {
            const bool negative = c.peek('-');
            ++c.pos;
            int oh = 0, om = 0;
            if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || om > 59) return bad();
            offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
        }
    }
    // Leftover text is an error. This also refuses an offset after a date alone, because an offset
    // is looked for only after a time.
    if (!c.done()) return bad();

    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // The digit readers guarantee only the number of digits. ok() refuses days the month does not
    // have, such as 2023-02-29, and a leap second written as 60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();

    const int64_t days = sys_days(ymd).time_since_epoch().count();
    // Wall time minus its offset is UTC: "1970-01-01 08:00:00+08:00" gives 28800 - 28800 = 0.
    const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;

    // The zero instant of the format, whatever offset it was written with.
    constexpr int64_t kZeroSecs = int64_t{sys_days(std::chrono::year{1} / 1 / 1).time_since_epoch().count()} * 86400;
    // This has to come before the scaling below: year 1 lies about 62 billion seconds before 1970,
    // which overflows 64 bits as nanoseconds.
    if (secs == kZeroSecs && nanos == 0) return SystemTime{};

    using Rep = SystemTime::duration::rep;
    static_assert(std::is_same_v<SystemTime::duration::period, std::nano>,
                  "the arithmetic below assumes a nanosecond clock");
    Rep total = 0;
    if (__builtin_mul_overflow(static_cast<Rep>(secs), Rep{1000000000}, &total) ||
        __builtin_add_overflow(total, static_cast<Rep>(nanos), &total)) {
        return Fail(fmt::format("时间超出范围: \"{}\"", text), ErrorKind::Invalid);
    }
    return SystemTime{SystemTime::duration{total}};
}

}  // namespace vantrel::db
