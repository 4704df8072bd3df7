/*
 * Splits the peer's host:port text and uses the same parser to validate a migration request, so
 * both accept exactly the same addresses.
 */
#include "model/migrate_requests.h"

#include <charconv>

namespace vantrel::model {

Result<PeerAddress> ParsePeerAddress(const std::string& destIp) {
    auto bad = [&] { return Fail("dest_ip 必须是 host:port 形式: " + destIp, ErrorKind::Invalid); };
    auto colon = destIp.find(':');
    // The first colon splits the text, so an IPv6 literal fails: "fe80::1:22" leaves ":1:22" as
    // the port.
    if (colon == std::string::npos || colon == 0) return bad();
    const std::string portText = destIp.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops quietly at the first non-digit, so the end pointer must be compared too:
    // "22x" parses as 22 but is refused.
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port == 0 ||
        port > 65535)
        return bad();
    return PeerAddress{destIp.substr(0, colon), static_cast<uint16_t>(port)};
}

Status ValidateMigrateVMRequest(const MigrateVMRequest& req) {
    if (auto addr = ParsePeerAddress(req.DestIP); !addr) return Fail(addr.error());
    return {};
}

}  // namespace vantrel::model
