#pragma once
// The process-wide hypervisor connection and connections to peer hosts.
//
// One connection to the local hypervisor is shared by every request and
// task. GetLibvirtConn checks that it is alive before handing it out and
// opens a new one when it is not (the check and the reconnection run under
// one mutex, so every caller gets the same connection and at most one
// reconnection happens at a time). The connection itself is safe for
// concurrent use; callers keep their copy only for the work at hand.

#include <string>

#include "core/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

struct LibvirtOptions {
    std::string uri;         // local hypervisor, e.g. "qemu:///system"
    std::string knownHosts;  // known-hosts file for peer connections; empty: libvirt's default
};

// Initialises libvirt for the process (thread support, the event loop that
// watches connections, the error handler) and sets the options. Call once at
// start-up before any other operation here; calling it again replaces the
// options and drops the current local connection.
void InitLibvirt(const LibvirtOptions& options);

// The process-wide local connection, opened or re-opened as needed.
// Failure: "无法连接到底层虚拟化服务" (the hypervisor's own text is only logged).
Result<Connection> GetLibvirtConn();

// Closes the process-wide connection (shutdown). A failed close keeps it.
void CloseLibvirtConn();

// The remote URI for a peer: qemu+libssh://user@address/system with
// password authentication and host-key checking against the known-hosts
// file. User and address are escaped for the URI; an address that is not a
// host name or IP address is refused.
Result<std::string> PeerUri(const std::string& address, const std::string& user, const std::string& knownHosts);

// A connection to the peer's hypervisor, authenticated with user and
// password; the peer's host key must be known. The caller owns it.
// Failure: "无法通过密码连接到目标机: " followed by the hypervisor's error.
Result<Connection> GetConnWithPass(const std::string& address, const std::string& user, const std::string& password);

}  // namespace vantrel::libvirt
