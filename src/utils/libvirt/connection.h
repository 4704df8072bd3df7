#pragma once
// The hypervisor owner: the agent's connection to the local hypervisor,
// the event loop that watches it, and connections to peer hosts.
//
// One connection to the local hypervisor is shared by every request and
// task. GetLibvirtConn checks that it is alive before handing it out and
// opens a new one when it is not (the check and the reconnection run under
// one mutex, so every caller gets the same connection and at most one
// reconnection happens at a time). The connection itself is safe for
// concurrent use; callers keep their copy only for the work at hand.

#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "utils/libvirt/event_loop.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

struct LibvirtOptions {
    std::string uri = "qemu:///system";  // local hypervisor, e.g. "qemu:///system"
    std::string knownHosts;              // known-hosts file for peer connections; empty: libvirt's default
};

class Hypervisor {
public:
    // Initialises libvirt for the process when that has not happened yet
    // (thread support, the error handler) and starts the event loop. No
    // connection is opened before the first GetLibvirtConn.
    explicit Hypervisor(LibvirtOptions options);
    // Drops this owner's reference to the connection and stops the loop.
    ~Hypervisor();
    Hypervisor(const Hypervisor&) = delete;
    Hypervisor& operator=(const Hypervisor&) = delete;

    const LibvirtOptions& Options() const { return options_; }

    // The local connection, opened or re-opened as needed. Failure:
    // "无法连接到底层虚拟化服务" (the hypervisor's own text is only logged).
    Result<Connection> GetLibvirtConn();

    // Closes the local connection (shutdown). A failed close keeps it.
    void CloseLibvirtConn();

    // A connection to the peer's hypervisor, authenticated with user and
    // password; the peer's host key must be known (Options().knownHosts).
    // The caller owns it. Failure: "无法通过密码连接到目标机: " followed by
    // the hypervisor's error.
    Result<Connection> GetConnWithPass(const std::string& address, const std::string& user,
                                       const std::string& password) const;

private:
    const LibvirtOptions options_;
    EventLoop loop_;
    std::mutex mutex_;
    Connection conn_;
};

// The remote URI for a peer: qemu+libssh://user@address/system with
// password authentication and host-key checking against the known-hosts
// file. User and address are escaped for the URI; an address that is not a
// host name or IP address is refused.
Result<std::string> PeerUri(const std::string& address, const std::string& user, const std::string& knownHosts);

}  // namespace vantrel::libvirt
