// The test bed's second host: B's hypervisor answers A through SSH with
// the password and B's known host key (and refuses an unknown or changed
// key), B's agent runs inside B and answers A with its own key, and a live
// guest with its disks moves from A to B and back between the two real
// daemons, keeping its memory and its disk, answering through its guest
// agent on each side and reachable on B's switch.
//
// The guest is named kvm7<random>; it is destroyed and undefined on A at
// the end, also when a step fails. Everything of B goes with the bed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <libvirt/libvirt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/peer_host.h"
#include "core/process.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Http;
using test::Cat;
using test::GuestAgent;
using test::PeerAgent;
using test::Testbed;
using test::Tool;
using test::Words;

std::string HostUuid(virConnectPtr conn) {
    char* caps = virConnectGetCapabilities(conn);
    if (!caps) return {};
    std::string text(caps);
    std::free(caps);
    const auto a = text.find("<uuid>");
    const auto b = text.find("</uuid>");
    return a == std::string::npos || b == std::string::npos ? std::string() : text.substr(a + 6, b - a - 6);
}

std::string Hostname(virConnectPtr conn) {
    char* h = virConnectGetHostname(conn);
    if (!h) return {};
    std::string s(h);
    std::free(h);
    return s;
}

class PeerBed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bed_ = new Testbed("libvirt,guest-image,ovs,peer"); }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(bed_->ok()) << "the test bed with the second host did not start";
        ASSERT_FALSE(env("PEER_PASSWORD").empty());
    }
    static std::string env(const std::string& k) { return bed_->env(k); }
    // Both sshds' logs, for failures on the way through SSH.
    static std::string SshLogs() {
        return "\nsshd on B:\n" + test::TempDir::read(bed_->dir() + "/peer/ssh/sshd_b.log") + "sshd on A:\n" +
               test::TempDir::read(bed_->dir() + "/peer/ssh/sshd_a.log");
    }
    // A command run inside B.
    static std::vector<std::string> InB(const std::vector<std::string>& argv) { return test::InB(*bed_, argv); }

    static Testbed* bed_;
};
Testbed* PeerBed::bed_ = nullptr;

TEST_F(PeerBed, HypervisorAnswersThroughSshWithItsOwnIdentity) {
    libvirt::Hypervisor a(libvirt::LibvirtOptions{"qemu:///system", env("PEER_KNOWN_HOSTS_A")});
    auto local = a.GetLibvirtConn();
    ASSERT_TRUE(local) << local.error().text();
    auto peer = a.GetConnWithPass(env("PEER_ADDR"), "root", env("PEER_PASSWORD"));
    ASSERT_TRUE(peer) << peer.error().text() << SshLogs();
    EXPECT_EQ(Hostname(peer->get()), "vantrel-peer");
    const std::string mine = HostUuid(local->get()), theirs = HostUuid(peer->get());
    EXPECT_FALSE(theirs.empty());
    EXPECT_NE(mine, theirs) << "both daemons report the same host: a migration would be refused";

    // The way back: A's sshd with B's known-hosts file reaches A's daemon.
    libvirt::Hypervisor b(libvirt::LibvirtOptions{"qemu:///system", env("PEER_KNOWN_HOSTS_B")});
    auto back = b.GetConnWithPass(env("PEER_A_ADDR"), "root", env("PEER_PASSWORD"));
    ASSERT_TRUE(back) << back.error().text() << SshLogs();
    EXPECT_EQ(HostUuid(back->get()), mine);
}

TEST_F(PeerBed, UnknownOrChangedKeyIsRefused) {
    const std::string dir = bed_->dir() + "/keys-test";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string empty = dir + "/empty", changed = dir + "/changed";
    ASSERT_TRUE(Tool({"touch", empty}).ok);
    // B's address with some other host's key (A's).
    const std::string aKey = Tool({"cut", "-d", " ", "-f", "2,3", env("PEER_KNOWN_HOSTS_B")}).out;
    ASSERT_TRUE(Tool({"sh", "-c", "printf '%s %s' \"$0\" \"$1\" > \"$2\"", env("PEER_ADDR"), aKey, changed}).ok);
    const std::string changedBefore = test::TempDir::read(changed);

    struct Case {
        const char* what;
        std::string knownHosts;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"unknown key (empty known-hosts file)", empty, env("PEER_PASSWORD")},
        {"changed key (another host's key under B's address)", changed, env("PEER_PASSWORD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        libvirt::Hypervisor h(libvirt::LibvirtOptions{"qemu:///system", c.knownHosts});
        auto conn = h.GetConnWithPass(env("PEER_ADDR"), "root", c.password);
        EXPECT_FALSE(conn);
    }
    // Nothing was learnt from the refused connections.
    EXPECT_EQ(test::TempDir::read(empty), "");
    EXPECT_EQ(test::TempDir::read(changed), changedBefore);
}

// A wrong password ends in a refusal, in bounded time: the connection is
// tried in a child process that is killed when it has not returned within
// a minute (sshd drops the session after its MaxAuthTries; a client that
// keeps offering the same password then waits on the dropped session).
TEST_F(PeerBed, WrongPasswordIsRefusedWithoutHanging) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        libvirt::Hypervisor h(libvirt::LibvirtOptions{"qemu:///system", env("PEER_KNOWN_HOSTS_A")});
        auto conn = h.GetConnWithPass(env("PEER_ADDR"), "root", env("PEER_PASSWORD") + "x");
        ::_exit(conn ? 1 : 0);
    }
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "GetConnWithPass with a wrong password did not return within a minute";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a wrong password was accepted";
}

// --- B's agent ------------------------------------------------------------

TEST_F(PeerBed, PeerAgentRunsInsideBAndAnswersAWithItsOwnKey) {
    PeerAgent agent(env("PEER_AGENT_LAUNCHER"), bed_->dir() + "/peer-agent.log");
    const int port = std::atoi(env("PEER_AGENT_PORT").c_str());
    const std::string a = env("PEER_A_ADDR"), b = env("PEER_ADDR");
    test::HttpResult r;
    for (int i = 0; i < 600 && agent.Running(); ++i) {
        r = Http("GET", port, "/api/v1/GetNodeStatus", {{"X-API-Key", env("PEER_API_KEY")}}, "", a, b);
        if (r.status != 0) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(r.status, 200) << r.body << "\n" << test::TempDir::read(bed_->dir() + "/peer-agent.log");
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("code", 0), 200) << r.body;

    // It runs in B's network namespace, not A's.
    char self[128] = {}, its[128] = {}, holder[128] = {};
    ASSERT_GT(::readlink("/proc/self/ns/net", self, sizeof self - 1), 0);
    ASSERT_GT(::readlink(("/proc/" + std::to_string(agent.Pid()) + "/ns/net").c_str(), its, sizeof its - 1), 0);
    ASSERT_GT(::readlink(("/proc/" + env("PEER_HOLDER_PID") + "/ns/net").c_str(), holder, sizeof holder - 1), 0);
    EXPECT_STREQ(its, holder);
    EXPECT_STRNE(its, self);

    // It drives B's own switch through B's controller: the base pipelines
    // it installs at start-up reach B's guest switch (which starts empty).
    std::string flows;
    for (int i = 0; i < 100 && flows.find("cookie=") == std::string::npos; ++i) {
        flows = Tool(InB({"env", "OVS_RUNDIR=" + env("PEER_OVS_RUNDIR"), "ovs-ofctl", "-O", "OpenFlow13", "dump-flows",
                          "Ovs-Br"}))
                    .out;
        if (flows.find("cookie=") == std::string::npos) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(flows.find("cookie="), std::string::npos) << flows;

    // A's key is not B's.
    auto wrong = Http("GET", port, "/api/v1/GetNodeStatus", {{"X-API-Key", env("API_KEY")}}, "", a, b);
    EXPECT_NE(wrong.status, 200) << wrong.body;
}

// History goes to the other host's store at the port the sender's
// influx.peer_port names: A's agent to B's stand-in, B's agent to A's.
TEST_F(PeerBed, EachHostReachesTheOtherStoreAtItsPeerPort) {
    auto setting = [](const std::string& toml, const std::string& key) {
        const std::string text = test::TempDir::read(toml);
        const auto at = text.find("\n" + key + " = ");
        if (at == std::string::npos) return std::string();
        const auto from = at + key.size() + 4;
        return text.substr(from, text.find('\n', from) - from);
    };
    const std::string aPeerPort = setting(env("VANTREL_CONFIG"), "peer_port");
    const std::string bPeerPort = setting(env("PEER_CONFIG"), "peer_port");
    ASSERT_FALSE(aPeerPort.empty());
    ASSERT_FALSE(bPeerPort.empty());
    const std::string auth = "Authorization: Token " + env("INFLUX_TOKEN");
    const std::string path = "/api/v2/orgs?org=" + env("INFLUX_ORG");
    // From A to B's store, and from inside B to A's.
    auto toB = Tool({"curl", "-sf", "-H", auth, "http://" + env("PEER_ADDR") + ":" + aPeerPort + path});
    EXPECT_TRUE(toB.ok) << toB.out;
    auto toA = Tool(InB({"curl", "-sf", "-H", auth, "http://" + env("PEER_A_ADDR") + ":" + bPeerPort + path}));
    EXPECT_TRUE(toA.ok) << toA.out;
    // B's own store (its influx.url) is the one A's agent writes to.
    EXPECT_EQ(setting(env("PEER_CONFIG"), "url"), "\"http://" + env("PEER_ADDR") + ":" + aPeerPort + "\"");
}

// --- a guest moving A -> B -> A -------------------------------------------

// The guest's definition on A's shared daemon, removed at scope exit.
struct GuestOnA {
    std::string name;
    ~GuestOnA() {
        Tool({"virsh", "-c", "qemu:///system", "destroy", name});
        Tool({"virsh", "-c", "qemu:///system", "undefine", name});
    }
};

std::string Domxml(const std::string& name, const std::string& sys, const std::string& data) {
    return "<domain type='qemu'><name>" + name +
           "</name><memory unit='MiB'>256</memory><vcpu>1</vcpu>"
           "<os><type arch='x86_64' machine='pc'>hvm</type><boot dev='hd'/></os><features><acpi/></features>"
           "<cpu mode='maximum'/><devices>"
           "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
           sys +
           "'/><target dev='vda' bus='virtio'/></disk>"
           "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
           data +
           "'/><target dev='vdb' bus='virtio'/></disk>"
           "<interface type='bridge'><source bridge='Ovs-Br'/><virtualport type='openvswitch'/>"
           "<vlan><tag id='233'/></vlan><model type='virtio'/></interface>"
           "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>"
           "<serial type='pty'/><console type='pty'/>"
           "<graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'/></devices></domain>";
}

// A live move with every disk copied, as the migration workflow asks the
// hypervisor for it; the destination listens on `address` only.
Status Migrate(virConnectPtr from, virConnectPtr to, const std::string& name, const std::string& address) {
    virDomainPtr dom = virDomainLookupByName(from, name.c_str());
    if (!dom) return Fail("no such guest on the source: " + name);
    virTypedParameterPtr params = nullptr;
    int n = 0, max = 0;
    const std::string uri = "tcp://" + address;
    virTypedParamsAddString(&params, &n, &max, VIR_MIGRATE_PARAM_URI, uri.c_str());
    virTypedParamsAddString(&params, &n, &max, VIR_MIGRATE_PARAM_LISTEN_ADDRESS, address.c_str());
    const unsigned flags = VIR_MIGRATE_LIVE | VIR_MIGRATE_PERSIST_DEST | VIR_MIGRATE_UNDEFINE_SOURCE |
                           VIR_MIGRATE_NON_SHARED_DISK;
    virDomainPtr moved = virDomainMigrate3(dom, to, params, n, flags);
    // Read before any other call resets it.
    const Error failure = moved ? Error() : libvirt::LastError();
    virTypedParamsFree(params, n);
    virDomainFree(dom);
    if (!moved) return Fail(failure.wrap("migration failed: "));
    virDomainFree(moved);
    return {};
}

// Creates `path` (a plain qcow2 of `size` bytes) with `prefix` (nothing,
// or the way into B) for the hypervisor's disk copy to fill.
bool Precreate(const std::vector<std::string>& prefix, const std::string& path, const std::string& size) {
    return Tool(Cat(prefix, {"qemu-img", "create", "-q", "-f", "qcow2", path, size})).ok &&
           Tool(Cat(prefix, {"chmod", "0644", path})).ok;
}

TEST_F(PeerBed, LiveGuestMovesToBAndBackWithItsDisks) {
    std::mt19937 rng(std::random_device{}());
    GuestOnA guard{"kvm7" + std::to_string(std::uniform_int_distribution<int>(10000, 99999)(rng))};
    const std::string& name = guard.name;
    const std::string root = env("STORAGE_ROOT");
    const std::string sys = root + "/" + name + "-sys.qcow2", data = root + "/" + name + "-data.qcow2";
    const std::vector<std::string> virshA = {"virsh", "-c", "qemu:///system"};
    const std::vector<std::string> virshB = InB({"virsh", "-c", "qemu:///system"});

    // On A: a linked clone of the template and an empty data disk.
    ASSERT_TRUE(Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", env("BASE_IMAGE"), sys}).ok);
    ASSERT_TRUE(Tool({"qemu-img", "create", "-q", "-f", "qcow2", data, "16M"}).ok);
    ASSERT_TRUE(Tool({"chmod", "0644", sys, data}).ok);
    const std::string xmlFile = bed_->dir() + "/" + name + ".xml";
    ASSERT_TRUE(Tool({"sh", "-c", "printf '%s' \"$0\" > \"$1\"", Domxml(name, sys, data), xmlFile}).ok);
    auto defined = Tool(Cat(virshA, {"define", xmlFile}));
    ASSERT_TRUE(defined.ok) << defined.out;
    auto started = Tool(Cat(virshA, {"start", name}));
    ASSERT_TRUE(started.ok) << started.out;
    GuestAgent onA(virshA, name);
    ASSERT_TRUE(onA.WaitPing(120)) << "the guest agent never answered on A";

    // Markers: one in the guest's memory (its root file system is RAM),
    // one on its data disk; an address on its NIC.
    onA.Sh("echo ram-marker-1 > /run/marker; printf disk-marker-1 | dd of=/dev/vdb bs=512 count=1 conv=sync,fsync "
           "2>/dev/null; ip link set eth0 up; ip addr add 10.233.77.10/24 dev eth0");
    ASSERT_EQ(onA.Sh("cat /run/marker"), "ram-marker-1\n");

    // A -> B, through B's sshd with A's known-hosts file; B's disks made
    // first at the same paths (B's own directories behind them).
    const std::string size = Tool({"sh", "-c", "qemu-img info -U --output=json \"$0\" | /usr/bin/python3 -c "
                                               "'import json,sys; print(json.load(sys.stdin)[\"virtual-size\"])'",
                                   sys})
                                 .out;
    ASSERT_FALSE(size.empty());
    const std::string sysSize = size.substr(0, size.find('\n'));
    ASSERT_TRUE(Precreate(InB({}), sys, sysSize));
    ASSERT_TRUE(Precreate(InB({}), data, "16M"));
    {
        libvirt::Hypervisor a(libvirt::LibvirtOptions{"qemu:///system", env("PEER_KNOWN_HOSTS_A")});
        auto local = a.GetLibvirtConn();
        ASSERT_TRUE(local) << local.error().text();
        auto peer = a.GetConnWithPass(env("PEER_ADDR"), "root", env("PEER_PASSWORD"));
        ASSERT_TRUE(peer) << peer.error().text() << SshLogs();
        auto st = Migrate(local->get(), peer->get(), name, env("PEER_ADDR"));
        ASSERT_TRUE(st) << st.error().text();
    }

    // B runs it, persistently; A has no definition left.
    EXPECT_FALSE(Tool(Cat(virshA, {"dominfo", name})).ok);
    EXPECT_EQ(Tool(Cat(virshB, {"domstate", name})).out, "running\n\n");
    EXPECT_NE(Tool(Cat(virshB, {"dominfo", name})).out.find("Persistent:     yes"), std::string::npos);
    GuestAgent onB(virshB, name);
    ASSERT_TRUE(onB.WaitPing(30)) << "the guest agent does not answer on B";
    EXPECT_EQ(onB.Sh("cat /run/marker"), "ram-marker-1\n");
    EXPECT_EQ(onB.Sh("echo 3 > /proc/sys/vm/drop_caches; dd if=/dev/vdb bs=13 count=1 2>/dev/null"), "disk-marker-1");
    // The disk B runs on is B's own file, not A's.
    EXPECT_NE(Tool(Cat(virshB, {"domblklist", name})).out.find(sys), std::string::npos);
    struct stat inA {};
    struct stat inB {};
    ASSERT_EQ(::stat(sys.c_str(), &inA), 0);
    ASSERT_EQ(::stat((env("PEER_STORAGE_DIR") + "/" + name + "-sys.qcow2").c_str(), &inB), 0);
    EXPECT_NE(inA.st_ino, inB.st_ino);

    // A namespace on B's guest bridge reaches the guest (B's switch,
    // forwarding as a plain learning switch for this check).
    {
        ASSERT_TRUE(Tool(InB({"env", "OVS_RUNDIR=" + env("PEER_OVS_RUNDIR"), "ovs-ofctl", "-O", "OpenFlow13",
                              "add-flow", "Ovs-Br", "priority=1,actions=NORMAL"}))
                        .ok);
        test::NamespaceOnB ns(*bed_, "Ovs-Br", "10.233.77.20", "233");
        ASSERT_TRUE(ns.ok());
        bool answered = false;
        for (int i = 0; i < 10 && !answered; ++i) answered = Tool(ns.In({"ping", "-c", "1", "-W", "2", "10.233.77.10"})).ok;
        EXPECT_TRUE(answered) << "no ping from B's namespace to the guest";
    }

    // B -> A, through A's sshd with B's known-hosts file, driven from B's
    // daemon (reached through its socket file).
    ASSERT_TRUE(Tool({"rm", "-f", sys, data}).ok);
    ASSERT_TRUE(Precreate({}, sys, sysSize));
    ASSERT_TRUE(Precreate({}, data, "16M"));
    {
        libvirt::Hypervisor b(libvirt::LibvirtOptions{env("PEER_LIBVIRT_SOCKET_URI"), env("PEER_KNOWN_HOSTS_B")});
        auto local = b.GetLibvirtConn();
        ASSERT_TRUE(local) << local.error().text();
        auto back = b.GetConnWithPass(env("PEER_A_ADDR"), "root", env("PEER_PASSWORD"));
        ASSERT_TRUE(back) << back.error().text() << SshLogs();
        auto st = Migrate(local->get(), back->get(), name, env("PEER_A_ADDR"));
        ASSERT_TRUE(st) << st.error().text();
    }
    EXPECT_FALSE(Tool(Cat(virshB, {"dominfo", name})).ok);
    EXPECT_EQ(Tool(Cat(virshA, {"domstate", name})).out, "running\n\n");
    EXPECT_NE(Tool(Cat(virshA, {"dominfo", name})).out.find("Persistent:     yes"), std::string::npos);
    ASSERT_TRUE(onA.WaitPing(30)) << "the guest agent does not answer on A after the way back";
    EXPECT_EQ(onA.Sh("cat /run/marker"), "ram-marker-1\n");
    EXPECT_EQ(onA.Sh("echo 3 > /proc/sys/vm/drop_caches; dd if=/dev/vdb bs=13 count=1 2>/dev/null"), "disk-marker-1");
}

}  // namespace
}  // namespace vantrel
