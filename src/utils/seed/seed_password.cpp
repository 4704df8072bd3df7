/*
 * Checks a root password and rewrites single lines of seed texts. Both edits run through one line
 * walker that hands each line over without its end and puts the original end back, so a file with
 * mixed LF and CRLF stays mixed. The edits insert their value unchecked, so a password must have
 * passed the check first, or a line break in it would add lines.
 */
#include "utils/seed/seed_password.h"

#include <cstdint>
#include <string_view>

#include "utils/text/utf8.h"

namespace vantrel::seed {
namespace {

// Calls `edit(line)` for every line of `text` (without its line end) and
// joins the results with the original line ends.
template <typename Edit>
std::string editLines(const std::string& text, Edit edit) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t contentEnd = nl == std::string::npos ? text.size() : nl;
        if (contentEnd > at && text[contentEnd - 1] == '\r') --contentEnd;
        const std::string_view line(text.data() + at, contentEnd - at);
        out += edit(line);
        const size_t next = nl == std::string::npos ? text.size() : nl + 1;
        // Copies the end untouched: for "a\r\n", nl is 2, contentEnd 1 and next 3, so "\r\n" is
        // appended; a last line without a newline gets none.
        out.append(text, contentEnd, next - contentEnd);
        at = next;
    }
    return out;
}

size_t firstNonBlank(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
}

}  // namespace

Status CheckPassword(const std::string& password) {
    if (password.empty()) return Fail("密码不能为空", ErrorKind::Invalid);
    for (size_t i = 0; i < password.size();) {
        // NextCodePoint moves i forward itself, which is why the loop header has no increment.
        const auto cp = text::NextCodePoint(password, i);
        if (!cp) return Fail("密码不能包含换行符或控制字符 (或不是有效的 UTF-8 文本)", ErrorKind::Invalid);
        const uint32_t c = *cp;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfffe || c == 0xffff)
            return Fail("密码不能包含换行符或控制字符", ErrorKind::Invalid);
    }
    return {};
}

std::string ReplaceRootPassword(const std::string& userData, const std::string& password) {
    return editLines(userData, [&](std::string_view line) {
        const size_t i = firstNonBlank(line);
        // The 5 is the length of "root:", so indentation survives: "  root:old" with "new" becomes
        // "  root:new".
        if (line.substr(i).starts_with("root:")) return std::string(line.substr(0, i + 5)) + password;
        return std::string(line);
    });
}

std::string SetInstanceId(const std::string& metaData, const std::string& instanceId) {
    return editLines(metaData, [&](std::string_view line) {
        constexpr std::string_view key = "instance-id:";
        if (!line.starts_with(key)) return std::string(line);
        size_t i = key.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        return std::string(line.substr(0, i)) + instanceId;
    });
}

}  // namespace vantrel::seed
