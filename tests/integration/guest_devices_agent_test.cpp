// Guest devices and settings through the real agent on the test bed: a
// running TCG guest booted from the template (with a guest agent to look
// inside it) and a shut-off guest, libvirtd, the one-node Ceph cluster and
// websockify. What the agent changed is read back independently: virsh
// (live and --config), qemu-img, rbd, and the guest's own /sys.
//
// Guests are named kvm9xxxxx; they, their files, the RBD images and the
// private libvirt secret made here are removed at the end.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "core/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The text is the only result: when the process could not be run or timed out, the error's text
// comes back in place of output. Callers therefore compare or search the text, and those who need
// success or failure use ok().
std::string run(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
    auto r = RunProcess(argv, limit);
    return r ? r->combined() : r.error().text();
}
// False both when the command could not be run to its end and when it ended badly. The output is
// dropped, so a caller that wants to show why has to run the command again through run().
bool ok(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv, 120s);
    return r && r->ok();
}
// Puts the connection in front of the arguments, so callers write just the subcommand. The reply
// keeps virsh's closing blank line, which is why states are compared with "running\n\n".
std::string virsh(std::vector<std::string> args) {
    args.insert(args.begin(), {"virsh", "-c", "qemu:///system"});
    return run(args);
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. A file that
// cannot be examined gives 0, which no check here expects, so a missing file fails a comparison
// with 0600.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The guest agent's answer to a command (through virsh), or null.
json agentCommand(const std::string& guest, const json& cmd) {
    auto r = RunProcess({"virsh", "-c", "qemu:///system", "qemu-agent-command", guest, cmd.dump()}, 30s);
    // Becomes a JSON null. It happens while the guest agent is not up yet, so callers test
    // is_object() before they index the answer.
    if (!r || !r->ok()) return nullptr;
    // Parsing without exceptions: bad text gives a discarded value, which is not an object either
    // and so falls under the same caller check.
    return json::parse(r->out(), nullptr, false);
}

// Runs a shell command inside the guest; its standard output, or nullopt.
std::optional<std::string> guestShell(const std::string& guest, const std::string& command) {
    // guest-exec starts the command and answers at once with a pid; the output has to be fetched
    // by polling guest-exec-status. That is why capture-output is set here and the loop follows.
    auto exec = agentCommand(guest, {{"execute", "guest-exec"},
                                     {"arguments",
                                      {{"path", "/bin/sh"}, {"arg", {"-c", command}}, {"capture-output", true}}}});
    if (!exec.is_object()) return std::nullopt;
    const int pid = exec["return"]["pid"];
    // A hundred polls with 100 ms between them give the command at least ten seconds, plus the
    // time the virsh calls take.
    for (int i = 0; i < 100; ++i) {
        auto st = agentCommand(guest, {{"execute", "guest-exec-status"}, {"arguments", {{"pid", pid}}}});
        // The command's exit code is not looked at: a command that failed still yields whatever it
        // wrote to standard output.
        if (st.is_object() && st["return"]["exited"] == true) {
            // The field is absent when the command printed nothing. An empty string keeps that
            // apart from nullopt, which means that no answer was obtained.
            if (!st["return"].contains("out-data")) return std::string();
            ProcessOptions p;
            p.argv = {"base64", "-d"};
            // The guest agent sends captured output in base64, so it is piped through the base64
            // tool on the host.
            p.stdinData = st["return"]["out-data"].get<std::string>();
            auto r = RunProcess(p);
            return r && r->ok() ? std::optional<std::string>(r->out()) : std::nullopt;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// Waits until `pred` holds (the guest and QEMU apply changes in their own
// time); false when it never did.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
    // The steady clock keeps the limit right when the wall clock is set during the wait. The limit
    // is checked between calls, so a slow predicate can run past it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(250ms);
    }
    // One last try after the deadline: a predicate that became true during the final sleep still
    // counts, and it runs at least once even with a zero limit.
    return pred();
}

// Drawn from 900000 to 999999, which gives the kvm9xxxxx names that mark the guests as belonging
// to the tests. The generator is seeded once per process.
int guestNumber() {
    static std::mt19937 g(std::random_device{}());
    return std::uniform_int_distribution<int>(900000, 999999)(g);
}

// The two guests and the test bed are made once and shared by the tests, because booting under
// emulation is slow; the agent is started anew by each test. A test therefore has to detach the
// disks it attached and leave the running guest running, or the tests after it find other device
// names.
class GuestDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bed_ = new test::Testbed("libvirt,ovs,guest-image,ceph");
        // Leaves the guest names empty, which TearDownTestSuite relies on. SetUp then reports the
        // failure for each test.
        if (!bed_->ok()) return;
        const int n = guestNumber();
        running_ = "kvm" + std::to_string(n);
        stopped_ = "kvm" + std::to_string(n + 1);
        root_ = bed_->env("GUEST_ROOT");
        for (const auto& g : {running_, stopped_}) fs::create_directories(root_ + "/" + g);
        ::chmod((root_ + "/" + running_).c_str(), 0755);
        ::chmod((root_ + "/" + stopped_).c_str(), 0755);
        const std::string sys = dir(running_) + "/sys.qcow2";
        // An overlay on the template: the guest's writes go into sys.qcow2 and the template stays
        // unchanged. It also makes the template a file in use by this guest, which the disk test
        // counts on.
        ok({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", bed_->env("BASE_IMAGE"), sys});
        // An empty disk with nothing to boot; this guest is defined and left shut off.
        ok({"qemu-img", "create", "-q", "-f", "qcow2", dir(stopped_) + "/sys.qcow2", "1G"});
        define(running_, sys, true);
        define(stopped_, dir(stopped_) + "/sys.qcow2", false);
        ok({"virsh", "-c", "qemu:///system", "start", running_});
        // Waits for the boot to finish, since guestShell and hot-plug checks need a live system
        // inside the guest.
        waitAgent(running_);
    }
    static void TearDownTestSuite() {
        for (const auto& g : {running_, stopped_}) {
            // An empty name means that set-up stopped early. root_ is empty then too, so the path
            // removed below would be "/".
            if (g.empty()) continue;
            // Destroy comes before undefine, because undefining a running guest merely makes it
            // transient and leaves it running. For the shut-off guest destroy fails, and that text
            // is ignored.
            virsh({"destroy", g});
            virsh({"undefine", g});
            std::error_code ec;
            // The error_code form does not throw on a file system error, so the second guest and
            // the bed are still cleaned up.
            fs::remove_all(root_ + "/" + g, ec);
        }
        // Goes last: the virsh calls above need the bed's libvirtd.
        delete bed_;
        bed_ = nullptr;
    }

    static std::string dir(const std::string& guest) { return root_ + "/" + guest; }

    static void define(const std::string& name, const std::string& sys, bool withAgent) {
        test::TempDir tmp;
        // The system disk takes vda, so the first disk a test hot-plugs shows up as vdb and the
        // next as vdc. The VNC password is there for the boot order test, which checks that it
        // survives a change of the definition.
        const std::string xml =
            "<domain type='qemu'><name>" + name +
            "</name><memory unit='MiB'>256</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type><boot dev='hd'/></os>"
            "<features><acpi/><apic/></features><cpu mode='maximum'/><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
            sys + "'/><target dev='vda' bus='virtio'/></disk>" +
            (withAgent ? "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>" : "") +
            "<graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1' passwd='pw12'/>"
            "</devices></domain>";
        // define stores the persistent definition without starting the guest. The temporary
        // directory lives until this call has returned, so virsh can still read the file.
        ok({"virsh", "-c", "qemu:///system", "define", tmp.write("d.xml", xml)});
    }

    static bool waitAgent(const std::string& guest) {
        // The agent answers guest-ping with an object as soon as it runs in the guest. The limit
        // is three minutes because an emulated boot takes far longer than other waits here.
        return eventually([&] { return agentCommand(guest, {{"execute", "guest-ping"}}).is_object(); }, 180s);
    }

    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // bed that is not there.
        ASSERT_TRUE(bed_->ok()) << "test bed did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR", "CEPH_CONF"})
            ::setenv(k, bed_->env(k).c_str(), 1);
        // The tests share this guest, so one that left it shut off is noticed here, before the
        // next test fails in a less obvious way.
        ASSERT_EQ(virsh({"domstate", running_}), "running\n\n");
    }
    void TearDown() override { agent_.reset(); }

    // Starts the agent with the test bed's settings plus `extra` (TOML).
    void startAgent(const std::string& extra = "") {
        // The old agent has to go first: the new one uses the same port and the same log and
        // configuration paths.
        agent_.reset();
        const std::string config = bed_->dir() + "/devices.toml";
        // The stream is a temporary, closed and flushed at the end of the statement, so the file
        // is complete before the agent reads it. The extra text follows the bed's settings, which
        // lets it open TOML tables of its own.
        std::ofstream(config) << test::TempDir::read(bed_->env("VANTREL_CONFIG")) << "\n" << extra << "\n";
        agent_ = std::make_unique<test::AgentProcess>(config, bed_->dir() + "/agent.log");
        ASSERT_TRUE(agent_->WaitServing(bed_->port())) << agent_->Log();
    }

    // Sends the bed's API key with the request; a null body is sent as an empty one, as the GET
    // calls do.
    json call(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto r = test::Http(method, bed_->port(), "/api/v1" + path, {{"X-API-Key", bed_->env("API_KEY")}},
                            body.is_null() ? "" : body.dump());
        auto j = json::parse(r.body, nullptr, false);
        // A reply that is not a JSON object is wrapped with code -1. Comparisons with 200 or 400
        // then fail normally and the raw text appears in the message, where indexing a non-object
        // would throw.
        return j.is_object() ? j : json{{"code", -1}, {"data", r.body}};
    }
    json post(const std::string& path, const json& body) { return call("POST", path, body); }

    // libvirt gives a guest a new id at each start, so an unchanged id proves that it was not
    // powered off in between.
    std::string domId(const std::string& guest) { return virsh({"domid", guest}); }
    // Without a flag virsh prints the live definition of a running guest; for a shut-off guest it
    // would be the persistent one.
    std::string liveXml(const std::string& guest) { return virsh({"dumpxml", guest}); }
    std::string configXml(const std::string& guest) {
        // --inactive selects the persistent definition even while the guest runs. --security-info
        // is needed to see the VNC password, which virsh otherwise leaves out.
        return virsh({"dumpxml", "--inactive", "--security-info", guest});
    }
    // The "?" contains no device name, so a wait for a disk to appear goes on while the guest does
    // not answer.
    std::string guestBlocks() { return guestShell(running_, "ls /sys/block").value_or("?"); }

    json waitTask(const json& taskId) {
        // An id that is not a string becomes empty, so the lookup below does not throw on a reply
        // of another shape.
        const std::string id = taskId.is_string() ? taskId.get<std::string>() : std::string();
        json t;
        eventually(
            [&] {
                auto r = call("GET", "/TaskStatus/" + id);
                // Replies without a task object are passed over, so t keeps the last state seen.
                if (r.contains("data") && r["data"].is_object() && r["data"].contains("task")) t = r["data"]["task"];
                // These two states end the wait. A caller has to look at which one it was, because
                // the wait's own result is not returned.
                return t.value("status", "") == "SUCCESS" || t.value("status", "") == "FAILED";
            },
            300s);
        return t;
    }

    // Static because googletest builds a new fixture object for each test, while the bed and
    // guests have to outlive them.
    static test::Testbed* bed_;
    static std::string running_, stopped_, root_;
    // Owned per test and ended in TearDown, or earlier when startAgent replaces it.
    std::unique_ptr<test::AgentProcess> agent_;
};

test::Testbed* GuestDevices::bed_ = nullptr;
std::string GuestDevices::running_, GuestDevices::stopped_, GuestDevices::root_;

// ---- Console tokens --------------------------------------------------------------

// A free TCP port on 127.0.0.1 (bound and released).
int freePort() {
    // The port is left at zero below, which lets the kernel choose a free one; getsockname then
    // reads back which it was.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The address holds the port in network byte order, the configuration text needs the host's.
    return ntohs(a.sin_port);
}

// What a python3-websockets client that trusts only `ca` reads first from
// `url` (12 bytes), or "ERR ..." when the connection fails.
std::string wssRead(const std::string& url, const std::string& ca) {
    // The default context checks both the certificate chain and the host name or address against
    // the certificate. Reading loops because a message may carry fewer than 12 bytes, the length
    // of a VNC version greeting. latin-1 maps every byte to a character, so decoding cannot fail.
    // Errors go to standard output as well, which lets callers test for a leading "ERR".
    static const char* kClient = R"(
import asyncio, ssl, sys, websockets
async def main(url, ca):
    ctx = ssl.create_default_context(cafile=ca)
    try:
        async with websockets.connect(url, ssl=ctx, subprotocols=["binary"], open_timeout=10) as ws:
            data = b""
            while len(data) < 12:
                msg = await asyncio.wait_for(ws.recv(), 10)
                data += msg if isinstance(msg, bytes) else msg.encode()
            sys.stdout.write(data[:12].decode("latin-1"))
    except Exception as e:
        sys.stdout.write("ERR %s %s" % (type(e).__name__, e))
asyncio.run(main(sys.argv[1], sys.argv[2]))
)";
    // The URL and the certificate path are passed as arguments, so they need no quoting inside the
    // script.
    return run({"/usr/bin/python3", "-c", kClient, url, ca}, 60s);
}

// The agent's child processes ("pid args" lines).
std::string childrenOf(pid_t pid) { return run({"ps", "-o", "pid=,args=", "--ppid", std::to_string(pid)}); }

// ---- Resource settings ----------------------------------------------------

TEST_F(GuestDevices, CpuCapLiveAndPersistent) {
    startAgent();
    auto sched = [&](const std::string& guest, const char* which) { return virsh({"schedinfo", which, guest}); };
    // Picks the number after "key :" out of virsh's table. A missing key gives "?", which equals
    // no expected value and so fails the check that asked for it.
    auto value = [](const std::string& text, const std::string& key) {
        std::smatch m;
        std::regex re(key + R"(\s*:\s*(-?\d+))");
        return std::regex_search(text, m, re) ? m[1].str() : std::string("?");
    };
    // A limit of 50 percent is 50 x 1000 = 50000 microseconds of each 100000 microsecond period,
    // per vCPU. The whole guest gets that times the cores sent, 50000 x 4 = 200000, although this
    // guest has one vCPU.
    auto r = post("/vm/SetCpuRate", {{"Name", running_}, {"limit_per", 50}, {"cpu_cores", 4}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    for (const char* which : {"--live", "--config"}) {
        const std::string s = sched(running_, which);
        EXPECT_EQ(value(s, "vcpu_quota"), "50000") << which << s;
        EXPECT_EQ(value(s, "global_quota"), "200000") << which << s;
        EXPECT_EQ(value(s, "vcpu_period"), "100000") << which << s;
        EXPECT_EQ(value(s, "global_period"), "100000") << which << s;
        // The emulator threads get the per-vCPU quota, not the one multiplied by the cores.
        EXPECT_EQ(value(s, "emulator_quota"), "50000") << which << s;
    }
    // Zero lifts the limit instead of setting a quota of zero; libvirt shows an unlimited quota as
    // -1.
    r = post("/vm/SetCpuRate", {{"Name", running_}, {"limit_per", 0}, {"cpu_cores", 4}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    for (const char* which : {"--live", "--config"})
        EXPECT_EQ(value(sched(running_, which), "vcpu_quota"), "-1") << which;
    EXPECT_NE(agent_->Log().find("已成功解除虚拟机 [" + running_ + "] 的 CPU 速率限制"), std::string::npos);

    // A quota that would overflow, and a zero core count: refused, nothing written.
    for (json bad : {json{{"Name", running_}, {"limit_per", 18446744073709551615ULL}, {"cpu_cores", 1}},
                     json{{"Name", running_}, {"limit_per", 17592186044ULL}, {"cpu_cores", 2}},
                     json{{"Name", running_}, {"limit_per", 50}, {"cpu_cores", 0}}}) {
        // 18446744073709551615 is 2^64 - 1, so times 1000 it no longer fits in 64 bits.
        // 17592186044 gives 17592186044000 per vCPU, but twice that for two cores, 35184372088000,
        // is more than libvirt takes as a quota: the core count has to be part of the check.
        r = post("/vm/SetCpuRate", bad);
        EXPECT_EQ(r["code"], 400) << bad.dump();
    }
    // Still the -1 left by the lifted limit, so none of the refused requests reached the
    // definition.
    EXPECT_EQ(value(sched(running_, "--config"), "vcpu_quota"), "-1");

    // A shut-off guest: the definition only.
    r = post("/vm/SetCpuRate", {{"Name", stopped_}, {"limit_per", 30}, {"cpu_cores", 1}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    // 30 percent is 30 x 1000 = 30000.
    EXPECT_EQ(value(sched(stopped_, "--config"), "vcpu_quota"), "30000");
}

TEST_F(GuestDevices, BootOrderKeepsThePasswordAndIsoMediaGoIntoTheDefinition) {
    startAgent();
    auto r = post("/vm/UpdateBootOrder", {{"vm_name", running_}, {"boot_order", "network"}});
    // The whole reply is compared, so the shape of an error answer is checked here along with its
    // text.
    EXPECT_EQ(r, (json{{"code", 400}, {"msg", "error"}, {"data", "boot_order参数非法只能为预设选项"}}));
    r = post("/vm/UpdateBootOrder", {{"vm_name", running_}, {"boot_order", "cdrom_hd"}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    std::string conf = configXml(running_);
    // The order of the boot elements is the boot order. The guest was defined with hd alone, so
    // the cdrom line and its place before hd come from this request; the line break and indent are
    // libvirt's own formatting.
    EXPECT_NE(conf.find("<boot dev='cdrom'/>\n    <boot dev='hd'/>"), std::string::npos) << conf;
    // virsh and libvirt leave the password out of a definition unless asked for it. Reading,
    // editing and redefining without asking would silently remove it.
    EXPECT_NE(conf.find("passwd='pw12'"), std::string::npos) << "the console password is kept";
    ASSERT_EQ(post("/vm/UpdateBootOrder", {{"vm_name", running_}, {"boot_order", "hd_only"}})["code"], 200);
    conf = configXml(running_);
    EXPECT_EQ(conf.find("<boot dev='cdrom'/>"), std::string::npos);
    EXPECT_NE(conf.find("passwd='pw12'"), std::string::npos);

    // ISO media: an existing regular file inside the storage roots, into the
    // persistent definition only.
    const std::string iso = bed_->env("STORAGE_ROOT") + "/media.iso";
    // 2048 bytes of the letter i: the request below succeeds with it, so the checks are about the
    // path and the file, not about its content being a real ISO image.
    std::ofstream(iso) << std::string(2048, 'i');
    ::chmod(iso.c_str(), 0644);
    // One fault per row: a drive that is not offered, a missing file, a relative path, and a file
    // that exists but lies outside the storage roots. An empty error means that just the code is
    // compared.
    struct Case {
        json body;
        std::string error;
    } refusals[] = {
        {{{"vm_name", running_}, {"is_mount", true}, {"iso_path", iso}, {"target_dev", "hdd"}},
         "target_dev参数不合法只能为hdb或hdc"},
        {{{"vm_name", running_}, {"is_mount", true}, {"iso_path", iso + ".missing"}, {"target_dev", "hdb"}}, ""},
        {{{"vm_name", running_}, {"is_mount", true}, {"iso_path", "media.iso"}, {"target_dev", "hdb"}}, ""},
        {{{"vm_name", running_}, {"is_mount", true}, {"iso_path", "/etc/hostname"}, {"target_dev", "hdb"}}, ""},
    };
    for (const auto& c : refusals) {
        r = post("/vm/ChangeIsoDev", c.body);
        EXPECT_EQ(r["code"], 400) << c.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(r["data"], c.error);
        }
    }
    // Looked at once after the whole loop, which is enough because a single accepted row would
    // have left the name in the definition.
    EXPECT_EQ(configXml(running_).find("media.iso"), std::string::npos);
    r = post("/vm/ChangeIsoDev", {{"vm_name", running_}, {"is_mount", true}, {"iso_path", iso}, {"target_dev", "hdb"}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    EXPECT_NE(configXml(running_).find(iso), std::string::npos);
    EXPECT_EQ(liveXml(running_).find(iso), std::string::npos) << "the running guest keeps its drives";
    // Unmounting names the drive alone; no iso_path is sent.
    r = post("/vm/ChangeIsoDev", {{"vm_name", running_}, {"is_mount", false}, {"target_dev", "hdb"}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    EXPECT_EQ(configXml(running_).find(iso), std::string::npos);
}

// ---- Disk hot-plug and limits ------------------------------------------------

TEST_F(GuestDevices, LocalDisksComeAndGoAndOthersDisksAreRefused) {
    startAgent();
    // The names are chosen so that "data1" is the start of both: matching by part of a name could
    // pick the wrong disk. With the extension, neither path is contained in the other, so the
    // searches below stay exact.
    const std::string d1 = dir(running_) + "/data1.qcow2", d10 = dir(running_) + "/data10.qcow2";
    const std::string theirs = dir(stopped_) + "/sys.qcow2";
    for (const auto& f : {d1, d10}) ASSERT_TRUE(ok({"qemu-img", "create", "-q", "-f", "qcow2", f, "1G"}));

    auto r = post("/vm/AddLocalDisk", {{"kvm_name", running_}, {"disk_path", d1}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    r = post("/vm/AddLocalDisk", {{"kvm_name", running_}, {"disk_path", d10}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    // vda is the system disk, so data1 becomes vdb and data10 vdc. The guest notices a hot-plugged
    // disk a little after the reply, hence the wait.
    EXPECT_TRUE(eventually([&] {
        const auto b = guestBlocks();
        return b.find("vdb") != std::string::npos && b.find("vdc") != std::string::npos;
    })) << guestBlocks();
    for (const auto& xml : {liveXml(running_), configXml(running_)}) {
        EXPECT_NE(xml.find(d1), std::string::npos);
        EXPECT_NE(xml.find(d10), std::string::npos);
    }

    // Files a defined guest uses (this one's own, another's disk, the
    // template under this one's system disk) and paths outside the roots:
    // refused before libvirt is asked, nothing changed.
    const std::string before = configXml(running_);
    // In order: a disk already attached, another guest's disk, the backing file of this guest's
    // system disk, an existing file outside the roots, and a directory inside them.
    for (const auto& path : {d1, theirs, bed_->env("BASE_IMAGE"), std::string("/etc/passwd"), dir(running_)}) {
        r = post("/vm/AddLocalDisk", {{"kvm_name", running_}, {"disk_path", path}});
        EXPECT_EQ(r["code"], 400) << path;
    }
    EXPECT_NE(post("/vm/AddLocalDisk", {{"kvm_name", running_}, {"disk_path", theirs}})["data"].get<std::string>().find(
                  stopped_),
              std::string::npos)
        << "the refusal names the guest that uses the file";
    EXPECT_EQ(configXml(running_), before);

    // A part of a name selects nothing; the seed-like CD-ROM or a directory neither.
    for (const char* name : {"data1", "data", "sys"}) {
        r = post("/vm/DetachLocalDisk", {{"kvm_name", running_}, {"disk_name", name}});
        EXPECT_EQ(r["data"], std::string("在虚拟机中未找到名为 ") + name + " 的挂载磁盘") << r.dump();
    }
    EXPECT_EQ(configXml(running_), before);

    // Limits on data10 read back live and persistent; refused limits change nothing.
    json limit = {{"disk_path", "data10.qcow2"}, {"read_rate", 100},     {"read_rate_burst", 200},
                  {"write_rate", 50},            {"write_rate_burst", 60}, {"read_iorate", 1000},
                  {"read_iorate_burst", 2000},   {"write_iorate", 500},  {"write_iorate_burst", 600}};
    // The disk is selected by its whole file name. Rates are in MiB per second, so read_rate 100
    // is 100 x 1048576 = 104857600 bytes; the I/O rates are passed on as they are.
    r = post("/vm/SetDiskRate", {{"Name", running_}, {"disks_limit", limit}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    for (const char* which : {"--live", "--config"}) {
        // data10 was attached second and is therefore vdc.
        const std::string t = virsh({"blkdeviotune", running_, "vdc", which});
        EXPECT_NE(t.find("read_bytes_sec : 104857600"), std::string::npos) << which << t;
        EXPECT_NE(t.find("write_iops_sec_max: 600"), std::string::npos) << which << t;
    }
    // 17592186044417 is 2^44 + 1; in bytes that is 2^64 + 1048576, which would wrap to a harmless
    // looking 1 MiB. The last two rows name a part of a file name and a disk that is not attached.
    for (json bad : {json{{"read_rate", 0}}, json{{"read_rate", 18446744073709551615ULL}},
                     json{{"write_rate_burst", 17592186044417ULL}}, json{{"disk_path", "data1"}},
                     json{{"disk_path", "nope.qcow2"}}}) {
        json l = limit;
        // Replaces one field of the accepted limits, so that field alone can be the reason for the
        // refusal.
        l.update(bad);
        r = post("/vm/SetDiskRate", {{"Name", running_}, {"disks_limit", l}});
        EXPECT_EQ(r["code"], 400) << bad.dump();
    }
    EXPECT_NE(virsh({"blkdeviotune", running_, "vdc", "--config"}).find("read_bytes_sec : 104857600"),
              std::string::npos);

    // Detach by whole file name: only that disk goes, from the guest and both definitions.
    r = post("/vm/DetachLocalDisk", {{"kvm_name", running_}, {"disk_name", "data1.qcow2"}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    // Checked without a wait: libvirt drops a disk from the live definition when the guest has
    // released it, so the agent has to wait for that before it replies.
    EXPECT_EQ(liveXml(running_).find(d1), std::string::npos) << "gone from the guest when the reply came";
    EXPECT_EQ(configXml(running_).find(d1), std::string::npos);
    EXPECT_NE(liveXml(running_).find(d10), std::string::npos);
    // The guest's own view is allowed some time.
    EXPECT_TRUE(eventually([&] { return guestBlocks().find("vdb") == std::string::npos; })) << guestBlocks();
    // This time by the full path, the other accepted form of disk_name. It also leaves vda as the
    // only disk for the tests that follow.
    r = post("/vm/DetachLocalDisk", {{"kvm_name", running_}, {"disk_name", d10}});
    ASSERT_EQ(r["code"], 200) << r.dump();

    // A shut-off guest: the definition only.
    const std::string extra = dir(stopped_) + "/extra.qcow2";
    ASSERT_TRUE(ok({"qemu-img", "create", "-q", "-f", "qcow2", extra, "1G"}));
    r = post("/vm/AddLocalDisk", {{"kvm_name", stopped_}, {"disk_path", extra}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    EXPECT_NE(configXml(stopped_).find(extra), std::string::npos);
    // Attaching must not have started the guest.
    EXPECT_EQ(virsh({"domstate", stopped_}), "shut off\n\n");
    ASSERT_EQ(post("/vm/DetachLocalDisk", {{"kvm_name", stopped_}, {"disk_name", "extra.qcow2"}})["code"], 200);
    EXPECT_EQ(configXml(stopped_).find(extra), std::string::npos);
}

// The Ceph monitor's v1 address from "[v2:127.0.0.1:P2,v1:127.0.0.1:P1]".
std::string monitorV1(const std::string& addrs) {
    std::smatch m;
    // Digits and dots only, so it finds an IPv4 address with its port. The v2 entry is skipped
    // because the match has to begin with "v1:".
    std::regex re(R"(v1:([0-9.]+:\d+))");
    // Empty when there is no v1 entry; the first test checks for that before it uses the address.
    return std::regex_search(addrs, m, re) ? m[1].str() : "";
}

// An RBD image the test made, and an ephemeral, private libvirt secret
// holding the test cluster's admin key; both removed at the end.
struct CephAccess {
    explicit CephAccess(std::string img) : image(std::move(img)) {}
    // Runs also when a failed ASSERT leaves the test early. rbd refuses to remove an image that is
    // still open, so a test has to detach the disk before this object goes out of scope.
    ~CephAccess() {
        run({"rbd", "rm", image});
        if (!secret.empty()) run({"virsh", "-c", "qemu:///system", "secret-undefine", secret});
    }
    bool defineSecret() {
        // A UUID is 36 characters long; the cut drops the line break.
        const std::string uuid = run({"cat", "/proc/sys/kernel/random/uuid"}).substr(0, 36);
        // The UUID is part of the usage name as well, because libvirt does not accept two secrets
        // with the same usage.
        if (!ok({"virsh", "-c", "qemu:///system", "secret-define",
                 tmp.write("s.xml", "<secret ephemeral='yes' private='yes'><uuid>" + uuid +
                                        "</uuid><usage type='ceph'><name>vantrel test " + uuid +
                                        "</name></usage></secret>")}))
            return false;
        // Recorded as soon as the secret exists and before its value is set, so the destructor
        // removes it even when the next step fails.
        secret = uuid;
        // virsh expects the value in base64, and a Ceph key already has that form. It just must
        // not end in a line break, which the next line strips.
        std::string key = run({"ceph", "auth", "get-key", "client.admin"});
        while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
        return ok({"virsh", "-c", "qemu:///system", "secret-set-value", uuid, key});
    }
    // secret stays empty until the secret is defined, and the destructor undefines nothing in that
    // case.
    std::string image, secret;
    test::TempDir tmp;
};

TEST_F(GuestDevices, CephDiskComesAndGoesWithAPrivateSecret) {
    startAgent();
    // The guest's random number is part of the image name, which keeps it apart from images of
    // other runs.
    const std::string image = "rbd/" + running_ + "-data";
    ASSERT_TRUE(ok({"rbd", "create", "--size", "1024", image})) << run({"rbd", "create", "--size", "1024", image});
    // Made after the image, so the destructor has something to remove.
    CephAccess cleanup(image);
    ASSERT_TRUE(cleanup.defineSecret());
    const std::string& uuid = cleanup.secret;
    const std::string mon = monitorV1(bed_->env("CEPH_MON_ADDR"));
    ASSERT_FALSE(mon.empty()) << bed_->env("CEPH_MON_ADDR");

    auto r = post("/vm/AddCephDisk",
                  {{"vm_name", running_}, {"disk_name", image}, {"ceph_monitors", {mon}}, {"secret_uuid", uuid}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    // No other data disk is attached at this point, so the image appears as vdb.
    EXPECT_TRUE(eventually([&] { return guestBlocks().find("vdb") != std::string::npos; })) << guestBlocks();
    EXPECT_NE(liveXml(running_).find(image), std::string::npos);
    EXPECT_NE(configXml(running_).find(image), std::string::npos);
    // In use now: a second attach (here or to another guest) is refused.
    r = post("/vm/AddCephDisk",
             {{"vm_name", stopped_}, {"disk_name", image}, {"ceph_monitors", {mon}}, {"secret_uuid", uuid}});
    EXPECT_EQ(r["code"], 400) << r.dump();
    EXPECT_EQ(configXml(stopped_).find(image), std::string::npos);

    // A partial name detaches nothing.
    for (const std::string& partial : {running_ + "-data", "rbd/" + running_}) {
        // The first partial leaves out the pool, the second the end of the image name; the message
        // has to repeat the name as it was sent.
        r = post("/vm/DetachCephDisk", {{"vm_name", running_}, {"disk_name", partial}});
        EXPECT_EQ(r["data"], "虚拟机中未找到路径为 [" + partial + "] 的磁盘") << r.dump();
    }
    r = post("/vm/DetachCephDisk", {{"vm_name", running_}, {"disk_name", image}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    // As with local disks, the disk has to be gone from the live definition when the reply comes.
    EXPECT_EQ(liveXml(running_).find(image), std::string::npos);
    EXPECT_EQ(configXml(running_).find(image), std::string::npos);
    EXPECT_TRUE(eventually([&] { return guestBlocks().find("vdb") == std::string::npos; })) << guestBlocks();
}

// ---- Disk resize ---------------------------------------------------------------

TEST_F(GuestDevices, DisksGrowNeverShrink) {
    startAgent();
    // A running guest's local disk: the guest sees the new size at once.
    const std::string live = dir(running_) + "/grow.qcow2";
    ASSERT_TRUE(ok({"qemu-img", "create", "-q", "-f", "qcow2", live, "1G"}));
    ASSERT_EQ(post("/vm/AddLocalDisk", {{"kvm_name", running_}, {"disk_path", live}})["code"], 200) << agent_->Log();
    // size is JSON rather than an integer type, so that -1 and values above the signed 64-bit
    // range reach the agent unchanged.
    auto resize = [&](const std::string& guest, const std::string& kind, const std::string& path, json size) {
        return post("/vm/ResizeDisk", {{"vm_name", guest},
                                       {"disk_infos", {{"StorageKind", kind}, {"Path", path}, {"SizeGB", size}}}});
    };
    // Shrinks, zero and sizes whose bytes overflow are refused before any task.
    for (json size : {json(0), json(-1), json(17179869184ULL), json(18446744073709551615ULL)}) {
        // 17179869184 is 2^34, and 2^34 GiB is 2^64 bytes, which wraps to exactly zero in 64 bits.
        auto r = resize(running_, "Local", live, size);
        EXPECT_EQ(r["code"], 400) << size.dump() << r.dump();
    }
    ASSERT_EQ(resize(running_, "Local", "grow", 2)["code"], 400) << "a part of a name selects nothing";
    auto r = resize(running_, "Local", "grow.qcow2", 2);
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    // Code 200 means no more than that the task was accepted; the outcome is in the task's status.
    json t = waitTask(r["data"]["taskid"]);
    ASSERT_EQ(t["status"], "SUCCESS") << t.dump() << agent_->Log();
    // The kernel counts /sys/block sizes in 512-byte sectors: 2 GiB / 512 = 4194304.
    EXPECT_TRUE(eventually([&] {
        return guestShell(running_, "cat /sys/block/vdb/size").value_or("") == std::to_string(4194304) + "\n";
    })) << guestShell(running_, "cat /sys/block/vdb/size").value_or("?");
    // The disk has 2 GiB by now, so 1 is a shrink although it was the size at creation.
    r = resize(running_, "Local", "grow.qcow2", 1);
    EXPECT_EQ(r["code"], 400) << "a live block resize would shrink: refused " << r.dump();
    // Detached so that vdb is free for the next test.
    ASSERT_EQ(post("/vm/DetachLocalDisk", {{"kvm_name", running_}, {"disk_name", "grow.qcow2"}})["code"], 200);

    // A shut-off guest's disk: qemu-img, and a marker near the old end survives.
    const std::string cold = dir(stopped_) + "/cold.qcow2";
    ASSERT_TRUE(ok({"qemu-img", "create", "-q", "-f", "qcow2", cold, "1G"}));
    // 1073741312 is 1 GiB - 512, the last sector of the disk before it grows.
    ASSERT_TRUE(ok({"qemu-io", "-f", "qcow2", "-c", "write -P 0xab 1073741312 512", cold}));
    ASSERT_EQ(post("/vm/AddLocalDisk", {{"kvm_name", stopped_}, {"disk_path", cold}})["code"], 200);
    r = resize(stopped_, "Local", cold, 3);
    ASSERT_EQ(r["code"], 200) << r.dump();
    t = waitTask(r["data"]["taskid"]);
    ASSERT_EQ(t["status"], "SUCCESS") << t.dump() << agent_->Log();
    // -U reads the image without taking its lock, so it works even while another process has it
    // open.
    auto info = json::parse(run({"qemu-img", "info", "-U", "--output=json", cold}), nullptr, false);
    EXPECT_EQ(info.value("virtual-size", 0LL), 3LL << 30);
    // read -P compares the sector with the pattern, so this fails if growing had damaged the old
    // end of the disk.
    EXPECT_TRUE(ok({"qemu-io", "-f", "qcow2", "-c", "read -P 0xab 1073741312 512", cold}));
    // The disk is at 3 GiB now, so 2 would shrink it.
    EXPECT_EQ(resize(stopped_, "Local", cold, 2)["code"], 400);
    // The Ceph kind does not select a local file.
    EXPECT_EQ(resize(stopped_, "Ceph", cold, 4)["code"], 400);
    ASSERT_EQ(post("/vm/DetachLocalDisk", {{"kvm_name", stopped_}, {"disk_name", cold}})["code"], 200);
}

TEST_F(GuestDevices, CephDiskGrowsInTheClusterThenInTheGuest) {
    startAgent();
    const std::string image = "rbd/" + running_ + "-grow";
    ASSERT_TRUE(ok({"rbd", "create", "--size", "1024", image}));
    CephAccess cleanup(image);
    ASSERT_TRUE(cleanup.defineSecret());
    const std::string& uuid = cleanup.secret;
    const std::string mon = monitorV1(bed_->env("CEPH_MON_ADDR"));
    auto r = post("/vm/AddCephDisk",
                  {{"vm_name", running_}, {"disk_name", image}, {"ceph_monitors", {mon}}, {"secret_uuid", uuid}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    ASSERT_TRUE(eventually([&] { return guestBlocks().find("vdb") != std::string::npos; }));

    r = post("/vm/ResizeDisk",
             {{"vm_name", running_}, {"disk_infos", {{"StorageKind", "Ceph"}, {"Path", image}, {"SizeGB", 2}}}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    json t = waitTask(r["data"]["taskid"]);
    ASSERT_EQ(t["status"], "SUCCESS") << t.dump() << agent_->Log();
    // The size is asked of the cluster first, independently of what libvirt and the guest report.
    auto info = json::parse(run({"rbd", "info", "--format", "json", image}), nullptr, false);
    EXPECT_EQ(info.value("size", 0LL), 2LL << 30);
    // Growing the image does not by itself tell the running guest; the new size, again 4194304
    // sectors, shows that the live disk was resized too.
    EXPECT_TRUE(eventually([&] {
        return guestShell(running_, "cat /sys/block/vdb/size").value_or("") == std::to_string(4194304) + "\n";
    }));
    r = post("/vm/ResizeDisk",
             {{"vm_name", running_}, {"disk_infos", {{"StorageKind", "Ceph"}, {"Path", image}, {"SizeGB", 1}}}});
    EXPECT_EQ(r["code"], 400) << r.dump();
    // Needed before the scope ends: cleanup removes the image, and that fails while the guest has
    // it open.
    ASSERT_EQ(post("/vm/DetachCephDisk", {{"vm_name", running_}, {"disk_name", image}})["code"], 200);
}

TEST_F(GuestDevices, AStalledResizeEndsAtItsDeadlineWithNoProcessLeft) {
    // qemu-img stand-in: answers "info" through the real one and stalls on
    // "resize" (recording its pid).
    const std::string pidFile = bed_->dir() + "/stalled.pid";
    const std::string standIn = bed_->dir() + "/qemu-img-stalled";
    // exec keeps the process id, so the pid written by the shell is also that of the sleep that
    // replaces it. Other subcommands go to the qemu-img found in PATH, so the size check before
    // the task gets real answers.
    std::ofstream(standIn) << "#!/bin/sh\nif [ \"$1\" = resize ]; then echo $$ > " << pidFile
                           << "; exec sleep 300; fi\nexec qemu-img \"$@\"\n";
    ::chmod(standIn.c_str(), 0755);
    // Three seconds is far below the 300 second sleep, so it is the deadline that ends the resize.
    startAgent("[disk]\nqemu_img = \"" + standIn + "\"\nresize_deadline = 3\n");
    const std::string cold = dir(stopped_) + "/stall.qcow2";
    ASSERT_TRUE(ok({"qemu-img", "create", "-q", "-f", "qcow2", cold, "1G"}));
    ASSERT_EQ(post("/vm/AddLocalDisk", {{"kvm_name", stopped_}, {"disk_path", cold}})["code"], 200);
    auto r = post("/vm/ResizeDisk",
                  {{"vm_name", stopped_}, {"disk_infos", {{"StorageKind", "Local"}, {"Path", cold}, {"SizeGB", 2}}}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    json t = waitTask(r["data"]["taskid"]);
    EXPECT_EQ(t["status"], "FAILED") << t.dump();
    // The fixed part of the message says that growing through qemu-img failed; the reason after
    // the colon is left open.
    EXPECT_TRUE(t.value("error_msg", "").starts_with("底层 qemu-img 扩容失败: ")) << t.dump();
    const std::string pid = test::TempDir::read(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually([&] {
        // ps prints nothing for a process that is gone. Z is one that has ended and not yet been
        // reaped, which counts as ended too.
        const std::string st = run({"ps", "-o", "stat=", "-p", pid.substr(0, pid.find('\n'))});
        return st.empty() || st[0] == 'Z';
    }, 20s)) << "the stalled qemu-img is killed";
    auto info = json::parse(run({"qemu-img", "info", "-U", "--output=json", cold}), nullptr, false);
    EXPECT_EQ(info.value("virtual-size", 0LL), 1LL << 30);
    ASSERT_EQ(post("/vm/DetachLocalDisk", {{"kvm_name", stopped_}, {"disk_name", cold}})["code"], 200);
}

TEST_F(GuestDevices, ConsoleTokensReachTheGuestThroughWebsockify) {
    test::TempDir tmp;
    // Self-signed, so the certificate can serve the client as its own authority. The address is in
    // subjectAltName because Python's TLS checks an IP address there and not against the common
    // name.
    const std::string crt = tmp.file("c.crt"), key = tmp.file("c.key");
    ASSERT_TRUE(ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"}));
    const int port = freePort();
    const std::string tokens = bed_->dir() + "/tokens.txt";
    // Tokens of an earlier run, in a file anyone could read.
    std::ofstream(tokens) << "stale0000000000000000000000000000: 127.0.0.1:5900\n";
    ::chmod(tokens.c_str(), 0666);
    const std::string console = "[console]\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) +
                                "\ncert = \"" + crt + "\"\nkey = \"" + key + "\"\ntoken_file = \"" + tokens +
                                "\"\nvnc_host = \"127.0.0.1\"\n";
    startAgent(console);
    // The stale entry has to be gone before the proxy can accept it.
    EXPECT_EQ(test::TempDir::read(tokens), "") << "a start empties the token file";
    // The file existed with 0666, so the agent has to tighten an existing file and not merely
    // create new ones privately.
    EXPECT_EQ(modeOf(tokens), 0600u);
    std::string kids;
    // The matching listing is kept in kids, since the proxy's pid is read from it further down.
    ASSERT_TRUE(eventually([&] { return (kids = childrenOf(agent_->Pid())).find("websockify") != std::string::npos; }))
        << kids << agent_->Log();

    auto token = [&](const std::string& guest) { return call("GET", "/vm/VncToken?vm_name=" + guest); };
    auto r = token(running_);
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    const json info = r["data"]["info"];
    const std::string t1 = info["token"];
    EXPECT_EQ(info["vm_name"], running_);
    EXPECT_EQ(info["websocket_port"], port);
    EXPECT_EQ(info["expires_in"], 1800);
    EXPECT_EQ(info["websocket_url"], "wss://127.0.0.1:" + std::to_string(port) + "/?token=" + t1);
    EXPECT_EQ(call("GET", "/vm/VncInfo?vm_name=" + running_)["code"], 200);
    EXPECT_EQ(modeOf(tokens), 0600u);
    // Wait until the proxy listens, then read the guest's VNC greeting.
    std::string greeting;
    // The greeting is sent by QEMU, so it proves the whole path: TLS, the token lookup and the
    // connection to this guest. Failures while the proxy is still starting come back as "ERR" and
    // are retried.
    ASSERT_TRUE(eventually([&] { return (greeting = wssRead(info["websocket_url"].get<std::string>(), crt)) == "RFB 003.008\n"; }, 30s))
        << greeting;
    const std::string base = "wss://127.0.0.1:" + std::to_string(port) + "/?token=";
    // It has the length and form of an ordinary hex token, so the refusal is due to the token
    // being unknown.
    EXPECT_TRUE(wssRead(base + "0123456789abcdef0123456789abcdef", crt).starts_with("ERR")) << "unknown token";

    EXPECT_EQ(call("GET", "/vm/VncToken")["data"], "必须提供 vm_name");
    // The definition asks for an automatic port, which libvirt assigns when the guest starts; a
    // shut-off guest has none to offer.
    EXPECT_EQ(token(stopped_)["data"], "未找到 VNC 配置");

    // A fourth token for the console revokes the oldest.
    std::string last;
    // Together with t1 these make at least four, which pushes t1 out while the newest still works.
    for (int i = 0; i < 3; ++i) last = token(running_)["data"]["info"]["token"].get<std::string>();
    EXPECT_TRUE(wssRead(base + t1, crt).starts_with("ERR"));
    EXPECT_EQ(wssRead(base + last, crt), "RFB 003.008\n");
    EXPECT_EQ(agent_->Log().find(t1), std::string::npos) << "no full token in the log";
    EXPECT_EQ(agent_->Log().find(last), std::string::npos);
    // The log does carry the first eight characters, enough to tell tokens apart when following a
    // session.
    EXPECT_NE(agent_->Log().find(t1.substr(0, 8) + "..."), std::string::npos);

    // The proxy ends with the agent, however the agent ends.
    std::string proxyPid;
    // The line starts with the pid; extraction skips the spaces ps pads it with.
    std::istringstream(kids) >> proxyPid;
    // SIGKILL cannot be caught, so no shutdown code of the agent runs and the proxy's end cannot
    // depend on it.
    agent_->Signal(SIGKILL);
    ASSERT_TRUE(agent_->Exited(10s));
    EXPECT_TRUE(eventually([&] {
        const std::string st = run({"ps", "-o", "stat=", "-p", proxyPid});
        return st.empty() || st[0] == 'Z';
    }, 20s)) << "websockify " << proxyPid << " outlived the agent";

    // A restart forgets every token: the file is emptied and the old ones fail.
    startAgent(console);
    EXPECT_EQ(test::TempDir::read(tokens), "");
    ASSERT_TRUE(eventually([&] { return childrenOf(agent_->Pid()).find("websockify") != std::string::npos; }));
    std::string fresh;
    // Each pass asks for a new token, because the agent or the proxy may not be ready yet; fresh
    // ends up holding the one that worked.
    ASSERT_TRUE(eventually([&] {
        auto again = token(running_);
        if (again["code"] != 200) return false;
        fresh = again["data"]["info"]["token"].get<std::string>();
        return wssRead(base + fresh, crt) == "RFB 003.008\n";
    }, 30s));
    // Tested after the fresh token worked, so the error is not simply a proxy that does not listen
    // yet.
    EXPECT_TRUE(wssRead(base + last, crt).starts_with("ERR"));

    // An expired token leaves the file at the next clean-up and fails.
    startAgent(console + "token_lifetime = 3\ncleanup_interval = 1\n");
    ASSERT_TRUE(eventually([&] { return childrenOf(agent_->Pid()).find("websockify") != std::string::npos; }));
    r = token(running_);
    ASSERT_EQ(r["code"], 200);
    const std::string shortLived = r["data"]["info"]["token"];
    EXPECT_EQ(r["data"]["info"]["expires_in"], 3);
    // With a lifetime of 3 seconds and a clean-up each second the entry should vanish within a few
    // seconds; 30 leaves room for a slow machine.
    ASSERT_TRUE(eventually([&] { return test::TempDir::read(tokens).find(shortLived) == std::string::npos; }, 30s));
    EXPECT_TRUE(wssRead(base + shortLived, crt).starts_with("ERR"));

    // No certificate: no proxy, the routes still answer.
    startAgent("[console]\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) + "\ncert = \"" +
               tmp.file("missing.crt") + "\"\nkey = \"" + key + "\"\ntoken_file = \"" + tokens + "\"\n");
    EXPECT_EQ(token(running_)["code"], 200);
    EXPECT_EQ(childrenOf(agent_->Pid()).find("websockify"), std::string::npos);
    // The log line names the missing certificate file, which is the reason there is no proxy.
    EXPECT_NE(agent_->Log().find("SSL 证书文件不存在: " + tmp.file("missing.crt")), std::string::npos);

    // No console address (the proxy itself listening all the same): no URL
    // to give, so no token is issued, on either route.
    startAgent("[console]\nlisten = \"127.0.0.1\"\nport = " + std::to_string(port) + "\ncert = \"" + crt +
               "\"\nkey = \"" + key + "\"\ntoken_file = \"" + tokens + "\"\n");
    // The proxy has to be running here, so that the refusals below come from the missing address
    // and not from a missing proxy.
    ASSERT_TRUE(eventually([&] { return childrenOf(agent_->Pid()).find("websockify") != std::string::npos; }));
    for (const std::string route : {"/vm/VncToken?vm_name=", "/vm/VncInfo?vm_name="}) {
        auto refused = call("GET", route + running_);
        EXPECT_EQ(refused["code"], 400) << route << refused.dump();
        EXPECT_EQ(refused["data"], "生成 token 失败: 未配置控制台访问地址 (console.address)") << route;
    }
    EXPECT_EQ(test::TempDir::read(tokens), "") << "no token reached the proxy";
}

// Runs last: it reboots the running guest.
TEST_F(GuestDevices, ZResizeVmConfigRefusesBeforeThePowerOff) {
    startAgent();
    const std::string id = domId(running_);
    // 18014398509481984 is 2^54 MiB, which is 2^64 KiB and would wrap to zero in libvirt's unit.
    // The other rows have too little memory, far too many cores and no core at all.
    struct Case {
        json body;
    } refusals[] = {
        {{{"vm_name", running_}, {"cpu_cores", 1}, {"memory_mb", 255}}},
        {{{"vm_name", running_}, {"cpu_cores", 1}, {"memory_mb", 18014398509481984ULL}}},
        {{{"vm_name", running_}, {"cpu_cores", 100000}, {"memory_mb", 512}}},
        {{{"vm_name", running_}, {"cpu_cores", 0}, {"memory_mb", 512}}},
    };
    for (const auto& c : refusals) {
        auto r = post("/vm/ResizeVmConfig", c.body);
        EXPECT_EQ(r["code"], 400) << c.body.dump() << r.dump();
        // Checked after each row, so a row that did restart the guest is named by its own failure.
        EXPECT_EQ(domId(running_), id) << "the guest still runs, never powered off";
    }
    // The domain is read right after the reply, so the agent must have the guest running again
    // with its new size by then.
    auto r = post("/vm/ResizeVmConfig", {{"vm_name", running_}, {"cpu_cores", 2}, {"memory_mb", 512}});
    ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    const std::string info = virsh({"dominfo", running_});
    EXPECT_NE(info.find("CPU(s):         2"), std::string::npos) << info;
    // 512 MiB x 1024 = 524288 KiB.
    EXPECT_NE(info.find("524288 KiB"), std::string::npos) << info;
    EXPECT_EQ(virsh({"domstate", running_}), "running\n\n");
    // The guest has just booted again, so its agent needs time before it can be asked.
    ASSERT_TRUE(waitAgent(running_));
    // guest-get-vcpus lists one entry per vCPU, so two entries mean that the guest's kernel sees
    // the new count as well.
    EXPECT_TRUE(eventually([&] {
        auto v = agentCommand(running_, {{"execute", "guest-get-vcpus"}});
        return v.is_object() && v["return"].size() == 2;
    }));
}

}  // namespace
}  // namespace vantrel
