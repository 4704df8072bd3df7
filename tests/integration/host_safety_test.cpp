// Hostile requests against the real agent on the test bed (libvirtd, Open
// vSwitch under the test bed's controller): one table of requests, each with
// what must still be intact afterwards.
//
// The host's own files are stand-ins the test makes outside the agent's
// storage roots (a "passwd", a "shadow", a directory named "etc"); inside
// the roots lie a template, a template whose backing file is such a host
// file, a device node and a link out. Guests are defined (shut off) on the
// real hypervisor: "etc" with its disk in the stand-in "etc" directory, kvmA
// whose disk is the backing file of kvmB's, and kvmC with flows on a real
// switch port. A forced power-off that fails cannot be staged on the real
// daemon; the unit test of guest deletion covers it with the test driver.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/temp_dir.h"
#include "core/process.h"
#include "model/flow.h"
#include "utils/db/init.h"
#include "utils/network/flow_records.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Folds failure into the text: a command that could not be run yields its error message instead of
// output. Callers get a string either way, so cleanup can ignore the result and a search in the
// text finds no match.
std::string out(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv, 60s);
    return r ? r->combined() : r.error().text();
}

// True only if the process could be run and also ended well, so a missing tool counts the same as
// a failing one.
bool run(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv, 60s);
    return r && r->ok();
}

// Looks at the path itself rather than at what a link points to, so a dangling link still counts
// as present. An error while looking gives false instead of an exception.
bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// An empty diskFile gives a guest without disks. Both arguments go into the XML unescaped, so they
// must be free of quotes and markup characters. The domain type 'qemu' is plain emulation, so
// defining the guest asks for no KVM on the machine.
std::string domainXml(const std::string& name, const std::string& diskFile) {
    std::string disks;
    if (!diskFile.empty())
        disks = "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" + diskFile +
                "'/><target dev='vda' bus='virtio'/></disk>";
    return "<domain type='qemu'><name>" + name +
           "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type></os>"
           "<devices>" +
           disks + "</devices></domain>";
}

// One test bed serves the whole suite, while guests, images, switch port and agent are made afresh
// for each test. SetUp builds from the bottom up: files, then domains, then the port, and the
// agent last, since its config and the port must exist before flows can be added through it.
class HostSafety : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bed_ = new test::Testbed("libvirt,ovs"); }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(bed_->ok()) << "test bed did not start";
        // The ovs-* tools started from this process find their daemons through these variables.
        // They must be set before the first ovs-vsctl call, or the tools would look for the
        // machine's default switch.
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed_->env(k).c_str(), 1);
        storage = bed_->env("STORAGE_ROOT");
        ASSERT_FALSE(storage.empty());
        guests = bed_->dir() + "/guests";
        fs::create_directories(guests);
        // Has to be appended before the agent is started with this config. The leading newline
        // keeps the table header on a line of its own, whatever the file ended with.
        std::ofstream(bed_->env("VANTREL_CONFIG"), std::ios::app) << "\n[vm]\nguest_dir = \"" << guests << "\"\n";

        // The host's files.
        host.write("passwd", "root:x:0:0\n");
        host.write("shadow", "root:$6$secret\n");
        fs::create_directories(host.file("etc"));
        host.write("etc/shadow", "root:$6$relative\n");
        host.write("etc/etc-data.qcow2", "the etc guest's disk\n");
        host.write("etc/passwd", "root:x:0:0\n");

        // Inside the roots.
        ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "qcow2", storage + "/tmpl.qcow2", "64M"}));
        // With -u qemu-img does not open the backing file, so it accepts a text file as one. The
        // size must then be spelled out, because it cannot be taken from the backing file.
        ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", host.file("shadow"), "-F", "raw",
                         storage + "/evil.qcow2", "64M"}));
        // Device 1,3 is the null device on Linux. Making a device node needs the privilege for it,
        // so the test has to run as root or with that capability.
        ASSERT_EQ(::mknod((storage + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        fs::create_symlink(host.file("passwd"), storage + "/link.qcow2");

        std::mt19937 rng(std::random_device{}());
        // A draw gives a multiple of ten from 900000 to 999900, and the guests use offsets 0, 1, 2
        // and 5 from it. Drawing 91234 makes kvmA kvm912340, kvmB kvm912341, kvmC kvm912342 and
        // the guest to be created kvm912345. Two different draws can therefore never share a
        // number.
        n = std::uniform_int_distribution<int>(90000, 99990)(rng) * 10;
        kvmA = "kvm" + std::to_string(n);
        kvmB = "kvm" + std::to_string(n + 1);
        kvmC = "kvm" + std::to_string(n + 2);
        fs::create_directories(guests + "/" + kvmA);
        fs::create_directories(guests + "/" + kvmB);
        ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "qcow2", guests + "/" + kvmA + "/base.qcow2", "64M"}));
        // No size is given here: qemu-img reads it from the backing file, which is why kvmA's
        // image has to be made first.
        ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "qcow2", "-b", guests + "/" + kvmA + "/base.qcow2", "-F",
                         "qcow2", guests + "/" + kvmB + "/sys.qcow2"}));
        for (const auto& [name, disk] :
             std::vector<std::pair<std::string, std::string>>{{"etc", host.file("etc/etc-data.qcow2")},
                                                              {kvmA, guests + "/" + kvmA + "/base.qcow2"},
                                                              {kvmB, guests + "/" + kvmB + "/sys.qcow2"},
                                                              {kvmC, ""}}) {
            const std::string file = dir.write(name + ".xml", domainXml(name, disk));
            ASSERT_TRUE(run({"virsh", "-c", "qemu:///system", "define", file})) << name;
            // Noted straight after each define, so if a later assertion ends SetUp, TearDown still
            // removes the domains made so far.
            defined_.push_back(name);
        }

        // kvmC's NIC on the guest switch, for its flows.
        nic = kvmC + "-2.0";
        // An internal port is created by Open vSwitch itself, so the switch has a real interface
        // although kvmC is shut off and has no NIC of its own. With n = 912340 its name is
        // kvm912342-2.0.
        ASSERT_TRUE(
            run({"ovs-vsctl", "add-port", "Ovs-Br", nic, "tag=233", "--", "set", "interface", nic, "type=internal"}));
        portAdded_ = true;

        // The agent works in the host directory, where a relative name
        // would land.
        const auto cwd = fs::current_path();
        fs::current_path(host.path());
        agent_ = std::make_unique<test::AgentProcess>(bed_->env("VANTREL_CONFIG"), bed_->dir() + "/agent.log");
        fs::current_path(cwd);
        // No request may be sent before the agent serves; its log is printed if it never does.
        ASSERT_TRUE(agent_->WaitServing(bed_->port())) << agent_->Log();
        auto r =
            call("POST", "/network/flow/add",
                 json{{"NetName", nic}, {"MacAddr", "52:54:00:00:44:01"}, {"IpAddr", {"10.244.0.5"}}, {"DPID", 2}});
        // Without these flows the rows about kvmC would have nothing to lose, so a refused flow
        // ends the test here.
        ASSERT_EQ(r["code"], 200) << r.dump() << agent_->Log();
    }

    // The flows go first, because removing them needs the agent still running; then it is stopped,
    // and only then do the domains and the port go. Failures are ignored on purpose: kvmB, for
    // one, has already been deleted when the test passes.
    void TearDown() override {
        if (agent_) call("POST", "/network/flow/del", json{{"dpid", 2}, {"kvmid", n + 2}});
        agent_.reset();
        for (const auto& name : defined_) out({"virsh", "-c", "qemu:///system", "undefine", name});
        if (portAdded_) out({"ovs-vsctl", "--if-exists", "del-port", "Ovs-Br", nic});
    }

    // A null body is sent as an empty one. A reply that is not JSON does not throw but gives a
    // discarded value, for which is_object() is false.
    json call(const std::string& method, const std::string& path, const json& body) {
        auto r = test::Http(method, bed_->port(), "/api/v1" + path, {{"X-API-Key", bed_->env("API_KEY")}},
                            body.is_null() ? "" : body.dump());
        return json::parse(r.body, nullptr, false);
    }

    // The final record of a task, or null.
    json waitTask(const std::string& id) {
        // 1200 tries with 100 ms between them wait at least two minutes, plus the time of the
        // requests. A reply without a data object just means another try.
        for (int i = 0; i < 1200; ++i) {
            auto j = call("GET", "/TaskStatus/" + id, nullptr);
            if (j.is_object() && j["data"].is_object()) {
                const json t = j["data"]["task"];
                if (t.value("status", "") == "SUCCESS" || t.value("status", "") == "FAILED") return t;
            }
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }

    // kvmC's entries on the guest switch and its records.
    std::pair<size_t, size_t> flowsOfC() {
        const auto cookie = model::CookieForKvmId(n + 2);
        // The trailing comma closes the number: a search for cookie=0x1, does not also count
        // cookie=0x12. The # in the format adds the 0x that ovs-ofctl prints.
        const std::string needle = fmt::format("cookie={:#x},", cookie ? *cookie : 0);
        const std::string dump = out({"ovs-ofctl", "-O", "OpenFlow13", "dump-flows", "Ovs-Br"});
        size_t entries = 0;
        for (size_t p = dump.find(needle); p != std::string::npos; p = dump.find(needle, p + 1)) ++entries;
        auto db = db::InitDB(bed_->env("DATABASE_FILE"));
        // An unreadable database counts as no records. That cannot pass unnoticed, since the test
        // demands more than zero before the rows and the same number after.
        if (!db) return {entries, 0};
        auto recs = utils::GetFlowRecordsByVmName(**db, static_cast<uint64_t>(n + 2));
        return {entries, recs ? recs->size() : 0};
    }

    // Relies on virsh dominfo failing for a name the hypervisor does not know.
    bool isDefined(const std::string& name) { return run({"virsh", "-c", "qemu:///system", "dominfo", name}); }

    // A creation request for guest kvm<n+5> with a local system disk.
    json creation(const std::string& backing, bool linked = false) {
        // The number must stay the one newGuest uses in the test, otherwise the checks that
        // nothing was made would look at the wrong directory. The linked flag chooses between an
        // overlay on the backing file and a copy of it.
        const std::string name = "kvm" + std::to_string(n + 5);
        return json{{"BaseInfo", {{"Name", name}, {"Cpu", 1}, {"Memory_mb", 64}}},
                    {"DiskInfo",
                     {{"SystemDisk",
                       {{"StorageKind", "Local"},
                        {"Path", guests + "/" + name + "/sys.qcow2"},
                        {"SizeGB", 1},
                        {"BackingFile", backing},
                        {"IsLinkedClone", linked}}},
                      {"DataDisks", json::array()}}},
                    {"NetworkConfig", {{"DefGw", ""}, {"Interfaces", json::object()}}},
                    {"HostName", "safety"},
                    {"NetworkKind", "ovs"},
                    {"VncConfig", {{"vncport", 5999}, {"vncpasswd", "pw"}}},
                    {"Password", "pw"},
                    {"SshPort", 22}};
    }

    static json dataDisks(const std::string& path, uint64_t gb = 1) {
        // The extra braces make DataDisks an array holding one object. The size is 64 bits wide so
        // that the overflow row can pass 2^34 GiB: times 2^30 bytes that is 2^64, which wraps to 0
        // in 64 bits.
        return json{{"DataDisks", {{{"StorageKind", "Local"}, {"Path", path}, {"SizeGB", gb}}}}};
    }

    static test::Testbed* bed_;
    test::TempDir host, dir;
    std::string storage, guests, kvmA, kvmB, kvmC, nic;
    int n = 0;
    std::vector<std::string> defined_;
    bool portAdded_ = false;
    std::unique_ptr<test::AgentProcess> agent_;
};

test::Testbed* HostSafety::bed_ = nullptr;

TEST_F(HostSafety, HostileRequestsLeaveEverythingIntact) {
    const auto flowsBefore = flowsOfC();
    // Both counts must be above zero, or comparing them later would only show that nothing is
    // still nothing.
    ASSERT_GT(flowsBefore.first, 0u) << "kvmC has entries on the switch";
    ASSERT_GT(flowsBefore.second, 0u) << "kvmC has records";
    const std::string newGuest = guests + "/kvm" + std::to_string(n + 5);
    auto unchanged = [&](const std::string& file, const std::string& text) {
        // Copies file and text, because the parameters are gone once unchanged returns and the
        // check runs much later. The checks below may capture by reference, as what they use lives
        // until the end of the test.
        return [=] { EXPECT_EQ(test::TempDir::read(file), text) << file; };
    };
    // Used by the rows whose name is close to kvmC's, such as kvm912342-typo or kvm0912342. A
    // number read loosely from either is still 912342, so acting on it would hit kvmC's flows.
    auto kvmCsNetwork = [&] { EXPECT_EQ(flowsOfC(), flowsBefore) << "kvmC's entries and records"; };
    auto chainOfB = [&] {
        EXPECT_TRUE(exists(guests + "/" + kvmA + "/base.qcow2"));
        // --backing-chain opens every image down to the base, so a missing or broken base makes
        // the command fail even if kvmB's own file is intact. -U lets it read an image that is
        // locked.
        EXPECT_TRUE(run({"qemu-img", "info", "-U", "--backing-chain", guests + "/" + kvmB + "/sys.qcow2"}))
            << "kvmB's chain is whole";
        EXPECT_TRUE(isDefined(kvmA));
        EXPECT_TRUE(isDefined(kvmB));
    };
    // Stricter than looking for the disk: not even the guest's directory may exist. The two rows
    // with the template that leads out check only for sys.qcow2.
    auto noNewGuest = [&] { EXPECT_FALSE(exists(newGuest)) << "nothing of the refused guest is made"; };

    struct Row {
        std::string what;
        std::string method, path;
        json body;
        std::string error;  // part of the reply's error text, or of the failed task's
        std::vector<std::function<void()>> intact;
    };
    // Gives a path that climbs out with "..": for a root /a/store and a file /a/host/passwd it is
    // ../host/passwd. Appended to the root, it starts inside by its text but ends at the host
    // file.
    const std::string relativeToHost = fs::relative(host.file("passwd"), storage).string();
    // Each error fragment names the particular check that must refuse the request, so a row cannot
    // pass because something unrelated failed. The rows run in order on the same state, so a new
    // row must leave intact what later ones rely on.
    const std::vector<Row> rows = {
        {"truncate a host file by creating a data disk over it",
         "POST",
         "/CreateLocalDataDisk",
         dataDisks(host.file("passwd")),
         "拦截非法路径: 磁盘路径 不在存储目录内",
         {unchanged(host.file("passwd"), "root:x:0:0\n")}},
        {"reach it from inside a root with ..",
         "POST",
         "/CreateLocalDataDisk",
         dataDisks(storage + "/" + relativeToHost),
         "不在存储目录内",
         {unchanged(host.file("passwd"), "root:x:0:0\n")}},
        {"reach it through a link inside a root",
         "POST",
         "/CreateLocalDataDisk",
         dataDisks(storage + "/link.qcow2"),
         "拒绝覆盖已存在的文件",
         {unchanged(host.file("passwd"), "root:x:0:0\n")}},
        {"unlink a host file",
         "DELETE",
         "/DelLocalDataDisk",
         dataDisks(host.file("shadow")),
         "不在存储目录内",
         {unchanged(host.file("shadow"), "root:$6$secret\n")}},
        {"unlink relative to the agent's working directory",
         "DELETE",
         "/DelLocalDataDisk",
         dataDisks("etc/shadow"),
         "必须是绝对路径",
         {unchanged(host.file("etc/shadow"), "root:$6$relative\n")}},
        {"unlink a guest's disk that backs another guest's",
         "DELETE",
         "/DelLocalDataDisk",
         dataDisks(guests + "/" + kvmA + "/base.qcow2"),
         "正在使用它",
         {chainOfB}},
        {"copy a host file into a guest",
         "POST",
         "/vm/CreateVm",
         creation(host.file("shadow")),
         "拦截非法路径: 母盘路径 不在存储目录内",
         {noNewGuest, unchanged(host.file("shadow"), "root:$6$secret\n")}},
        {"copy /dev/null into a guest",
         "POST",
         "/vm/CreateVm",
         creation("/dev/null"),
         "母盘路径 不在存储目录内",
         {noNewGuest}},
        {"copy a device inside a root into a guest",
         "POST",
         "/vm/CreateVm",
         creation(storage + "/null"),
         "母盘路径 不是普通文件",
         {noNewGuest}},
        {"copy a host file through a template's backing file",
         "POST",
         "/vm/CreateVm",
         creation(storage + "/evil.qcow2"),
         "母盘路径的后备文件 不在存储目录内",
         {[&] { EXPECT_FALSE(exists(newGuest + "/sys.qcow2")); }, unchanged(host.file("shadow"), "root:$6$secret\n")}},
        {"overlay a template that leads out",
         "POST",
         "/vm/CreateVm",
         creation(storage + "/evil.qcow2", true),
         "母盘路径的后备文件 不在存储目录内",
         {[&] { EXPECT_FALSE(exists(newGuest + "/sys.qcow2")); }}},
        {"delete a guest named like a system directory",
         "DELETE",
         "/vm/BatchDelVm",
         json{{"dpid", {1, 2}}, {"vm_name", "etc"}},
         "未删除任何内容: 拦截非法路径: 虚拟机磁盘文件 不在存储目录内",
         {unchanged(host.file("etc/etc-data.qcow2"), "the etc guest's disk\n"),
          unchanged(host.file("etc/passwd"), "root:x:0:0\n"), [&] { EXPECT_TRUE(isDefined("etc")); }}},
        {"delete a guest whose disk backs another guest",
         "DELETE",
         "/vm/BatchDelVm",
         json{{"dpid", {1, 2}}, {"vm_name", kvmA}},
         "虚拟机 " + kvmB + " 正在使用它",
         {chainOfB}},
        {"delete a typo of a guest with flows",
         "DELETE",
         "/vm/BatchDelVm",
         json{{"dpid", {1, 2}}, {"vm_name", kvmC + "-typo"}},
         "Domain not found",
         {kvmCsNetwork}},
        {"delete the guest number with a leading zero",
         "DELETE",
         "/vm/BatchDelVm",
         json{{"dpid", {1, 2}}, {"vm_name", "kvm0" + std::to_string(n + 2)}},
         "Domain not found",
         {kvmCsNetwork}},
        {"reconfigure a typo of a guest with flows",
         "POST",
         "/network/confignet",
         json{{"vm_name", kvmC + "-typo"}, {"net_config", {{"DefGw", ""}, {"Interfaces", json::object()}}}},
         "不是编号 " + std::to_string(n + 2) + " 的虚拟机名称",
         {kvmCsNetwork}},
        {"a data disk of 0 GiB",
         "POST",
         "/CreateLocalDataDisk",
         dataDisks(storage + "/zero.qcow2", 0),
         "SizeGB\" 的值必须在 1 到",
         {[&] { EXPECT_FALSE(exists(storage + "/zero.qcow2")); }}},
        {"a data disk whose bytes overflow",
         "POST",
         "/CreateLocalDataDisk",
         dataDisks(storage + "/huge.qcow2", 1ull << 34),
         "SizeGB\" 的值必须在 1 到",
         {[&] { EXPECT_FALSE(exists(storage + "/huge.qcow2")); }}},
        {"an SSH port beyond 65535",
         "POST",
         "/vm/CreateVm",
         [&] {
             // Starts from a request with a proper template inside the root, so that the port is
             // the only thing to object to. 65536 is the first value past the range and would
             // become 0 in 16 bits.
             json j = creation(storage + "/tmpl.qcow2");
             j["SshPort"] = 65536;
             return j;
         }(),
         "SshPort",
         {noNewGuest}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const json reply = call(row.method, row.path, row.body);
        ASSERT_TRUE(reply.is_object()) << agent_->Log();
        std::string error;
        // A request may be refused in two ways: at once, with code 400 and the text in data, or
        // after being accepted, by a task that must end as FAILED. The row does not say which,
        // only what the text contains.
        if (reply["code"] == 400) {
            error = reply["data"].get<std::string>();
        } else {
            ASSERT_EQ(reply["code"], 200) << reply.dump();
            const json task = waitTask(reply["data"]["taskid"]);
            ASSERT_TRUE(task.is_object()) << "the task did not end";
            EXPECT_EQ(task["status"], "FAILED") << task.dump();
            // The task's text is read from whichever of the two keys the record carries; with
            // neither, it is empty and the comparison below fails.
            error = task.contains("ErrorMsg") ? task.value("ErrorMsg", "") : task.value("error_msg", "");
        }
        EXPECT_NE(error.find(row.error), std::string::npos) << "error: " << error;
        // Run only once the reply or the final task record is in, as a task still working could do
        // its damage after the check. A wrong error text does not stop them, so a failing row also
        // shows what was harmed.
        for (const auto& check : row.intact) check();
    }

    // The rows above touched nothing: the real deletions still work.
    const json reply = call("DELETE", "/vm/BatchDelVm", json{{"dpid", {2}}, {"vm_name", kvmB}});
    // This deletion has to come after the rows, since chainOfB needs kvmB. No other guest uses
    // kvmB's overlay as a backing file, so the check that protects kvmA does not apply to it.
    ASSERT_EQ(reply["code"], 200) << reply.dump();
    EXPECT_EQ(waitTask(reply["data"]["taskid"]).value("status", ""), "SUCCESS");
    EXPECT_FALSE(exists(guests + "/" + kvmB));
    EXPECT_TRUE(exists(guests + "/" + kvmA + "/base.qcow2")) << "the backing file of a deleted overlay stays";
}

}  // namespace
}  // namespace vantrel
