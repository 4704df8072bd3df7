// Reinstall and rescue system through the agent's HTTP API against the real
// hypervisor: a tiny TCG guest (system disk an overlay on the test bed's
// template, a data disk, a seed CD-ROM, a console password) whose disks
// carry markers written on the host.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/temp_dir.h"
#include "core/process.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Returns the command's output, or the error text if it could not be run or finished. Callers that
// care about success pass `ok`, which is set on each call; cleanup calls leave it out and ignore
// failures.
std::string run(const std::vector<std::string>& argv, bool* ok = nullptr) {
    auto r = RunProcess(argv, std::chrono::seconds(120));
    if (ok) *ok = r && r->ok();
    return r ? r->combined() : r.error().text();
}

// Markers: 64 KiB of one byte at an offset the template does not reach.
const char* kSysMarker = "100M";
// 64 KiB at 1 MiB fits well inside the 64 MiB data disk.
const char* kDataMarker = "1M";

// Fills 64 KiB with the byte 0x5a. QEMU locks a qcow2 image that is in use, so the tests write
// markers before the guest starts. The failure is fatal for this helper only, and gtest still
// records it against the test.
void writeMarker(const std::string& image, const char* offset) {
    bool ok = false;
    const std::string format = image.starts_with("rbd:") ? "raw" : "qcow2";
    const std::string out = run({"qemu-io", "-f", format, "-c", std::string("write -P 0x5a ") + offset + " 64k", image}, &ok);
    ASSERT_TRUE(ok) << out;
}
// True when the marker is there (read without a lock: the guest may run).
// `image` is a qcow2 file or QEMU's "rbd:" name of a raw RBD image.
bool hasMarker(const std::string& image, const char* offset) {
    // An image that is absent or unreadable also gives false. An expected false therefore proves
    // little alone, and the tests pair it with other evidence, such as a new inode or the task's
    // success.
    bool ok = false;
    const std::string format = image.starts_with("rbd:") ? "raw" : "qcow2";
    const std::string out =
        run({"qemu-io", "-U", "-r", "-f", format, "-c", std::string("read -P 0x5a ") + offset + " 64k", image}, &ok);
    // All three conditions are needed: the tool succeeded, it reported no differing byte, and it
    // read the full 64 KiB (65536 bytes) rather than a shorter piece.
    return ok && out.find("Pattern verification failed") == std::string::npos && out.find("read 65536/65536") != std::string::npos;
}
// Used to tell a file that was replaced from one left in place: equal numbers before and after
// mean the path still names the same file. A file that cannot be examined gives 0.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string randomGuestName() {
    // Draws from 800000 to 899999, apart from the 700000 range of the password tests, so that both
    // suites can use one hypervisor.
    std::mt19937 rng(std::random_device{}());
    return "kvm" + std::to_string(std::uniform_int_distribution<int>(800000, 899999)(rng));
}

// Fixture for tests that run long tasks on a guest. SetUp defines the guest and marks its disks
// while it is off; the test calls start(), launches the agent process and drives it with
// runTask(), or with post() and task() when it must look at a task midway. Results are read from
// the host, through markers, inodes and the libvirt definition, and from inside the guest with
// guestSh(). Tests may define more guests; `defined` lists them for TearDown.
class SystemGuest : public ::testing::Test {
protected:
    // A derived fixture passes a longer list when its guests need more than libvirt and the
    // template. The test bed is made here, so its settings can be read before SetUp runs.
    explicit SystemGuest(const std::string& companions = "libvirt,guest-image") : bed(companions) {}
    void SetUp() override {
        ASSERT_TRUE(bed.ok());
        uri = bed.env("LIBVIRT_URI");
        for (auto p = dir.path(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        // The name must be set before vdaElement() is called, because an override may build its
        // disk names from it.
        name = randomGuestName();
        defineGuest(name, vdaElement());
        gdir = bed.env("GUEST_ROOT") + "/" + name;
        sys = gdir + "/sys.qcow2";
        data = gdir + "/data.qcow2";
        // Written while the guest is off. The local system disk is created and marked even when
        // vdaElement() supplies another one for the guest.
        writeMarker(sys, kSysMarker);
        writeMarker(data, kDataMarker);
    }
    // The system disk element of the guest under test; empty: a local overlay.
    virtual std::string vdaElement() { return {}; }
    void TearDown() override {
        // Covers every guest that was defined successfully, whether it is running or not. A failed
        // destroy is ignored.
        for (const auto& g : defined) {
            run({"virsh", "-c", uri, "destroy", g});
            // libvirt refuses to undefine a guest that still has snapshots unless their metadata
            // is dropped with it, and some tests leave snapshots when they fail early.
            run({"virsh", "-c", uri, "undefine", "--snapshots-metadata", g});
        }
    }

    // A guest on an overlay of the template (1 GiB; or the disk element
    // `vda` when given) with a 64 MiB data disk, a seed and a console
    // password.
    void defineGuest(const std::string& guest, const std::string& vda = "",
                     const std::string& osBoot = "<boot dev='hd'/>") {
        const std::string g = bed.env("GUEST_ROOT") + "/" + guest, cfg = g + "/config";
        fs::create_directories(cfg);
        for (const auto& p : {g, cfg}) ::chmod(p.c_str(), 0755);
        bool ok = false;
        // The explicit 1 GiB makes room for the system marker at 100 MiB, beyond what the template
        // fills. An overlay without a size would take the template's.
        run({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", bed.env("BASE_IMAGE"), g + "/sys.qcow2", "1G"}, &ok);
        ASSERT_TRUE(ok);
        run({"qemu-img", "create", "-q", "-f", "qcow2", g + "/data.qcow2", "64M"}, &ok);
        ASSERT_TRUE(ok);
        std::ofstream(cfg + "/meta-data") << "instance-id: web-1\nlocal-hostname: web-1\n";
        std::ofstream(cfg + "/user-data") << "#cloud-config\nchpasswd:\n  list: |\n    root:old-pass\n  expire: False\n";
        std::ofstream(cfg + "/network-config") << "version: 1\nconfig: disabled\n";
        ::chmod((cfg + "/user-data").c_str(), 0600);
        const std::string iso = cfg + "/Cloud-Init.iso";
        // The `cidata` label is how cloud-init finds the seed, and the extensions keep the long
        // file names readable.
        run({"genisoimage", "-quiet", "-output", iso, "-volid", "cidata", "-joliet", "-rock", cfg + "/user-data",
             cfg + "/meta-data", cfg + "/network-config"},
            &ok);
        ASSERT_TRUE(ok);
        // Builds the element for a local qcow2 disk. It is used for the data disk, and for the
        // system disk unless the caller gave its own element.
        auto disk = [](const std::string& file, const std::string& dev) {
            return "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" + file +
                   "'/><target dev='" + dev + "' bus='virtio'/></disk>";
        };
        // The file is named after the guest so that a second guest in the same test does not
        // overwrite the first one's. The graphics password is there to be found again: a tool that
        // rewrites the definition without asking libvirt for secrets would lose it.
        const std::string xml = dir.write(
            guest + ".xml",
            "<domain type='qemu'><name>" + guest +
                "</name><memory unit='MiB'>256</memory><vcpu>1</vcpu>"
                "<os><type arch='x86_64' machine='pc'>hvm</type>" + osBoot + "</os><features><acpi/></features>"
                "<cpu mode='maximum'/><devices>"
                "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='" +
                iso + "'/><target dev='hdd' bus='ide'/><readonly/></disk>" + (vda.empty() ? disk(g + "/sys.qcow2", "vda") : vda) +
                disk(g + "/data.qcow2", "vdb") +
                "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>"
                "<graphics type='vnc' autoport='yes' listen='127.0.0.1' passwd='c0ns0le'/>"
                "</devices></domain>");
        run({"virsh", "-c", uri, "define", xml}, &ok);
        ASSERT_TRUE(ok);
        // Reached only after the define succeeded, so TearDown does not try to remove a guest that
        // was never made.
        defined.push_back(guest);
    }
    void start() {
        bool ok = false;
        const std::string out = run({"virsh", "-c", uri, "start", name}, &ok);
        ASSERT_TRUE(ok) << out;
        waitAgent();
    }
    // Separate from start(), because reinstall and rescue tasks boot the guest themselves and the
    // test then only has to wait. It pings up to 180 times with a second between tries.
    void waitAgent() {
        bool ok = false;
        for (int i = 0; i < 180; ++i) {
            run({"virsh", "-c", uri, "qemu-agent-command", name, R"({"execute":"guest-ping"})"}, &ok);
            if (ok) return;
            std::this_thread::sleep_for(1s);
        }
        FAIL() << "the guest agent never answered";
    }
    // The text ends in line breaks, so callers compare its first characters: seven for `running`.
    std::string state() { return run({"virsh", "-c", uri, "domstate", name}); }
    // The stored definition, not the live one, so values given at start such as an assigned
    // console port do not disturb a comparison. `--security-info` keeps the console password in
    // the text.
    std::string definition() { return run({"virsh", "-c", uri, "dumpxml", "--inactive", "--security-info", name}); }

    // Runs a shell command in the guest; its standard output.
    std::string guestSh(const std::string& script) {
        // Starts the command through the guest agent, which answers with a pid at once, then asks
        // for the status until the command has ended. The captured output arrives in base64 and is
        // decoded by a child process. A command that does not end within 100 polls is recorded as
        // a failure and gives an empty string.
        const Json cmd = {{"execute", "guest-exec"},
                          {"arguments", {{"path", "/bin/sh"}, {"arg", {"-c", script}}, {"capture-output", true}}}};
        bool ok = false;
        const std::string started = run({"virsh", "-c", uri, "qemu-agent-command", name, cmd.dump()}, &ok);
        EXPECT_TRUE(ok) << started;
        auto pid = Json::parse(started, nullptr, false);
        if (!pid.is_object()) return {};
        for (int i = 0; i < 100; ++i) {
            const Json status = {{"execute", "guest-exec-status"}, {"arguments", {{"pid", pid["return"]["pid"]}}}};
            auto st = Json::parse(run({"virsh", "-c", uri, "qemu-agent-command", name, status.dump()}), nullptr, false);
            if (st.is_object() && st["return"].value("exited", false)) {
                ProcessOptions b64;
                b64.argv = {"base64", "-d"};
                // A command without output has no such field; the empty default then decodes to an
                // empty string.
                b64.stdinData = st["return"].value("out-data", std::string());
                auto decoded = RunProcess(b64);
                return decoded && decoded->ok() ? decoded->out() : std::string();
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "guest command did not end: " << script;
        return {};
    }

    // A body that is not JSON becomes a discarded value instead of an exception, so callers can
    // print it or test its type.
    Json post(const std::string& path, const Json& body) {
        auto r = test::Http("POST", bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body.dump());
        return Json::parse(r.body, nullptr, false);
    }
    // Returns the whole envelope; the record itself is under `data`, then `task`.
    Json task(const std::string& id) {
        auto r = test::Http("GET", bed.port(), "/api/v1/TaskStatus/" + id, {{"X-API-Key", bed.env("API_KEY")}});
        return Json::parse(r.body, nullptr, false);
    }
    // Starts a task and waits for its end; the final record.
    Json runTask(const std::string& path, const Json& body) {
        // A request that is accepted is answered at once with a task id, even if the task later
        // fails. Refusals found by the task itself therefore show in the returned record's
        // `status` and `error_msg`, not in this reply.
        auto reply = post(path, body);
        EXPECT_EQ(reply.value("code", 0), 200) << reply.dump();
        if (!reply.is_object() || !reply["data"].is_object()) return {};
        const std::string id = reply["data"].value("taskid", "");
        // Up to 600 polls, half a second apart, give a task at least five minutes, which includes
        // stopping and booting an emulated guest.
        for (int i = 0; i < 600; ++i) {
            auto t = task(id);
            // A reply that lacks the expected objects counts as not finished yet, so one odd
            // answer does not end the wait.
            const std::string status = t.is_object() && t["data"].is_object() ? t["data"]["task"].value("status", "") : "";
            if (status == "SUCCESS" || status == "FAILED") return t["data"]["task"];
            std::this_thread::sleep_for(500ms);
        }
        ADD_FAILURE() << "task " << id << " never ended";
        return {};
    }

    // The 2 CPUs and 320 MiB differ from the 1 and 256 the guest was defined with, so the test can
    // see that the new values were applied. The password holds a dollar sign, spaces and quotes to
    // show that it reaches the seed literally.
    Json reinstall(const std::string& sysPath, const std::string& backing, bool format, const Json& dataDisks) {
        return {{"name", name},
                {"passwd", "re-pass $1 'x'"},
                {"is_format_data", format},
                {"vm_config", {{"cpu", 2}, {"memory", 320}}},
                {"sys_disk",
                 {{"StorageKind", "Local"}, {"Path", sysPath}, {"SizeGB", 1}, {"BackingFile", backing}, {"IsLinkedClone", true}}},
                {"data_disk", dataDisks}};
    }
    // Takes the body by value, so the caller's request is not altered.
    static Json withConfig(Json body, uint64_t cpu, uint64_t memoryMiB) {
        body["vm_config"] = {{"cpu", cpu}, {"memory", memoryMiB}};
        return body;
    }
    static Json localDisk(const std::string& path) { return {{"StorageKind", "Local"}, {"Path", path}, {"SizeGB", 1}}; }

    test::Testbed bed;
    test::TempDir dir;
    // Names of the guests TearDown must remove, in the order they were defined.
    std::vector<std::string> defined;
    std::string uri, name, gdir, sys, data;
};

// Refusals first (the guest keeps running, every file as it was), then a
// reinstall keeping the data disk, then one formatting it.
TEST_F(SystemGuest, ReinstallReplacesOnlyTheGuestsOwnDisks) {
    // This second guest stays shut off. It exists so that its disk can be named in requests about
    // the first one.
    const std::string other = randomGuestName();
    defineGuest(other);
    const std::string otherSys = bed.env("GUEST_ROOT") + "/" + other + "/sys.qcow2";
    writeMarker(otherSys, kSysMarker);
    // A valid qcow2 image inside the storage root that belongs to no guest: being in an allowed
    // place must not be enough.
    const std::string hostFile = bed.env("STORAGE_ROOT") + "/host.qcow2";
    // With `-q` a successful create prints nothing, so any text here is an error.
    ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "qcow2", hostFile, "1G"}).empty());
    writeMarker(hostFile, kSysMarker);
    start();
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    const std::string base = bed.env("BASE_IMAGE");
    // Taken before the first request. A marker alone would also be found in a copy, while the
    // inode shows that the file itself was not replaced.
    const ino_t baseInode = inodeOf(base), sysInode = inodeOf(sys), dataInode = inodeOf(data);

    // `error` is a fragment the task's message must contain, so that a request failing for some
    // other reason does not pass as the expected refusal.
    struct Refusal {
        const char* name;
        Json body;
        const char* error;
    };
    // Each row changes one thing in an otherwise valid request: the disk to replace, the disk to
    // format, the template or the size. The last row asks for 1 << 30 MiB, which is 2^50 bytes or
    // 1 PiB, more than the host can have.
    const std::vector<Refusal> refusals = {
        {"another guest's disk", reinstall(otherSys, base, false, Json::array()), "不是虚拟机"},
        {"another guest's disk to format", reinstall(sys, base, true, Json::array({localDisk(otherSys)})), "不是虚拟机"},
        {"its own system disk to format as data", reinstall(sys, base, true, Json::array({localDisk(sys)})), "不是虚拟机"},
        {"the frozen layer under vda", reinstall(base, base, false, Json::array()), "不是虚拟机"},
        {"a host file", reinstall(hostFile, base, false, Json::array()), "不是虚拟机"},
        {"a missing template", reinstall(sys, bed.env("STORAGE_ROOT") + "/images/missing.qcow2", false, Json::array()), "母盘"},
        {"its own disk as template", reinstall(sys, data, false, Json::array()), "母盘"},
        {"vCPUs beyond the host's limit", withConfig(reinstall(sys, base, false, Json::array()), 100000, 320), "超过宿主机"},
        {"memory beyond the host's", withConfig(reinstall(sys, base, false, Json::array()), 2, 1ull << 30), "超过宿主机"},
    };
    // Run after each refusal, so a row that did damage is named in the output instead of showing
    // up in a later one.
    auto unchanged = [&](const std::string& what) {
        EXPECT_EQ(state().substr(0, 7), "running") << what;
        EXPECT_TRUE(hasMarker(sys, kSysMarker)) << what;
        EXPECT_TRUE(hasMarker(data, kDataMarker)) << what;
        EXPECT_TRUE(hasMarker(otherSys, kSysMarker)) << what;
        EXPECT_TRUE(hasMarker(hostFile, kSysMarker)) << what;
        EXPECT_EQ(inodeOf(sys), sysInode) << what;
        EXPECT_EQ(inodeOf(data), dataInode) << what;
        EXPECT_EQ(inodeOf(base), baseInode) << what;
    };
    for (const auto& r : refusals) {
        // The agent accepts the request and the task then fails, so the refusal is read from the
        // record. Waiting for the end also frees the guest for the next row.
        auto t = runTask("/vm/ReInstall", r.body);
        EXPECT_EQ(t.value("status", ""), "FAILED") << r.name << ": " << t.dump();
        EXPECT_NE(t.value("error_msg", "").find(r.error), std::string::npos) << r.name << ": " << t.dump();
        unchanged(r.name);
    }

    // Reinstall keeping the data disk. The record is there at once, and the
    // guest is claimed while it runs.
    const std::string before = definition();
    // Sent with post() instead of runTask(), because the test has to act while the task is still
    // running.
    auto reply = post("/vm/ReInstall", reinstall(sys, base, false, Json::array({localDisk(data)})));
    ASSERT_EQ(reply.value("code", 0), 200) << reply.dump();
    const std::string id = reply["data"].value("taskid", "");
    auto first = task(id);
    EXPECT_EQ(first.value("code", 0), 200) << first.dump();
    // Must follow at once, while the first task holds the guest. This refusal comes in the reply
    // itself, with code 400, and not as a failed task.
    auto second = post("/vm/ReInstall", reinstall(sys, base, false, Json::array()));
    EXPECT_EQ(second.value("code", 0), 400) << second.dump();
    EXPECT_NE(second.dump().find("正在执行其他操作"), std::string::npos) << second.dump();
    Json done;
    for (int i = 0; i < 600; ++i) {
        done = task(id)["data"]["task"];
        if (done.value("status", "") == "SUCCESS" || done.value("status", "") == "FAILED") break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump() << agent.Log();

    EXPECT_FALSE(hasMarker(sys, kSysMarker)) << "a fresh system disk";
    // With the vanished marker this shows a new file at the old path, not the old one altered in
    // place.
    EXPECT_NE(inodeOf(sys), sysInode);
    const auto info = Json::parse(run({"qemu-img", "info", "-U", "--output=json", sys}), nullptr, false);
    // The new disk must be an overlay directly on the requested template.
    EXPECT_EQ(info.value("backing-filename", ""), base);
    EXPECT_TRUE(hasMarker(data, kDataMarker)) << "data disk kept";
    EXPECT_TRUE(hasMarker(otherSys, kSysMarker));
    // The test did not start the guest again, so an answer here means that the task did.
    waitAgent();
    const std::string after = definition();
    EXPECT_TRUE(std::regex_search(after, std::regex(">2</vcpu>"))) << after;
    // 320 MiB times 1024 is 327680 KiB, the unit in which libvirt writes the value back.
    EXPECT_NE(after.find("<memory unit='KiB'>327680</memory>"), std::string::npos) << after;
    EXPECT_NE(after.find("passwd='c0ns0le'"), std::string::npos) << "console password kept";
    EXPECT_NE(test::TempDir::read(gdir + "/config/user-data").find("\n    root:re-pass $1 'x'\n"), std::string::npos);
    EXPECT_NE(agent.Log().find("跳过格式化数据盘"), std::string::npos);

    // Formatting the data disk: an empty one.
    auto formatted = runTask("/vm/ReInstall", reinstall(sys, base, true, Json::array({localDisk(data)})));
    ASSERT_EQ(formatted.value("status", ""), "SUCCESS") << formatted.dump();
    // The false result is backed by the next check, which reads the same range and must find
    // zeros: the disk is readable and empty, not absent.
    EXPECT_FALSE(hasMarker(data, kDataMarker));
    EXPECT_TRUE(run({"qemu-io", "-U", "-r", "-f", "qcow2", "-c", "read -P 0 1M 64k", data}).find("verification failed") ==
                std::string::npos);
    EXPECT_TRUE(hasMarker(otherSys, kSysMarker));
    waitAgent();
    // Searches for a plain part of the password, which would show even if the quotes had been
    // escaped.
    EXPECT_EQ(agent.Log().find("re-pass"), std::string::npos) << "the password is never logged";
}

// A guest with a snapshot is refused: its overlays sit on the disk.
TEST_F(SystemGuest, ReinstallRefusesAGuestWithSnapshots) {
    start();
    bool ok = false;
    const std::string overlay = gdir + "/sys.s1.qcow2";
    // An external snapshot of the system disk only. The guest now writes to the overlay, and its
    // former disk, sys.qcow2, becomes the layer below. The other two disks are left out with
    // `snapshot=no`.
    const std::string out = run({"virsh", "-c", uri, "snapshot-create-as", name, "s1", "--disk-only", "--atomic",
                                 "--diskspec", "vda,file=" + overlay, "--diskspec", "vdb,snapshot=no", "--diskspec",
                                 "hdd,snapshot=no"},
                                &ok);
    ASSERT_TRUE(ok) << out;
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    // Names the overlay because it is now the active file of vda. The request is right in every
    // other way, so only the snapshot can be the reason for the refusal.
    auto t = runTask("/vm/ReInstall", reinstall(overlay, bed.env("BASE_IMAGE"), false, Json::array()));
    EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
    EXPECT_NE(t.value("error_msg", "").find("快照"), std::string::npos) << t.dump();
    EXPECT_EQ(state().substr(0, 7), "running");
    // The marker lies in the lower layer, which the refused task must not have touched.
    EXPECT_TRUE(hasMarker(sys, kSysMarker));
    EXPECT_TRUE(fs::exists(overlay));

    // The snapshot's metadata gone (by hand: no chain repair), its overlay
    // stays vda's active file over the guest's own sys.qcow2. A reinstall
    // replaces the overlay and takes the layer below it, which nothing
    // reads any more; the template stays.
    run({"virsh", "-c", uri, "snapshot-delete", name, "s1", "--metadata"}, &ok);
    ASSERT_TRUE(ok);
    t = runTask("/vm/ReInstall", reinstall(overlay, bed.env("BASE_IMAGE"), false, Json::array()));
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    // A task can succeed and still report trouble. No message here means that removing the old
    // layer worked as well.
    EXPECT_FALSE(t.contains("error_msg")) << t.dump();
    EXPECT_FALSE(fs::exists(sys)) << "the layer below the replaced disk";
    const auto info = Json::parse(run({"qemu-img", "info", "-U", "--output=json", overlay}), nullptr, false);
    // The new disk sits directly on the template, so nothing refers to the deleted layer any more.
    EXPECT_EQ(info.value("backing-filename", ""), bed.env("BASE_IMAGE"));
    EXPECT_TRUE(fs::exists(bed.env("BASE_IMAGE")));
    EXPECT_NE(agent.Log().find("删除磁盘 vda 的后备层: " + sys), std::string::npos) << agent.Log();
    // A leftover chain description would still point at the deleted file.
    EXPECT_EQ(definition().find("<backingStore"), std::string::npos) << "the old chain is not described any more";
    waitAgent();
}

// The marker on the kernel command line of the test bed's rescue template
// (RESCUE_IMAGE).
const char* kRescueMarker = "vantrel_rescue_system";

// Into the rescue system and out again: the rescue kernel boots with the
// guest's own disk readable, and leaving gives back the definition as it
// was, the rescue disk deleted. Refusals change nothing.
TEST_F(SystemGuest, RescueGoesInAndOutLeavingTheDefinition) {
    const std::string tmpl = bed.env("RESCUE_IMAGE");
    ASSERT_FALSE(tmpl.empty());
    // The guest runs during the refusals, so each of them can also show that it was not stopped.
    start();
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    // The reference for the whole test: after leaving rescue mode the definition must equal this
    // text exactly.
    const std::string before = definition();
    const std::string rescue = gdir + "/rescue.qcow2";
    // Builds one body that serves for entering and for leaving, since both requests name the
    // rescue disk by its path.
    auto request = [&](const std::string& guest, const std::string& path) {
        return Json{{"vm_name", guest},
                    {"passwd", "rescue-pass"},
                    {"rescue_system",
                     {{"StorageKind", "Local"}, {"Path", path}, {"SizeGB", 1}, {"BackingFile", tmpl}, {"IsLinkedClone", true}}}};
    };

    // A missing guest: no rescue disk is made. Leaving without being in: nothing changes.
    auto t = runTask("/vm/RescueSys", request(randomGuestName(), gdir + "/rescue-missing.qcow2"));
    EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
    // The guest must be looked up before the disk is created, otherwise a file would be left for a
    // guest that does not exist.
    EXPECT_FALSE(fs::exists(gdir + "/rescue-missing.qcow2"));
    // Names the system disk on purpose: leaving deletes the disk it is given, so this must fail
    // before any deletion.
    t = runTask("/vm/ExitRescueSys", request(name, sys));
    EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
    EXPECT_EQ(definition(), before);
    EXPECT_TRUE(hasMarker(sys, kSysMarker));

    // A rescue path naming the guest's own system disk or the template
    // under it, and a guest that boots from anything but "hd" only: refused
    // before any disk is made or the guest is touched.
    const std::string base = bed.env("BASE_IMAGE");
    const ino_t baseInode = inodeOf(base);
    // Making a rescue disk at either path would overwrite the guest's system or the template other
    // guests depend on.
    for (const auto& path : {sys, base}) {
        t = runTask("/vm/RescueSys", request(name, path));
        EXPECT_EQ(t.value("status", ""), "FAILED") << path << ": " << t.dump();
        EXPECT_EQ(state().substr(0, 7), "running") << path;
        EXPECT_EQ(definition(), before) << path;
        EXPECT_TRUE(hasMarker(sys, kSysMarker)) << path;
        EXPECT_EQ(inodeOf(base), baseInode) << path;
    }
    const std::string cdromFirst = randomGuestName();
    // The explicit boot list replaces the default single `hd`. This guest is never started; its
    // definition alone must lead to the refusal.
    defineGuest(cdromFirst, "", "<boot dev='cdrom'/><boot dev='hd'/>");
    const std::string otherRescue = bed.env("GUEST_ROOT") + "/" + cdromFirst + "/rescue.qcow2";
    t = runTask("/vm/RescueSys", request(cdromFirst, otherRescue));
    EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
    EXPECT_NE(t.value("error_msg", "").find("启动顺序"), std::string::npos) << t.dump();
    EXPECT_FALSE(fs::exists(otherRescue));

    t = runTask("/vm/RescueSys", request(name, rescue));
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    // The task boots the guest itself, so the guest agent answering here is the one inside the
    // rescue system.
    waitAgent();
    EXPECT_NE(guestSh("cat /proc/cmdline").find(kRescueMarker), std::string::npos);
    // The guest's own system disk, with its marker (100 MiB in, 64 KiB blocks).
    EXPECT_NE(guestSh("for d in /dev/vd?; do dd if=$d bs=65536 skip=1600 count=1 2>/dev/null | od -An -tx1 -N4; done")
                  .find("5a 5a 5a 5a"),
              std::string::npos);
    const std::string inRescue = definition();
    // The dot does not match a line break in this regex dialect, so `[\s\S]*?` spans the lines of
    // the disk element. The rescue disk is vdz with boot order 1, ahead of the guest's own disk
    // with order 2.
    EXPECT_TRUE(std::regex_search(inRescue, std::regex("<source file='" + rescue + "'[\\s\\S]*?<target dev='vdz'[\\s\\S]*?<boot order='1'/>")))
        << inRescue;
    EXPECT_TRUE(std::regex_search(inRescue, std::regex("<target dev='vda'[\\s\\S]*?<boot order='2'/>"))) << inRescue;
    // libvirt does not accept a boot list in the `os` element together with an order on single
    // devices, so the list must be gone while the rescue disk is attached.
    EXPECT_EQ(inRescue.find("<boot dev="), std::string::npos) << inRescue;
    EXPECT_NE(inRescue.find("passwd='c0ns0le'"), std::string::npos);

    // A second entry, and leaving with the system disk named as the rescue
    // disk: refused, nothing changes.
    t = runTask("/vm/RescueSys", request(name, gdir + "/rescue2.qcow2"));
    EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
    EXPECT_FALSE(fs::exists(gdir + "/rescue2.qcow2"));
    // In rescue mode a disk to remove does exist, but the path names the wrong one. Trusting the
    // request would delete the guest's system.
    t = runTask("/vm/ExitRescueSys", request(name, sys));
    EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
    EXPECT_TRUE(hasMarker(sys, kSysMarker));
    EXPECT_EQ(definition(), inRescue);

    t = runTask("/vm/ExitRescueSys", request(name, rescue));
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    waitAgent();
    // The guest's own kernel is running again, not the rescue one started anew.
    EXPECT_EQ(guestSh("cat /proc/cmdline").find(kRescueMarker), std::string::npos);
    // An exact match means that the boot list is back and that neither the rescue disk nor the
    // per-device order was left behind.
    EXPECT_EQ(definition(), before);
    EXPECT_FALSE(fs::exists(rescue));
    EXPECT_TRUE(hasMarker(sys, kSysMarker));
    EXPECT_NE(agent.Log().find("Local救援系统磁盘删除成功"), std::string::npos);

    // In again, and a snapshot taken in rescue mode: leaving would take the
    // snapshot's disk away, so it is refused while the snapshot exists.
    // Without it (its metadata removed by hand, its overlays left in the
    // chains) leaving takes the rescue disk's overlay with the disk.
    t = runTask("/vm/RescueSys", request(name, rescue));
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    waitAgent();
    {
        // This request carries the guest name in its query and has no body. Its reply has the
        // usual task id, which is then polled as in runTask().
        auto r = test::Http("POST", bed.port(), "/api/v1/vm/snapshot/create?vm_name=" + name,
                            {{"X-API-Key", bed.env("API_KEY")}});
        auto reply = Json::parse(r.body, nullptr, false);
        ASSERT_EQ(reply.value("code", 0), 200) << r.body;
        const std::string id = reply["data"].value("taskid", "");
        for (int i = 0; i < 600; ++i) {
            t = task(id)["data"]["task"];
            if (t.value("status", "") == "SUCCESS" || t.value("status", "") == "FAILED") break;
            std::this_thread::sleep_for(500ms);
        }
        ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    }
    // Taken after the snapshot, because the snapshot changed the disk paths and the earlier text
    // would no longer match.
    const std::string snapped = definition();
    // Lists the files the guest has open for writing. The rescue disk's entry must now be an
    // overlay and not rescue.qcow2 itself, or the steps below would not test a chain.
    const std::string rescueOverlay = run({"virsh", "-c", uri, "domblklist", name});
    ASSERT_NE(rescueOverlay.find(gdir + "/rescue@snap-"), std::string::npos) << rescueOverlay;
    t = runTask("/vm/ExitRescueSys", request(name, rescue));
    EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
    EXPECT_NE(t.value("error_msg", "").find("是在救援模式下创建的"), std::string::npos) << t.dump();
    EXPECT_EQ(definition(), snapped);
    // The refusal must come before the deletion: the snapshot's chain still needs this file.
    EXPECT_TRUE(fs::exists(rescue));
    bool ok = false;
    const std::string snaps = run({"virsh", "-c", uri, "snapshot-list", "--name", name}, &ok);
    ASSERT_TRUE(ok) << snaps;
    // The list has one name per line, and the text up to the first line break is the only snapshot
    // this guest has. Only the metadata goes, so the overlays stay in use.
    run({"virsh", "-c", uri, "snapshot-delete", name, snaps.substr(0, snaps.find('\n')), "--metadata"}, &ok);
    ASSERT_TRUE(ok);
    t = runTask("/vm/ExitRescueSys", request(name, rescue));
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    EXPECT_FALSE(fs::exists(rescue));
    // Covers the snapshot overlay as well as the rescue disk, since the names of both start with
    // `rescue`.
    for (const auto& f : fs::directory_iterator(gdir))
        EXPECT_FALSE(f.path().filename().string().starts_with("rescue")) << f.path();
    waitAgent();
    EXPECT_EQ(guestSh("cat /proc/cmdline").find(kRescueMarker), std::string::npos);
}

// A guest whose system disk is an RBD clone of the template on the test
// bed's one-node cluster.
class SystemCephGuest : public SystemGuest {
protected:
    // Asks for the Ceph cluster in addition to what the base fixture needs.
    SystemCephGuest() : SystemGuest("libvirt,guest-image,ceph") {}
    // The configuration path goes into the environment first, because the base SetUp calls
    // vdaElement(), whose rbd commands inherit it to find the cluster.
    void SetUp() override {
        ::setenv("CEPH_CONF", bed.env("CEPH_CONF").c_str(), 1);
        SystemGuest::SetUp();
    }
    // Does more than return text: it creates the template, clones it and marks the clone. SetUp
    // calls it once, before the guest is defined. Every image name starts with the guest's name,
    // by which TearDown finds them.
    std::string vdaElement() override {
        tmpl = "rbd/" + name + "-tmpl";
        rbdSys = "rbd/" + name + "-sys";
        rescueImage = "rbd/" + name + "-rescue";
        const std::string raw = dir.file("base.raw");
        bool ok = false;
        // RBD images hold raw data, so the qcow2 template has to be converted before the import.
        run({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", bed.env("BASE_IMAGE"), raw}, &ok);
        EXPECT_TRUE(ok);
        importTemplate(raw, tmpl);
        std::string out = run({"rbd", "clone", tmpl + "@v1", rbdSys}, &ok);
        EXPECT_TRUE(ok) << out;
        // Grows the clone to 1 GiB so that the marker at 100 MiB lies inside it.
        out = run({"rbd", "resize", "--no-progress", "--size", "1G", rbdSys}, &ok);
        EXPECT_TRUE(ok) << out;
        writeMarker(qemuName(rbdSys), kSysMarker);
        return cephDisk(rbdSys, "vda");
    }
    void TearDown() override {
        // Removes the guest first, as an image that a running guest holds open cannot be deleted.
        SystemGuest::TearDown();
        // Clones go before the templates, because a snapshot with clones cannot be unprotected.
        // Listing the pool also catches images a failed task left behind. `rbd ls` prints names
        // without the pool, so they compare directly with the guest name.
        for (const auto& image : split(run({"rbd", "ls"})))
            if (image.starts_with(name + "-") && !image.ends_with("-tmpl")) run({"rbd", "rm", "--no-progress", image});
        for (const auto& t : {tmpl, rescueTmpl}) {
            // The rescue template's name is empty unless the test got as far as making it.
            if (t.empty()) continue;
            // The order is forced: a protected snapshot cannot be purged, and an image with
            // snapshots cannot be removed.
            run({"rbd", "snap", "unprotect", t + "@v1"});
            run({"rbd", "snap", "purge", "--no-progress", t});
            run({"rbd", "rm", "--no-progress", t});
        }
    }

    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Import, snapshot, protect: a clone is made from a snapshot, and one in the classic clone
    // format needs it protected. Each command depends on the one before it, and a failure is
    // recorded with its output.
    void importTemplate(const std::string& raw, const std::string& image) {
        bool ok = false;
        for (const std::vector<std::string>& argv : {std::vector<std::string>{"rbd", "import", "--no-progress", raw, image},
                                                     {"rbd", "snap", "create", image + "@v1"},
                                                     {"rbd", "snap", "protect", image + "@v1"}}) {
            const std::string out = run(argv, &ok);
            EXPECT_TRUE(ok) << out;
        }
    }
    // The name under which QEMU's tools open the image. Its `rbd:` prefix is also what makes the
    // marker helpers choose the raw format.
    std::string qemuName(const std::string& image) { return "rbd:" + image + ":conf=" + bed.env("CEPH_CONF"); }
    // The guest's QEMU logs in with the key libvirt holds under the secret's id, so no key appears
    // in the definition.
    std::string cephDisk(const std::string& image, const std::string& dev) {
        return "<disk type='network' device='disk'><driver name='qemu' type='raw'/>"
               "<auth username='admin'><secret type='ceph' uuid='" +
               bed.env("CEPH_SECRET_UUID") + "'/></auth><source protocol='rbd' name='" + image + "'><host name='" +
               bed.env("CEPH_MON_HOST") + "' port='" + bed.env("CEPH_MON_PORT_V1") + "'/></source><target dev='" + dev +
               "' bus='virtio'/></disk>";
    }

    // Image names with their pool, empty until set. `rescueImage` is only a name at first; the
    // agent creates that image.
    std::string tmpl, rbdSys, rescueImage, rescueTmpl;
};

// Reinstall of an RBD system disk (a new clone in place of the old one),
// then an RBD rescue disk in and out: it boots, and after the exit the
// cluster no longer has it.
TEST_F(SystemCephGuest, RbdSystemDiskReinstalledAndRbdRescueDiskComesAndGoes) {
    // Fails with a clear message here, rather than later as a guest that does not start.
    ASSERT_FALSE(bed.env("CEPH_SECRET_UUID").empty()) << "no libvirt secret for the cluster";
    ASSERT_TRUE(hasMarker(qemuName(rbdSys), kSysMarker));
    start();
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    // The template is given as a snapshot, `@v1`, because that is what a clone is made from. Only
    // the storage kind differs from the local request.
    Json body = reinstall(rbdSys, tmpl + "@v1", false, Json::array());
    body["sys_disk"]["StorageKind"] = "Ceph";
    auto t = runTask("/vm/ReInstall", body);
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    EXPECT_FALSE(hasMarker(qemuName(rbdSys), kSysMarker)) << "a fresh clone";
    // An image with `-new-` in its name would be a temporary one the task did not rename or
    // remove.
    EXPECT_EQ(run({"rbd", "ls"}).find("-new-"), std::string::npos) << "no temporary image left";
    waitAgent();

    const std::string raw = dir.file("rescue.raw");
    bool converted = false;
    run({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", bed.env("RESCUE_IMAGE"), raw}, &converted);
    ASSERT_TRUE(converted);
    // Stored in the field at once, so that TearDown removes the template even if the import or a
    // later step fails.
    rescueTmpl = "rbd/" + name + "-rtmpl";
    importTemplate(raw, rescueTmpl);
    // Taken after the reinstall, which changed the CPU count and the memory, so that it is the
    // right reference for leaving rescue mode.
    const std::string before = definition();
    // Unlike the local request it also names a monitor and the libvirt secret, which the guest
    // needs to reach the image. The same body is used to leave.
    const Json request = {{"vm_name", name},
                          {"passwd", "rescue-pass"},
                          {"rescue_system",
                           {{"StorageKind", "Ceph"},
                            {"Path", rescueImage},
                            {"SizeGB", 1},
                            {"BackingFile", rescueTmpl + "@v1"},
                            {"IsLinkedClone", true},
                            {"CephMonitor", {bed.env("CEPH_MON_HOST")}},
                            {"SecretId", bed.env("CEPH_SECRET_UUID")}}}};
    t = runTask("/vm/RescueSys", request);
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    waitAgent();
    EXPECT_NE(guestSh("cat /proc/cmdline").find(kRescueMarker), std::string::npos);

    t = runTask("/vm/ExitRescueSys", request);
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
    waitAgent();
    EXPECT_EQ(guestSh("cat /proc/cmdline").find(kRescueMarker), std::string::npos);
    // Leaving must undo precisely what entering changed, with network disks as with local ones.
    EXPECT_EQ(definition(), before);
    bool ok = true;
    // `rbd info` fails for an image that does not exist. It would fail without a cluster too, so
    // the log line below confirms the deletion from the agent's side.
    run({"rbd", "info", rescueImage}, &ok);
    EXPECT_FALSE(ok) << "the rescue image is gone";
    EXPECT_NE(agent.Log().find("Ceph救援系统磁盘删除成功"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
