// Time-series escaping. Each escaped text is read back with a reference
// reader of its grammar, written here from the formats' rules:
// - a Flux string literal is one token from the opening to the closing
//   double quote, with the escapes \\ \" \$ \n \r \t and no unescaped "${"
//   (interpolation) inside;
// - a delete-predicate string is one double-quoted token with the escapes
//   \\ \" \n;
// - a line of line protocol is measurement[,tag=value...] field=value[,...]
//   time, where "\" escapes the next character (comma, equals sign, space,
//   backslash; double quote and backslash inside string fields), a line
//   beginning with "#" is a comment, and field values are typed by their
//   form (1i, 1u, true, "text", else a float).
// The text read back must be exactly the value given: no value can end its
// token early or add syntax of its own.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "utils/influx/escape.h"
#include "utils/influx/point.h"

using namespace vantrel;

namespace {

// Reads a double-quoted literal that must span the whole text; returns its
// value, or nothing when the text is not exactly one literal.
std::optional<std::string> readQuoted(std::string_view t, std::string_view escapes, bool flux) {
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') return std::nullopt;                             // the literal ended early
        if (flux && c == '$' && t[i + 1] == '{') return std::nullopt;  // interpolation
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= t.size()) return std::nullopt;  // escapes the closing quote
        const char e = t[++i];
        if (escapes.find(e) == std::string_view::npos) return std::nullopt;
        out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
    }
    return out;
}

struct Line {
    std::string measurement;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::pair<std::string, influx::FieldValue>> fields;
    int64_t time = 0;
};

// An unescaped token up to one of `stops`; "\x" stands for x.
std::string token(std::string_view& s, std::string_view stops) {
    std::string out;
    while (!s.empty() && stops.find(s.front()) == std::string_view::npos) {
        if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
        out.push_back(s.front());
        s.remove_prefix(1);
    }
    return out;
}

std::optional<influx::FieldValue> fieldValue(std::string_view& s) {
    if (!s.empty() && s.front() == '"') {
        std::string out;
        s.remove_prefix(1);
        while (!s.empty() && s.front() != '"') {
            if (s.front() == '\\' && s.size() > 1 && (s[1] == '"' || s[1] == '\\')) s.remove_prefix(1);
            out.push_back(s.front());
            s.remove_prefix(1);
        }
        if (s.empty()) return std::nullopt;
        s.remove_prefix(1);
        return influx::FieldValue(out);
    }
    size_t end = s.find_first_of(", ");
    std::string v(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    if (v.empty()) return std::nullopt;
    if (v == "true" || v == "false") return influx::FieldValue(v == "true");
    char* stop = nullptr;
    errno = 0;
    if (v.back() == 'i') {
        long long x = std::strtoll(v.c_str(), &stop, 10);
        if (stop != v.c_str() + v.size() - 1 || errno) return std::nullopt;
        return influx::FieldValue(static_cast<int64_t>(x));
    }
    if (v.back() == 'u') {
        if (v.front() == '-') return std::nullopt;
        unsigned long long x = std::strtoull(v.c_str(), &stop, 10);
        if (stop != v.c_str() + v.size() - 1 || errno) return std::nullopt;
        return influx::FieldValue(static_cast<uint64_t>(x));
    }
    double x = std::strtod(v.c_str(), &stop);
    if (stop != v.c_str() + v.size() || !std::isfinite(x)) return std::nullopt;
    return influx::FieldValue(x);
}

std::optional<Line> readLine(std::string_view s) {
    if (s.empty() || s.front() == '#' || s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    Line l;
    l.measurement = token(s, ", ");
    while (!s.empty() && s.front() == ',') {
        s.remove_prefix(1);
        std::string k = token(s, "=, ");
        if (s.empty() || s.front() != '=') return std::nullopt;
        s.remove_prefix(1);
        std::string v = token(s, "=, ");
        if (k.empty() || v.empty()) return std::nullopt;
        l.tags.emplace_back(std::move(k), std::move(v));
    }
    if (s.empty() || s.front() != ' ') return std::nullopt;
    do {
        s.remove_prefix(1);
        std::string k = token(s, "=, ");
        if (k.empty() || s.empty() || s.front() != '=') return std::nullopt;
        s.remove_prefix(1);
        auto v = fieldValue(s);
        if (!v) return std::nullopt;
        l.fields.emplace_back(std::move(k), std::move(*v));
    } while (!s.empty() && s.front() == ',');
    if (s.empty() || s.front() != ' ') return std::nullopt;
    s.remove_prefix(1);
    std::string ts(s);
    char* stop = nullptr;
    errno = 0;
    long long t = std::strtoll(ts.c_str(), &stop, 10);
    if (ts.empty() || stop != ts.c_str() + ts.size() || errno) return std::nullopt;
    l.time = t;
    return l;
}

bool hasBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void checkPoint(FuzzedDataProvider& in) {
    influx::Point p;
    p.measurement = in.ConsumeRandomLengthString(24);
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        p.Tag(in.ConsumeRandomLengthString(16), in.ConsumeRandomLengthString(24));
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        std::string key = in.ConsumeRandomLengthString(16);
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0:
                p.Field(key, in.ConsumeFloatingPoint<double>());
                break;
            case 1:
                p.Field(key, in.ConsumeIntegral<int64_t>());
                break;
            case 2:
                p.Field(key, in.ConsumeIntegral<uint64_t>());
                break;
            case 3:
                p.Field(key, in.ConsumeBool());
                break;
            default:
                p.Field(key, in.ConsumeRandomLengthString(24));
                break;
        }
    }
    p.time = influx::Timestamp(std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>()));

    auto text = influx::ToLineProtocol(p);

    // What must be refused.
    // A line that begins with "#" is a comment to the server.
    bool bad = p.measurement.empty() || hasBreak(p.measurement) || p.measurement.front() == '#' || p.fields.empty();
    for (const auto& [k, v] : p.tags)
        if (!v.empty()) bad = bad || k.empty() || hasBreak(k) || hasBreak(v);
    for (const auto& [k, v] : p.fields) {
        bad = bad || k.empty() || hasBreak(k);
        if (auto* d = std::get_if<double>(&v)) bad = bad || !std::isfinite(*d);
        if (auto* s = std::get_if<std::string>(&v)) bad = bad || hasBreak(*s);
    }
    FUZZ_CHECK(static_cast<bool>(text) == !bad, text ? "accepted a point it cannot write: " + *text
                                                     : "refused a writable point: " + text.error().text());
    if (!text) return;

    auto line = readLine(*text);
    FUZZ_CHECK(line, "not one line of line protocol: " + *text);
    FUZZ_CHECK(line->measurement == p.measurement, "measurement read back as " + line->measurement);
    std::vector<std::pair<std::string, std::string>> tags;
    for (const auto& t : p.tags)
        if (!t.second.empty()) tags.push_back(t);
    std::stable_sort(tags.begin(), tags.end(), [](auto& a, auto& b) { return a.first < b.first; });
    FUZZ_CHECK(line->tags == tags, "tags differ in " + *text);
    FUZZ_CHECK(line->fields.size() == p.fields.size(), "field count in " + *text);
    for (size_t i = 0; i < p.fields.size(); ++i) {
        FUZZ_CHECK(line->fields[i].first == p.fields[i].first, "field key in " + *text);
        FUZZ_CHECK(line->fields[i].second == p.fields[i].second, "field value in " + *text);
    }
    FUZZ_CHECK(line->time == p.time.time_since_epoch().count(), "time in " + *text);
}

}  // namespace

// Byte 0 picks the format.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            const std::string lit = influx::FluxString(value);
            auto back = readQuoted(lit, "\\\"$nrt", true);
            FUZZ_CHECK(back && *back == value, "Flux literal does not read back: " + lit);
            break;
        }
        case 1: {
            const std::string pred = influx::GuestPredicate(value);
            FUZZ_CHECK(pred.rfind("kvm_name=", 0) == 0, pred);
            auto back = readQuoted(std::string_view(pred).substr(9), "\\\"n", false);
            FUZZ_CHECK(back && *back == value, "predicate does not read back: " + pred);
            break;
        }
        default: {
            FuzzedDataProvider in(data + 1, size - 1);
            checkPoint(in);
            break;
        }
    }
    return 0;
}
