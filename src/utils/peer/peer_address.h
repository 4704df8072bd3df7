#pragma once
// The SSH address of a peer host: "host:port", or "[v6 address]:port".

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::peer {

struct PeerAddress {
    std::string host;  // a name or address, without brackets
    int port = 0;      // 1-65535
};

// Splits `address`. Errors (kind Invalid): "目标机地址缺少端口: <address>",
// "目标机地址端口无效: <address>", "目标机地址主机无效: <address>".
// A host holds letters, digits, '.', '-' and '_' only, or ':' and hex
// digits inside brackets; a port is decimal digits without sign.
Result<PeerAddress> ParsePeerAddress(std::string_view address);

}  // namespace vantrel::peer
