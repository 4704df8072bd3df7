#pragma once
// A guest that is only defined (never started) in the host's libvirt, with
// NICs on "Ovs-Br": for tests whose "guests" are namespaces wired to switch
// ports named like guest NICs, where the agent must find the guest defined.
// A name that is defined already is never taken over (ok() is false then);
// the definition goes at the end.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "temp_dir.h"

namespace vantrel::test {

class DefinedGuest {
public:
    struct Nic {
        std::string dev;  // the NIC name, e.g. "kvm5-2.0"
        std::string mac;
    };

    DefinedGuest(std::string uri, std::string name, const std::vector<Nic>& nics)
        : uri_(std::move(uri)), name_(std::move(name)) {
        if (virsh({"dominfo", name_}).ok) {
            error_ = "a guest named " + name_ + " is defined already";
            return;
        }
        std::string devices;
        for (const auto& n : nics)
            devices += "<interface type='bridge'><mac address='" + n.mac +
                       "'/><source bridge='Ovs-Br'/><virtualport type='openvswitch'/><vlan><tag id='233'/></vlan>"
                       "<target dev='" +
                       n.dev + "'/><model type='virtio'/></interface>";
        const std::string xml = dir_.file("guest.xml");
        std::ofstream(xml) << "<domain type='qemu'><name>" << name_
                           << "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
                              "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                           << devices << "</devices></domain>";
        auto r = virsh({"define", xml});
        defined_ = r.ok;
        if (!defined_) error_ = r.out;
    }
    ~DefinedGuest() {
        if (defined_) virsh({"undefine", name_});
    }
    DefinedGuest(const DefinedGuest&) = delete;
    DefinedGuest& operator=(const DefinedGuest&) = delete;

    bool ok() const { return defined_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

private:
    struct Outcome {
        bool ok = false;
        std::string out;
    };
    Outcome virsh(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"virsh", "-c", uri_};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = RunProcess(argv, std::chrono::seconds(60));
        if (!r) return {false, r.error().text()};
        return {r->ok(), r->combined()};
    }

    std::string uri_, name_, error_;
    bool defined_ = false;
    TempDir dir_;
};

}  // namespace vantrel::test
