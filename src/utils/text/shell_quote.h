#pragma once
// A value for a POSIX shell command line, as one word: inside single
// quotes, each embedded single quote written as '\'' (close, escaped
// quote, reopen). Whatever the value holds ($, `, spaces, line breaks),
// the shell sees it literally.

#include <string>
#include <string_view>

namespace vantrel::text {

inline std::string ShellQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace vantrel::text
