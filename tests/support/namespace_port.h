#pragma once
// A network namespace wired to a port of one of the test bed's switches: a
// veth pair whose switch end is named like a guest NIC (or anything) and
// whose other end is "eth0" in the namespace, with an address and a MAC.
// Removed again (port, link, namespace) when the object goes.

#include <string>

#include "shell.h"

namespace vantrel::test {

class NamespacePort {
public:
    struct Wiring {
        std::string bridge;         // "Ovs-Br", "Flow-Out"
        std::string port;           // the switch end's name, e.g. "kvm5-2.0"
        std::string ns;             // the namespace's name
        std::string address;        // eth0's address with prefix, e.g. "10.233.0.5/24"
        std::string mac{};          // eth0's MAC; empty: the kernel's
        std::string portOptions{};  // ovs-vsctl add-port options, e.g. "tag=233"
    };

    explicit NamespacePort(Wiring wiring) : w_(std::move(wiring)) {
        const std::string& n = w_.ns;
        std::string cmd = "ip netns add " + n + " && ip link add " + w_.port + " type veth peer name eth0 netns " +
                          n + " && ip -n " + n + " addr add " + w_.address + " dev eth0";
        if (!w_.mac.empty()) cmd += " && ip -n " + n + " link set eth0 address " + w_.mac;
        // Checksums are left to the receiver: the userspace switch passes
        // packets on without completing offloaded ones.
        cmd += " && ip -n " + n + " link set eth0 up && ip -n " + n + " link set lo up && ip netns exec " + n +
               " ethtool -K eth0 tx off >/dev/null && ip link set " + w_.port + " up && ovs-vsctl add-port " +
               w_.bridge + " " + w_.port + " " + w_.portOptions;
        ok_ = Sh(cmd) == 0;
    }
    ~NamespacePort() {
        Sh("ovs-vsctl --if-exists del-port " + w_.bridge + " " + w_.port + " || true; ip link del " +
           w_.port + " || true; ip netns del " + w_.ns + " || true");
    }
    NamespacePort(const NamespacePort&) = delete;
    NamespacePort& operator=(const NamespacePort&) = delete;

    bool ok() const { return ok_; }
    const std::string& ns() const { return w_.ns; }

private:
    Wiring w_;
    bool ok_ = false;
};

}  // namespace vantrel::test
