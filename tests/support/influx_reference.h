#pragma once
// Reference readers of the time-series string literals, written from the
// formats' rules (not from the escaper): a delete-predicate string is one
// double-quoted token with the escapes \\ \" \n; a Flux string literal is
// one double-quoted token with the escapes \\ \" \$ \n \r \t, in which an
// unescaped "${" would start an interpolation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

// Reads the literal at the start of `t`; `used` receives its length.
inline std::optional<std::string> ReadQuotedPrefix(std::string_view t, std::string_view escapes, bool flux,
                                                   size_t* used) {
    if (t.empty() || t.front() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            *used = i + 1;
            return out;
        }
        if (flux && c == '$' && i + 1 < t.size() && t[i + 1] == '{') return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= t.size() || escapes.find(t[i]) == std::string_view::npos) return std::nullopt;
        const char e = t[i];
        out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
    }
    return std::nullopt;
}

// The value of a predicate string that must span all of `t`.
inline std::optional<std::string> ReadPredicateString(std::string_view t) {
    size_t used = 0;
    auto v = ReadQuotedPrefix(t, "\\\"n", false, &used);
    if (!v || used != t.size()) return std::nullopt;
    return v;
}

// The value of a Flux string literal that must span all of `t`.
inline std::optional<std::string> ReadFluxString(std::string_view t) {
    size_t used = 0;
    auto v = ReadQuotedPrefix(t, "\\\"$nrt", true, &used);
    if (!v || used != t.size()) return std::nullopt;
    return v;
}

// A Flux text split into its code (each string literal replaced by "\"\"")
// and the values of its literals in order.
struct FluxSplit {
    std::string code;
    std::vector<std::string> literals;
};

inline std::optional<FluxSplit> SplitFluxLiterals(std::string_view q) {
    FluxSplit s;
    while (!q.empty()) {
        if (q.front() != '"') {
            s.code.push_back(q.front());
            q.remove_prefix(1);
            continue;
        }
        size_t used = 0;
        auto v = ReadQuotedPrefix(q, "\\\"$nrt", true, &used);
        if (!v) return std::nullopt;
        s.code += "\"\"";
        s.literals.push_back(std::move(*v));
        q.remove_prefix(used);
    }
    return s;
}

}  // namespace vantrel::test
