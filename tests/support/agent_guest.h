#pragma once
// A tiny TCG guest of the test bed's template, with a real guest agent, for
// tests that drive the agent's HTTP API against the real hypervisor: a
// qcow2 system disk on the template (vda), a 64 MiB data disk (vdb: a
// qcow2 file, or an RBD image of the bed's cluster) the guest writes
// markers to through guest-exec, and its seed CD-ROM. The guest is
// destroyed and undefined at the end; its files go with `diskDir`'s owner.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "guest_exec.h"
#include "core/process.h"

namespace vantrel::test {

inline std::string RunTool(const std::vector<std::string>& argv, bool* ok = nullptr,
                           std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto r = RunProcess(argv, limit);
    if (ok) *ok = r && r->ok();
    return r ? r->combined() : r.error().text();
}

class AgentGuest {
public:
    using Json = nlohmann::json;

    // A guest named "kvm<random>" whose files live in `diskDir` (made).
    AgentGuest(const Testbed& bed, const std::string& diskDir) : bed_(bed), uri_(bed.env("LIBVIRT_URI")) {
        std::mt19937 rng(std::random_device{}());
        name = "kvm" + std::to_string(std::uniform_int_distribution<int>(800000, 899999)(rng));
        dir = diskDir + "/" + name;
        RunTool({"mkdir", "-p", dir});
        for (std::string p = dir; p.size() > 1; p = p.substr(0, p.find_last_of('/'))) ::chmod(p.c_str(), 0755);
    }
    ~AgentGuest() {
        RunTool({"virsh", "-c", uri_, "destroy", name});
        RunTool({"virsh", "-c", uri_, "undefine", name, "--snapshots-metadata"});
    }
    AgentGuest(const AgentGuest&) = delete;
    AgentGuest& operator=(const AgentGuest&) = delete;

    // Defines the guest and, with `start`, boots it and waits for its agent.
    // With `rbdData` the data disk is that RBD image (made here, 64 MiB).
    // `agentChannel` false leaves the guest without the agent's channel.
    void Define(bool start, const std::string& rbdData = "", bool agentChannel = true) {
        bool ok = false;
        sys = dir + "/sys.qcow2";
        data = dir + "/data.qcow2";
        const std::string iso = dir + "/seed.iso";
        std::string out =
            RunTool({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", bed_.env("BASE_IMAGE"), sys}, &ok);
        ASSERT_TRUE(ok) << out;
        std::string dataDisk = "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                               data + "'/><target dev='vdb' bus='virtio'/></disk>";
        if (rbdData.empty()) {
            out = RunTool({"qemu-img", "create", "-q", "-f", "qcow2", data, "64M"}, &ok);
            ASSERT_TRUE(ok) << out;
        } else {
            out = RunTool({"rbd", "create", "--size", "64", rbdData}, &ok);
            ASSERT_TRUE(ok) << out;
            dataDisk =
                "<disk type='network' device='disk'><driver name='qemu' type='raw'/>"
                "<auth username='admin'><secret type='ceph' uuid='" +
                bed_.env("CEPH_SECRET_UUID") + "'/></auth><source protocol='rbd' name='" + rbdData + "'><host name='" +
                bed_.env("CEPH_MON_HOST") + "' port='" + bed_.env("CEPH_MON_PORT_V1") +
                "'/></source><target dev='vdb' bus='virtio'/></disk>";
        }
        std::ofstream(dir + "/meta-data") << "instance-id: " << name << "\n";
        out = RunTool({"genisoimage", "-quiet", "-o", iso, "-V", "cidata", "-J", "-r", dir + "/meta-data"}, &ok);
        ASSERT_TRUE(ok) << out;
        const std::string channel =
            agentChannel ? "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>" : "";
        const std::string xmlFile = dir + "/guest.xml";
        std::ofstream(xmlFile)
            << "<domain type='qemu'><name>" << name
            << "</name><memory unit='MiB'>256</memory><vcpu>1</vcpu>"
               "<os><type arch='x86_64' machine='pc'>hvm</type><boot dev='hd'/></os><features><acpi/></features>"
               "<cpu mode='maximum'/><devices>"
               "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='"
            << iso
            << "'/><target dev='hdd' bus='ide'/><readonly/></disk>"
               "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='"
            << sys << "'/><target dev='vda' bus='virtio'/></disk>" << dataDisk << channel
            << "<graphics type='vnc' autoport='yes' listen='127.0.0.1'/></devices></domain>";
        out = RunTool({"virsh", "-c", uri_, "define", xmlFile}, &ok);
        ASSERT_TRUE(ok) << out;
        if (start) {
            out = RunTool({"virsh", "-c", uri_, "start", name}, &ok);
            ASSERT_TRUE(ok) << out;
            if (agentChannel) {
                ASSERT_TRUE(WaitAgent()) << "the guest agent never answered";
            }
        }
    }

    bool WaitAgent() { return exec().WaitPing(120); }

    // Runs a shell command in the guest; its standard output.
    std::string Sh(const std::string& script) { return exec().Sh(script); }

    // Writes `marker` at the start of the data disk, from inside the guest.
    void WriteMarker(const std::string& marker) {
        Sh("printf '" + marker + "' | dd of=/dev/vdb bs=512 count=1 conv=fsync,sync 2>/dev/null; sync");
    }
    std::string ReadMarker(size_t n) {
        return Sh("echo 3 > /proc/sys/vm/drop_caches; dd if=/dev/vdb bs=" + std::to_string(n) + " count=1 2>/dev/null");
    }

    std::string State() {
        std::string s = RunTool({"virsh", "-c", uri_, "domstate", name});
        return s.substr(0, s.find('\n'));
    }
    // The agent's "guest-fsfreeze-status" answer, as virsh prints it.
    std::string FreezeStatus() {
        return RunTool({"virsh", "-c", uri_, "qemu-agent-command", name, R"({"execute":"guest-fsfreeze-status"})"});
    }
    // virsh's list of the block jobs of `dev` (empty output: none).
    std::string BlockJob(const std::string& dev) { return RunTool({"virsh", "-c", uri_, "blockjob", name, dev}); }

    std::string name, dir, sys, data;

private:
    GuestAgent exec() const { return GuestAgent({"virsh", "-c", uri_}, name); }

    const Testbed& bed_;
    std::string uri_;
};

}  // namespace vantrel::test
