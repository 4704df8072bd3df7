/*
 * Extracts the secret and bound address from the credential text and builds the text that records
 * a new address, all in memory without touching the disk. Reader and rewriter share the same line
 * splitting and trimming, so they agree on which lines count. The helpers pass views into the
 * caller's text, which must outlive them; parsed values are copied out.
 */
#include "utils/auth/credential_file.h"

#include <cctype>
#include <vector>

namespace vantrel::auth {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast is needed because tolower is undefined for negative char values, such as UTF-8
    // bytes where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A final line feed yields a last empty piece: "a\nb\n" gives "a", "b" and "", so joining with
// line feeds restores the text exactly.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// True when ParseCredentials reads `raw` as an "ip" line.
bool isIpLine(std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return false;
    size_t eq = line.find('=');
    return eq != std::string_view::npos && lower(trim(line.substr(0, eq))) == "ip";
}

}  // namespace

Credentials ParseCredentials(std::string_view text) {
    Credentials c;
    for (std::string_view raw : splitLines(text)) {
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        // Only the first "=" separates, so "secret=a=b" gives the value "a=b".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = lower(trim(line.substr(0, eq)));
        std::string_view value = trim(line.substr(eq + 1));
        if (key == "secret")
            c.secret = std::string(value);
        else if (key == "ip")
            c.ip = std::string(value);
    }
    return c;
}

bool IsUnbound(std::string_view ip) {
    // On every guarded request: compared in place, nothing allocated.
    constexpr std::string_view kNull = "null";
    if (ip.empty()) return true;
    if (ip.size() != kNull.size()) return false;
    // The sizes are equal here, so i stays inside both strings.
    for (size_t i = 0; i < ip.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(ip[i])) != kNull[i]) return false;
    return true;
}

std::string RewriteIpLine(std::string_view text, std::string_view ip) {
    std::vector<std::string_view> lines = splitLines(text);
    const std::string replacement = "ip=" + std::string(ip);
    bool replaced = false;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!replaced) {
            std::string squeezed;
            for (char ch : lines[i])
                if (!isSpace(ch)) squeezed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            // Looser than isIpLine, since inner spaces vanish too: "I P = x" becomes "ip=x" and
            // matches. A commented line still starts with "#" and does not.
            if (squeezed.rfind("ip=", 0) == 0) {
                // The entry becomes a view of replacement, which lives until the function returns.
                lines[i] = replacement;
                replaced = true;
            }
        } else if (isIpLine(lines[i])) {
            // The last ip line is the one a reload reads: a later one left
            // as it was would undo the binding at the next reload.
            lines[i] = replacement;
        }
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    // With "secret=s\n" the result is "secret=s\n\nip=A"; the parser skips the blank line in
    // between.
    if (!replaced) {
        out.push_back('\n');
        out.append(replacement);
    }
    return out;
}

}  // namespace vantrel::auth
