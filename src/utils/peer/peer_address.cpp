/*
 * Splits a peer address into host and port by a strict scan, with no name lookup. The bracketed
 * and the plain form each check their host characters and leave the remainder starting at the
 * colon, so one port parser serves both.
 */
#include "utils/peer/peer_address.h"

#include <cctype>

namespace vantrel::peer {
namespace {

// The cast matters: the ctype functions are undefined for negative char values, which bytes above
// 0x7F can be.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }
bool v6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

bool allOf(std::string_view s, bool (*ok)(char)) {
    // Makes an empty host fail, as in ":22" or "[]:22".
    if (s.empty()) return false;
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

}  // namespace

Result<PeerAddress> ParsePeerAddress(std::string_view address) {
    const std::string text(address);
    std::string_view host;
    std::string_view rest;
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos) return Fail("目标机地址主机无效: " + text, ErrorKind::Invalid);
        host = address.substr(1, close - 1);
        if (!allOf(host, v6Char)) return Fail("目标机地址主机无效: " + text, ErrorKind::Invalid);
        rest = address.substr(close + 1);
        if (rest.empty()) return Fail("目标机地址缺少端口: " + text, ErrorKind::Invalid);
        if (rest.front() != ':') return Fail("目标机地址主机无效: " + text, ErrorKind::Invalid);
    } else {
        // The first colon splits, so an unbracketed "fe80::1:22" gives host "fe80" and port text
        // ":1:22", which fails as a port.
        const size_t colon = address.find(':');
        if (colon == std::string_view::npos) return Fail("目标机地址缺少端口: " + text, ErrorKind::Invalid);
        host = address.substr(0, colon);
        if (!allOf(host, nameChar)) return Fail("目标机地址主机无效: " + text, ErrorKind::Invalid);
        rest = address.substr(colon);
    }
    const std::string_view digits = rest.substr(1);
    // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5) return Fail("目标机地址端口无效: " + text, ErrorKind::Invalid);
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Fail("目标机地址端口无效: " + text, ErrorKind::Invalid);
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return Fail("目标机地址端口无效: " + text, ErrorKind::Invalid);
    return PeerAddress{std::string(host), port};
}

}  // namespace vantrel::peer
