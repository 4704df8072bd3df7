// Snapshots through the agent's HTTP API against the real hypervisor: a
// tiny TCG guest booted from the test bed's template with a real guest
// agent, a qcow2 system disk on the template, a qcow2 data disk (vdb) the
// guest writes markers to, and its seed CD-ROM.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/temp_dir.h"
#include "core/process.h"

#include <fmt/format.h>
#include <map>

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Waits at most 120 seconds. The result is the program's combined output if it ran, whatever its
// exit code, and the error's text if it did not run. `ok` becomes true only for a run that
// succeeded, so a caller that leaves it out ignores failure, as TearDown does on purpose.
std::string run(const std::vector<std::string>& argv, bool* ok = nullptr) {
    auto r = RunProcess(argv, std::chrono::seconds(120));
    if (ok) *ok = r && r->ok();
    return r ? r->combined() : r.error().text();
}

// The order matters in the tests built on this fixture: SetUp picks the guest's name and
// directories and extends the settings file, defineGuest makes the disks and the domain, and after
// that the test starts its own AgentProcess on those settings. Settings are therefore appended
// before the agent is constructed. The helpers look at the guest from three sides: virsh on the
// host, the guest agent inside, and the HTTP API.
class SnapshotGuest : public ::testing::Test {
protected:
    SnapshotGuest() : SnapshotGuest("libvirt,guest-image") {}
    explicit SnapshotGuest(const std::string& companions) : bed(companions) {}

    // Settles what the later steps share: the libvirt URI, a name for the guest, its directory
    // below GUEST_ROOT and a private temp_dir for the agent that the tests can check for
    // leftovers.
    void SetUp() override {
        ASSERT_TRUE(bed.ok());
        uri = bed.env("LIBVIRT_URI");
        // Walks from the temporary directory up to, but not including, the root, so that processes
        // of other users can traverse the whole path to the files below it.
        for (auto p = dir.path(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        std::mt19937 rng(std::random_device{}());
        // Both bounds are inclusive, so the names run from kvm800000 to kvm899999; a random one
        // keeps runs on the same host from meeting each other's domains and directories.
        name = "kvm" + std::to_string(std::uniform_int_distribution<int>(800000, 899999)(rng));
        gdir = bed.env("GUEST_ROOT") + "/" + name;
        tempDir = dir.file("tmp");
        fs::create_directories(gdir + "/config");
        fs::create_directories(tempDir);
        for (const auto& p : {gdir, gdir + "/config"}) ::chmod(p.c_str(), 0755);
        // The stream is a temporary, so the text is on file when the statement ends. The
        // [snapshot] table stays the last one in the file, and later appends rely on that: a bare
        // `virsh = ...` line added by a test still belongs to it.
        std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app)
            << "\n[snapshot]\ntemp_dir = \"" << tempDir << "\"\n";
    }
    // Also called between the sequences of SnapshotSequences, where there may be no guest yet; the
    // results are ignored for that reason.
    void TearDown() override {
        // Comes first because undefining a running domain would leave it running as a transient
        // one.
        run({"virsh", "-c", uri, "destroy", name});
        // libvirt refuses to undefine a domain that still has snapshot metadata unless this flag
        // drops the metadata with it.
        run({"virsh", "-c", uri, "undefine", name, "--snapshots-metadata"});
    }

    // Defines (and starts when `start`) the guest. With `rbdData` its data
    // disk is the RBD image rbdData (made here) instead of a local file.
    void defineGuest(bool start, const std::string& rbdData = "") {
        bool ok = false;
        // The three paths are members because the tests later compare them with what the domain
        // uses; `data` is set even when the data disk is an RBD image and no such file is made.
        sys = gdir + "/sys.qcow2";
        data = gdir + "/data.qcow2";
        iso = gdir + "/config/Cloud-Init.iso";
        // The system disk is an overlay: the guest's writes land in sys.qcow2 and the template
        // below it stays unchanged for the next guest.
        run({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", bed.env("BASE_IMAGE"), sys}, &ok);
        ASSERT_TRUE(ok);
        // The local-file form is the default and is replaced as a whole in the RBD branch. Both
        // forms use target vdb on virtio, so the guest sees /dev/vdb either way and the marker
        // helpers need not know which one it is.
        std::string dataDisk = "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                               data + "'/><target dev='vdb' bus='virtio'/></disk>";
        if (rbdData.empty()) {
            run({"qemu-img", "create", "-q", "-f", "qcow2", data, "64M"}, &ok);
            ASSERT_TRUE(ok);
        } else {
            // rbd takes a plain size in MiB, so 64 gives the same size as the 64M local file.
            const std::string out = run({"rbd", "create", "--size", "64", rbdData}, &ok);
            ASSERT_TRUE(ok) << out;
            dataDisk = "<disk type='network' device='disk'><driver name='qemu' type='raw'/>"
                       "<auth username='admin'><secret type='ceph' uuid='" +
                       bed.env("CEPH_SECRET_UUID") + "'/></auth><source protocol='rbd' name='" + rbdData +
                       "'><host name='" + bed.env("CEPH_MON_HOST") + "' port='" + bed.env("CEPH_MON_PORT_V1") +
                       "'/></source><target dev='vdb' bus='virtio'/></disk>";
        }
        // The stream must be closed before genisoimage reads the file, which the temporary
        // ensures.
        std::ofstream(gdir + "/config/meta-data") << "instance-id: " << name << "\n";
        // cidata is the volume label by which cloud-init recognises a NoCloud seed medium.
        run({"genisoimage", "-quiet", "-o", iso, "-V", "cidata", "-J", "-r", gdir + "/config/meta-data"}, &ok);
        ASSERT_TRUE(ok);
        // Type 'qemu' means plain emulation, so no KVM is needed on the host. The
        // org.qemu.guest_agent.0 channel is what virsh qemu-agent-command talks through; without
        // it waitAgent and guestSh could not reach the guest. The CD-ROM sits at hdd on IDE, the
        // name the tests look it up by.
        const std::string xml = dir.write(
            "guest.xml",
            "<domain type='qemu'><name>" + name +
                "</name><memory unit='MiB'>256</memory><vcpu>1</vcpu>"
                "<os><type arch='x86_64' machine='pc'>hvm</type><boot dev='hd'/></os><features><acpi/></features>"
                "<cpu mode='maximum'/><devices>"
                "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='" +
                iso +
                "'/><target dev='hdd' bus='ide'/><readonly/></disk>"
                "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                sys +
                "'/><target dev='vda' bus='virtio'/></disk>" +
                dataDisk +
                "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>"
                "<graphics type='vnc' autoport='yes' listen='127.0.0.1'/>"
                "</devices></domain>");
        // Defining makes the domain persistent, so it stays known to libvirt when it is shut off
        // or destroyed.
        run({"virsh", "-c", uri, "define", xml}, &ok);
        ASSERT_TRUE(ok);
        if (start) {
            run({"virsh", "-c", uri, "start", name}, &ok);
            ASSERT_TRUE(ok);
            ASSERT_TRUE(waitAgent()) << "the guest agent never answered";
        }
    }

    // Asks up to 120 times with a second between tries, so a slow emulated boot has at least two
    // minutes. The ping fails until the agent inside the guest runs, which makes a true result
    // proof that the guest has booted that far.
    bool waitAgent() {
        for (int i = 0; i < 120; ++i) {
            bool ok = false;
            run({"virsh", "-c", uri, "qemu-agent-command", name, R"({"execute":"guest-ping"})"}, &ok);
            if (ok) return true;
            std::this_thread::sleep_for(1s);
        }
        return false;
    }

    // Runs a shell command in the guest; its standard output.
    std::string guestSh(const std::string& script) {
        // guest-exec returns at once with a process id, not with the output, so the command is
        // started here and its end is polled for below. Only standard output comes back to the
        // caller; the exit code and the error output are not looked at.
        const Json cmd = {{"execute", "guest-exec"},
                          {"arguments", {{"path", "/bin/sh"}, {"arg", {"-c", script}}, {"capture-output", true}}}};
        bool ok = false;
        const std::string started = run({"virsh", "-c", uri, "qemu-agent-command", name, cmd.dump()}, &ok);
        EXPECT_TRUE(ok) << started;
        // With exceptions off, a reply that is not JSON gives a discarded value, for which
        // is_object() is false, so an error text from virsh ends in an empty result here.
        auto pid = Json::parse(started, nullptr, false);
        if (!pid.is_object()) return {};
        // A hundred polls 100 ms apart allow a command about ten seconds plus the time virsh
        // takes; a longer one counts as a test failure.
        for (int i = 0; i < 100; ++i) {
            const Json status = {{"execute", "guest-exec-status"}, {"arguments", {{"pid", pid["return"]["pid"]}}}};
            auto st = Json::parse(run({"virsh", "-c", uri, "qemu-agent-command", name, status.dump()}), nullptr, false);
            if (st.is_object() && st["return"].value("exited", false)) {
                // The guest agent sends the output base64-encoded and leaves the field out when
                // there was none, hence the empty default.
                auto outData = st["return"].value("out-data", std::string());
                ProcessOptions b64;
                b64.argv = {"base64", "-d"};
                b64.stdinData = outData;
                auto decoded = RunProcess(b64);
                return decoded && decoded->ok() ? decoded->out() : std::string();
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "guest command did not end: " << script;
        return {};
    }

    // Writes `marker` at the start of the data disk, from inside the guest.
    void writeMarker(const std::string& marker) {
        // dd's sync pads the marker with zero bytes to a full 512-byte sector and fsync waits
        // until it has reached the disk, so a snapshot taken right afterwards must contain it. The
        // marker serves as printf's format inside single quotes, so keep to plain letters, digits
        // and hyphens.
        guestSh("printf '" + marker + "' | dd of=/dev/vdb bs=512 count=1 conv=fsync,sync 2>/dev/null; sync");
    }
    std::string readMarker(size_t n) {
        // Dropping the page cache forces a read from the disk. This matters after a rollback with
        // memory: the restored RAM brings its old cache along, which could answer with the old
        // marker even if the disk had not been rolled back.
        return guestSh("echo 3 > /proc/sys/vm/drop_caches; dd if=/dev/vdb bs=" + std::to_string(n) +
                       " count=1 2>/dev/null");
    }

    test::HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
        return test::Http(method, bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body);
    }
    // Starts a task through `method path`; returns its final record.
    Json task(const std::string& method, const std::string& path, const std::string& body = "") {
        // Makes the request and hands back the record whatever its outcome; a FAILED task is no
        // failure here, because some tests expect one. Callers check `status` themselves.
        auto r = call(method, path, body);
        // A follow-up job of the previous operation may still hold the guest.
        for (int i = 0; i < 600 && r.body.find("正在执行其他操作") != std::string::npos; ++i) {
            // The refusal's text says that another operation is running. 600 tries 200 ms apart
            // give that operation about two minutes to let go of the guest.
            std::this_thread::sleep_for(200ms);
            r = call(method, path, body);
        }
        auto j = Json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.value("code", 0), 200) << r.body;
        if (!j.is_object() || !j["data"].is_object()) return {};
        return waitFinal(j["data"]["taskid"]);
    }
    // Polls up to 1200 times, 100 ms apart, until the record says SUCCESS or FAILED; other states
    // mean the task is still under way. A null result means that neither came in time.
    Json waitFinal(const std::string& id) {
        for (int i = 0; i < 1200; ++i) {
            auto t = Json::parse(call("GET", "/TaskStatus/" + id).body, nullptr, false);
            if (t.is_object() && t["data"].is_object()) {
                const std::string st = t["data"]["task"]["status"];
                if (st == "SUCCESS" || st == "FAILED") return t["data"]["task"];
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    // Gives the `info` array, or null when the reply holds no object as its data. Callers rely on
    // its order, oldest first and newest last.
    Json list() {
        auto j = Json::parse(call("GET", "/vm/snapshot/list?vm_name=" + name).body, nullptr, false);
        return j.is_object() && j["data"].is_object() ? j["data"]["info"] : Json();
    }
    std::string domState() {
        std::string s = run({"virsh", "-c", uri, "domstate", name});
        // virsh ends its answer with blank lines, so only the first line is kept, e.g. "shut off".
        return s.substr(0, s.find('\n'));
    }
    // The path a disk uses now, which is the active overlay once a snapshot was taken. The table's
    // heading and rule are skipped because their first word matches no device; an unknown device
    // gives an empty string.
    std::string diskSource(const std::string& dev) {
        std::string s = run({"virsh", "-c", uri, "domblklist", name});
        std::istringstream in(s);
        std::string d, src;
        while (in >> d) {
            // Takes the rest of the line, not one word, so a path with spaces stays whole. From "
            // vdb   /g/data.qcow2" `d` gets "vdb" and `src` gets "   /g/data.qcow2", whose leading
            // blanks are cut below.
            std::getline(in, src);
            if (d == dev) return src.substr(src.find_first_not_of(' '));
        }
        return {};
    }

    test::Testbed bed{"libvirt,guest-image"};
    test::TempDir dir;
    std::string uri, name, gdir, tempDir, sys, data, iso;
};

TEST_F(SnapshotGuest, MemorySnapshotAndRollbackOfARunningGuest) {
    defineGuest(true);
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    // The first state is written in two ways, as a marker on the data disk and as a file inside
    // the running guest; the second state below does the same with other values, so the rollback
    // can be judged on both.
    writeMarker("m1-marker");
    guestSh("echo one > /tmp/ram1");
    auto created = task("POST", "/vm/snapshot/create?vm_name=" + name);
    ASSERT_EQ(created.value("status", ""), "SUCCESS") << created.dump() << agent.Log();
    EXPECT_EQ(created["vm_name"], name);

    auto snaps = list();
    ASSERT_TRUE(snaps.is_array() && snaps.size() == 1) << snaps.dump();
    const std::string snap = snaps[0]["name"];
    EXPECT_TRUE(snaps[0]["is_current"].get<bool>());
    // An empty parent marks the first snapshot of the guest.
    EXPECT_EQ(snaps[0]["parent"], "");
    // The new overlay takes the disk file's stem, then "@" and the snapshot's name: data.qcow2 is
    // followed by data@<snap>.qcow2. The old file stays below it as the frozen state.
    EXPECT_EQ(diskSource("vdb"), gdir + "/data@" + snap + ".qcow2");
    EXPECT_EQ(diskSource("vda"), gdir + "/sys@" + snap + ".qcow2");
    EXPECT_EQ(diskSource("hdd"), iso) << "the CD-ROM keeps its medium";
    EXPECT_TRUE(fs::exists(gdir + "/" + name + "@" + snap + ".mem"));
    EXPECT_EQ(domState(), "running");
    // Creating a snapshot must not leave the guest's file systems frozen, or its next write would
    // hang.
    EXPECT_NE(run({"virsh", "-c", uri, "qemu-agent-command", name, R"({"execute":"guest-fsfreeze-status"})"})
                  .find("thawed"),
              std::string::npos);

    writeMarker("m2-marker");
    guestSh("echo two > /tmp/ram2");
    auto rolled = task("POST", "/vm/snapshot/rollback", Json{{"vm_name", name}, {"snapshot_name", snap}}.dump());
    ASSERT_EQ(rolled.value("status", ""), "SUCCESS") << rolled.dump() << agent.Log();
    EXPECT_EQ(rolled["snapshot_name"], snap);
    EXPECT_EQ(domState(), "running");
    // Only ram1 existed at the time of the snapshot. `cat` prints "one" and `ls` prints nothing
    // for the missing ram2, so exactly "one\n" shows that the later file is gone.
    EXPECT_EQ(guestSh("cat /tmp/ram1 2>/dev/null; ls /tmp/ram2 2>/dev/null"), "one\n");
    EXPECT_EQ(readMarker(9), "m1-marker");
    EXPECT_TRUE(fs::is_empty(tempDir)) << "the rewritten description is removed";
    // The path is the same as before the rollback, so it says nothing about the content; the
    // marker read above does that.
    EXPECT_EQ(diskSource("vdb"), gdir + "/data@" + snap + ".qcow2");
}

TEST_F(SnapshotGuest, ShutOffGuestGetsADiskOnlySnapshotAndBoots) {
    defineGuest(false);
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    auto created = task("POST", "/vm/snapshot/create?vm_name=" + name);
    ASSERT_EQ(created.value("status", ""), "SUCCESS") << created.dump() << agent.Log();
    auto snaps = list();
    ASSERT_TRUE(snaps.is_array() && snaps.size() == 1) << snaps.dump();
    const std::string snap = snaps[0]["name"];
    // There is no running memory to save, so no .mem file may appear, unlike for the running
    // guest.
    EXPECT_FALSE(fs::exists(gdir + "/" + name + "@" + snap + ".mem"));
    EXPECT_EQ(domState(), "shut off");
    // The frozen layer below the new overlay belongs to the guest although
    // its definition names only the overlay.
    auto removal = task("DELETE", "/DelLocalDataDisk", Json{{"DataDisks", {{{"Path", data}, {"SizeGB", 1}}}}}.dump());
    EXPECT_EQ(removal.value("status", ""), "FAILED") << removal.dump();
    // The message has to name the guest that still needs the file, which tells the user why the
    // removal was refused.
    EXPECT_NE(removal.value("error_msg", "").find(name), std::string::npos) << removal.dump();
    EXPECT_TRUE(fs::exists(data));
    auto rolled = task("POST", "/vm/snapshot/rollback", Json{{"vm_name", name}, {"snapshot_name", snap}}.dump());
    ASSERT_EQ(rolled.value("status", ""), "SUCCESS") << rolled.dump() << agent.Log();
    // Rolling back starts the guest even though it was shut off when the snapshot was taken;
    // waitAgent then shows that the restored disks really boot.
    EXPECT_EQ(domState(), "running");
    EXPECT_TRUE(waitAgent());
}

// What a refused request must not change: the guest's run (its domain id
// changes when it is restarted), its state, its files (names and inodes),
// its disks' sources, its data disk's content.
struct GuestPicture {
    std::string id, state, vda, vdb;
    // File name to inode number. A file deleted and made again under its old name would look the
    // same by name, but is likely to show up by its inode.
    std::map<std::string, ino_t> files;
    bool operator==(const GuestPicture&) const = default;
};

TEST_F(SnapshotGuest, RefusedRequestsChangeNothing) {
    defineGuest(true);
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    writeMarker("keep-me");
    // Called before and after each request that must be refused; comparing the two pictures shows
    // side effects that an error message alone would hide.
    auto picture = [&] {
        GuestPicture p;
        p.id = run({"virsh", "-c", uri, "domid", name});
        p.state = domState();
        p.vda = diskSource("vda");
        p.vdb = diskSource("vdb");
        for (const auto& f : fs::directory_iterator(gdir)) {
            struct stat st {};
            ::stat(f.path().c_str(), &st);
            p.files[f.path().filename().string()] = st.st_ino;
        }
        return p;
    };
    auto rollback = [&](const std::string& snap) {
        return call("POST", "/vm/snapshot/rollback", Json{{"vm_name", name}, {"snapshot_name", snap}}.dump());
    };
    // A refusal may come in two forms: at once with code 400, the reason being in the body, or as
    // an accepted task that ends FAILED with the reason in error_msg. Either is accepted as long
    // as the reason contains `text`.
    auto expectRefused = [&](const test::HttpResult& r, const std::string& text) {
        auto j = Json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.body;
        if (j["code"] == 400) {
            EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
            return;
        }
        auto t = waitFinal(j["data"]["taskid"]);
        EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
        EXPECT_NE(t.value("error_msg", "").find(text), std::string::npos) << t.dump();
    };

    // No snapshot at all.
    GuestPicture before = picture();
    expectRefused(rollback("snap-1"), "没有快照 snap-1");
    EXPECT_EQ(picture(), before);

    // Two creations at once: one is refused at once, the other snapshots.
    test::HttpResult first, second;
    // Each thread writes its own result and both are joined before either is read, so no lock is
    // needed. `call` is used and not `task`, since `task` would repeat the refused request until
    // it succeeded and hide the refusal.
    std::thread a([&] { first = call("POST", "/vm/snapshot/create?vm_name=" + name); });
    std::thread b([&] { second = call("POST", "/vm/snapshot/create?vm_name=" + name); });
    a.join();
    b.join();
    // Either request may win the race; the one whose answer carries a task id was accepted, and
    // the checks below follow that choice.
    const bool firstWon = first.body.find("taskid") != std::string::npos;
    const auto& refused = firstWon ? second : first;
    const auto& accepted = firstWon ? first : second;
    EXPECT_NE(refused.body.find(R"("code":400)"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("正在执行其他操作"), std::string::npos) << refused.body;
    auto j = Json::parse(accepted.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["data"].is_object()) << accepted.body;
    ASSERT_EQ(waitFinal(j["data"]["taskid"]).value("status", ""), "SUCCESS") << agent.Log();
    // The refused request must not have left a snapshot of its own.
    ASSERT_EQ(list().size(), 1u);
    const std::string older = list()[0]["name"];
    // A second snapshot makes the first one no longer current, which the `older` row of the table
    // below needs. `task` waits here if the guest is still held by work of the first creation.
    ASSERT_EQ(task("POST", "/vm/snapshot/create?vm_name=" + name).value("status", ""), "SUCCESS") << agent.Log();
    ASSERT_EQ(list().size(), 2u);
    const std::string current = list()[1]["name"];

    // Taken anew because the two snapshots have changed the disks' sources and the directory's
    // files.
    before = picture();
    // Each name goes with a part of the message expected for it: an unknown snapshot, one that
    // exists but is not the current one, a name with forbidden characters, and one with a
    // forbidden first character.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"snap-1", "没有快照 snap-1"},
        {older, "不是虚拟机"},
        {"../x", "非法字符"},
        {"-x", "不能以"},
    };
    for (const auto& [snap, text] : refusals) {
        SCOPED_TRACE(snap);
        expectRefused(rollback(snap), text);
        EXPECT_EQ(picture(), before);
    }
    // vm_name is missing in the first two and empty in the third; both cases must give the same
    // answer.
    for (const char* path : {"/vm/snapshot/create", "/vm/snapshot/list", "/vm/snapshot/create?vm_name="}) {
        auto r = call(std::string(path).find("list") != std::string::npos ? "GET" : "POST", path);
        EXPECT_EQ(r.body, R"({"code":400,"msg":"error","data":"必须提供 vm_name"})") << path;
    }

    // A disk attached after the snapshot cannot be restored: refused, naming it.
    const std::string later = gdir + "/later.qcow2";
    bool ok = false;
    run({"qemu-img", "create", "-q", "-f", "qcow2", later, "16M"}, &ok);
    ASSERT_TRUE(ok);
    // --persistent puts the disk into the running guest and its stored definition, so it is part
    // of the guest whichever of the two is consulted.
    const std::string attached = run({"virsh", "-c", uri, "attach-disk", name, later, "vdc", "--driver", "qemu",
                                      "--subdriver", "qcow2", "--persistent"},
                                     &ok);
    ASSERT_TRUE(ok) << attached;
    // Attaching the disk brought a new file into the directory, so the earlier picture no longer
    // fits.
    before = picture();
    expectRefused(rollback(current), "vdc");
    EXPECT_EQ(picture(), before);

    EXPECT_EQ(domState(), "running");
    EXPECT_NE(run({"virsh", "-c", uri, "qemu-agent-command", name, R"({"execute":"guest-fsfreeze-status"})"})
                  .find("thawed"),
              std::string::npos);
    EXPECT_EQ(readMarker(7), "keep-me");
}

// Sequences of snapshots, writes, deletions and rollbacks. A step is one of
// "w<hex byte>" (fill the data disk's first sector with that byte), "s<X>"
// (take a snapshot, remembered as X), "d<X>" (delete it), "r<X>" (roll back
// to it), "=<hex byte>" (after the chain jobs ended, the data disk's first
// sector holds that byte, read through its chain with qemu-io), "x<X>"
// (delete X while every chain repair fails), "m<X>" (take snapshot X while
// the merge it starts is held: the guest stays claimed until the merge is
// let go) or "l<n>" (after the chain jobs ended, the data disk's chain holds
// n files, and no other file of the data disk is left in its directory).
struct Sequence {
    std::string what;
    std::vector<std::string> steps;
};

class SnapshotSequences : public SnapshotGuest, public ::testing::WithParamInterface<bool> {
protected:
    // The test parameter: true runs the table on a running guest, false on one that is shut off.
    // The two take different ways to write a sector and to end a rollback.
    bool running() const { return GetParam(); }

    // virsh and qemu-img as the agent runs them: the real programs, except
    // that the chain jobs' commands (virsh blockpull, blockcommit; qemu-img
    // rebase, commit) fail while the file `failing` exists, and the merge's
    // (virsh blockcommit, qemu-img commit) wait while `holding` exists.
    std::string gatedProgram(const std::string& program, const std::string& failOn, const std::string& holdOn) {
        // Resolves the real program's full path now, so the script can exec it without finding
        // itself. `failOn` and `holdOn` are shell case patterns, with | between alternatives,
        // compared with each argument. The flag files are looked up on every call, so a test can
        // switch a fault on and off while the agent runs. A hold ends by itself after 1200 waits
        // of 0.1 s, about two minutes.
        const std::string real = run({"sh", "-c", "command -v " + program});
        const std::string path = dir.write(program + "-gated",
                                           "#!/bin/sh\n"
                                           "for a in \"$@\"; do\n"
                                           "  case \"$a\" in\n"
                                           "    " +
                                               failOn + ") [ -e '" + failing +
                                               "' ] && { echo 'injected failure' >&2; exit 1; } ;;\n"
                                               "  esac\n"
                                               "  case \"$a\" in\n"
                                               "    " +
                                               holdOn + ") n=0; while [ -e '" + holding +
                                               "' ] && [ $n -lt 1200 ]; do sleep 0.1; "
                                               "n=$((n + 1)); done ;;\n"
                                               "  esac\n"
                                               "done\n"
                                               "exec " +
                                               real.substr(0, real.find('\n')) + " \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The bed's settings (ending in the [snapshot] table) with the gated
    // programs.
    void gateTools() {
        // Both paths are written into the scripts as text, so they must be set before gatedProgram
        // is called. Only the agent gets the gated programs; the test's own virsh and qemu-img
        // calls go to the real ones and are not held or failed.
        failing = dir.file("fail-chain-jobs");
        holding = dir.file("hold-merge");
        std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app)
            << "virsh = \"" << gatedProgram("virsh", "blockpull|blockcommit", "blockcommit") << "\"\n"
            << "\n[disk]\nqemu_img = \"" << gatedProgram("qemu-img", "rebase|commit", "commit") << "\"\n";
    }
    // Ties a flag file to a scope: it exists from construction to the closing brace and is also
    // removed when a failed ASSERT_ leaves early, so a fault cannot leak into the next step.
    struct Flag {
        std::string path;
        explicit Flag(std::string p) : path(std::move(p)) { std::ofstream touch(path); }
        ~Flag() { std::filesystem::remove(path); }
    };
    std::string failing, holding;

    // The files of the data disk's chain, active file first.
    std::vector<std::string> dataChain() {
        // -U lets qemu-img read images that a running guest has open, and --backing-chain makes
        // the output an array with one entry per layer.
        auto info = Json::parse(run({"qemu-img", "info", "-U", "--output=json", "--backing-chain", diskSource("vdb")}),
                                nullptr, false);
        std::vector<std::string> files;
        if (info.is_array())
            for (const auto& layer : info) files.push_back(layer.value("filename", ""));
        return files;
    }

    void fill(const std::string& byte) {
        if (running()) {
            // The byte comes in hex, but tr wants three octal digits: "11" is 17 and becomes \021,
            // "55" is 85 and becomes \125. The sector of zeros is turned into that byte and
            // flushed, so a snapshot in the next step includes it.
            guestSh("dd if=/dev/zero bs=512 count=1 2>/dev/null | tr '\\000' '\\" +
                    fmt::format("{:03o}", std::stoi(byte, nullptr, 16)) +
                    "' | dd of=/dev/vdb bs=512 count=1 conv=fsync 2>/dev/null; sync");
        } else {
            // Without a running guest nobody holds the image, so qemu-io can write straight into
            // the active file. The files below it are left alone, just as with a guest's write.
            bool ok = false;
            const std::string out =
                run({"qemu-io", "-f", "qcow2", "-c", "write -P 0x" + byte + " 0 512", diskSource("vdb")}, &ok);
            ASSERT_TRUE(ok) << out;
        }
    }
    // No block job on either disk (chain jobs ended).
    void waitChainJobs() {
        // Two things must hold: no block job on either disk of a running guest, and no operation
        // holding the guest. The second covers the shut-off guest, whose chain is worked on by
        // qemu-img, where libvirt has no block job to report. The claim is tested last, as the
        // probe starts a task of its own. Gives up after 600 rounds of 200 ms plus the time of the
        // calls.
        for (int i = 0; i < 600; ++i) {
            bool quiet = true;
            for (const char* dev : {"vda", "vdb"})
                if (run({"virsh", "-c", uri, "blockjob", name, dev}).find("No current block job") == std::string::npos &&
                    domState() == "running")
                    quiet = false;
            if (quiet && !claimed()) return;
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "chain jobs never ended";
    }
    // Whether an operation still holds the guest: a listing is free, so
    // ask with a rollback of a name that cannot exist and see the refusal.
    bool claimed() {
        auto r = call("POST", "/vm/snapshot/rollback", Json{{"vm_name", name}, {"snapshot_name", "probe-none"}}.dump());
        if (r.body.find("正在执行其他操作") != std::string::npos) return true;
        // Not claimed: the probe became a rollback that is refused before
        // it touches anything; let it end.
        auto j = Json::parse(r.body, nullptr, false);
        if (j.is_object() && j["data"].is_object()) waitFinal(j["data"]["taskid"]);
        return false;
    }
    // Opens the active file read-only and shared, so it works beside a running guest, and resolves
    // the sector through the layers below. A mismatch is looked for in qemu-io's output as well as
    // in its exit code. On failure the whole chain is printed.
    void expectSector(const std::string& byte, const std::string& where) {
        bool ok = false;
        const std::string out = run(
            {"qemu-io", "-r", "-U", "-f", "qcow2", "-c", "read -P 0x" + byte + " 0 512", diskSource("vdb")}, &ok);
        EXPECT_TRUE(ok && out.find("Pattern verification failed") == std::string::npos)
            << where << ": expected 0x" << byte << "\n" << out << "\n" << run({"qemu-img", "info", "-U", "--backing-chain", diskSource("vdb")});
    }
    // The last one listed, or an empty string without snapshots, which is what the first "s" step
    // compares the new name with.
    std::string newestSnapshot() {
        auto l = list();
        return l.is_array() && !l.empty() ? l.back()["name"].get<std::string>() : std::string();
    }
};

// In the first row sector 0 is 11 when A is taken, 22 when B is taken and 33 at the end; deleting
// B and rolling back to A must give 11 again. A snapshot thus stands for the bytes written before
// it, and a rollback discards those written after it.
TEST_P(SnapshotSequences, DisksKeepEachSnapshotsState) {
    // The file counts in the row about a failed pull add up like this: data.qcow2 and the overlays
    // of A and B are three files, and xB leaves all three because the repair fails. Snapshot C
    // adds a fourth and its merge brings the chain back to three. After C is deleted and A rolled
    // back to, two remain: the file with A's state and the active overlay.
    const std::vector<Sequence> table = {
        {"delete the newest, roll back to the older",
         {"w11", "sA", "w22", "sB", "w33", "dB", "rA", "=11"}},
        {"a snapshot after a deletion keeps all written before it; then back to the first",
         {"w11", "sA", "w22", "sB", "w33", "dB", "w44", "sC", "w55", "rC", "=44", "dC", "rA", "=11"}},
        {"deleting an older snapshot keeps the newer one's state",
         {"w11", "sA", "w22", "sB", "w33", "dA", "rB", "=22"}},
        {"deleting the only snapshot folds the disk back onto its base", {"w11", "sA", "w22", "dA", "=22"}},
        {"the layer a failed pull left is merged below the next snapshot's state",
         {"w11", "sA", "w22", "sB", "w33", "xB", "l3", "w44", "mC", "l3", "w55", "rC", "=44", "dC", "rA", "=11", "l2"}},
        {"the layers a failed fold onto the base left are merged below the next snapshot's state",
         {"w11", "sA", "w22", "sB", "w33", "dA", "xB", "l3", "w44", "mC", "l3", "w55", "rC", "=44", "dC", "=44", "l1"}},
    };
    // Must precede the agent's start, since the agent gets its programs from the settings.
    gateTools();
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    for (const auto& seq : table) {
        SCOPED_TRACE(seq.what);
        // One agent serves the whole table, so every sequence replaces the guest under the same
        // name: first the domain goes with its snapshot metadata, then its files. Left-over
        // overlays would upset the "l" steps, which look at the files in this directory. The
        // config directory stays, as defineGuest writes into it.
        TearDown();
        for (const auto& f : fs::directory_iterator(gdir))
            if (f.is_regular_file()) fs::remove(f.path());
        defineGuest(running());
        // From a step's letter to the name the agent gave that snapshot; the agent chooses the
        // names, so they are known only after creation.
        std::map<std::string, std::string> names;
        for (const auto& step : seq.steps) {
            SCOPED_TRACE(step);
            const std::string arg = step.substr(1);
            switch (step[0]) {
                case 'w':
                    fill(arg);
                    break;
                case 's': {
                    const auto before = newestSnapshot();
                    auto t = task("POST", "/vm/snapshot/create?vm_name=" + name);
                    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
                    // Listed last even when taken in the same second as its parent.
                    names[arg] = newestSnapshot();
                    // An unchanged newest name would mean that the new snapshot is missing or not
                    // listed last, and later steps would act on the wrong one.
                    ASSERT_NE(names[arg], before) << list().dump();
                    break;
                }
                case 'd': {
                    // Waits before, so the deletion finds a settled chain, and again after it,
                    // since the task may end before its work on the chain does.
                    waitChainJobs();
                    auto t = task("DELETE", "/vm/snapshot/delete",
                                  Json{{"vm_name", name}, {"snapshot_name", names[arg]}}.dump());
                    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
                    waitChainJobs();
                    break;
                }
                case 'r': {
                    waitChainJobs();
                    auto t = task("POST", "/vm/snapshot/rollback",
                                  Json{{"vm_name", name}, {"snapshot_name", names[arg]}}.dump());
                    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
                    EXPECT_EQ(domState(), "running");
                    // The rollback has started the guest. The shut-off variant stops it again,
                    // because the next "w" step writes to the image file directly and the guest
                    // must not have it open.
                    if (!running()) run({"virsh", "-c", uri, "destroy", name});
                    break;
                }
                case '=':
                    waitChainJobs();
                    expectSector(arg, step);
                    // Adds the agent's log once, as expectSector does not have it at hand.
                    if (HasFailure()) ADD_FAILURE() << agent.Log();
                    break;
                case 'x': {
                    waitChainJobs();
                    // Stays in force until the closing brace, past waitChainJobs: the repairs run
                    // after the task has ended and must still meet the fault. The task itself is
                    // expected to succeed, because the snapshot is gone even if its layer is not
                    // yet merged.
                    Flag fail(failing);
                    auto t = task("DELETE", "/vm/snapshot/delete",
                                  Json{{"vm_name", name}, {"snapshot_name", names[arg]}}.dump());
                    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
                    waitChainJobs();
                    break;
                }
                case 'm': {
                    waitChainJobs();
                    // Created before the request so that the merge cannot slip through. The task
                    // still ends with SUCCESS while the merge waits, and the claim checked below
                    // shows that the guest is not released in the meantime. The brace removes the
                    // file and lets the merge go on.
                    Flag hold(holding);
                    auto t = task("POST", "/vm/snapshot/create?vm_name=" + name);
                    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent.Log();
                    names[arg] = newestSnapshot();
                    EXPECT_TRUE(claimed()) << "the merge holds the guest";
                    break;
                }
                case 'l': {
                    waitChainJobs();
                    const auto chain = dataChain();
                    EXPECT_EQ(chain.size(), std::stoul(arg))
                        << run({"qemu-img", "info", "-U", "--backing-chain", diskSource("vdb")}) << agent.Log();
                    // A merged layer must be deleted as well as taken out of the chain. Only names
                    // starting with "data" count, so the system disk's files and the memory files
                    // are passed over.
                    for (const auto& f : fs::directory_iterator(gdir)) {
                        const std::string file = f.path().filename().string();
                        if (!file.starts_with("data")) continue;
                        EXPECT_NE(std::find(chain.begin(), chain.end(), f.path().string()), chain.end())
                            << file << " is left outside the chain";
                    }
                    break;
                }
            }
            // An ASSERT_ inside fill or defineGuest leaves only that helper; without this check
            // the sequence would go on with a broken guest.
            if (HasFatalFailure()) return;
        }
        // Picks the row that deletes its only snapshot: it ends in "dA", "=22" with a single name.
        // The row ending in "rB", "=22" does not match, as its guest still has a snapshot.
        if (seq.steps.back() == "=22" && seq.steps[seq.steps.size() - 2] == "dA" && names.size() == 1) {
            // The only snapshot gone: the disk is its base file again and
            // no overlay of either disk is left.
            EXPECT_EQ(diskSource("vdb"), data);
            EXPECT_EQ(diskSource("vda"), sys);
            for (const auto& f : fs::directory_iterator(gdir))
                EXPECT_EQ(f.path().filename().string().find('@'), std::string::npos) << f.path();
            EXPECT_TRUE(list().is_null());
        }
    }
}

// A program of the agent's settings that fails for one subcommand and runs
// the real program for every other.
std::string failingProgram(test::TempDir& dir, const std::string& program, const std::string& subcommand) {
    // Unlike the gated programs this one cannot be switched: it fails whenever an argument equals
    // `subcommand` exactly. Any test step of the agent that needs the subcommand fails with it, so
    // choose one that the steps before the expected failure do not use.
    const std::string real = run({"sh", "-c", "command -v " + program});
    const std::string path = dir.write(program + "-failing",
                                       "#!/bin/sh\n"
                                       "for a in \"$@\"; do [ \"$a\" = " + subcommand +
                                           " ] && { echo 'injected failure' >&2; exit 1; }; done\n"
                                           "exec " + real.substr(0, real.find('\n')) + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Reads a disk's first bytes through its whole chain, as text (qemu-io's
// dump shows letters and digits as they are).
std::string diskText(const std::string& file, size_t n) {
    // Dump lines are told from qemu-io's other output by the colon after the eight-digit offset.
    // The text column follows the last pair of blanks, so text with two blanks in a row would be
    // cut. A dump line covers 16 bytes, and the pieces are joined and trimmed to `n`.
    const std::string out = run({"qemu-io", "-r", "-U", "-f", "qcow2", "-c", "read -v 0 " + std::to_string(n), file});
    std::string text;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // "00000000:  66 32 ...  f2-marker"
        if (line.size() < 10 || line[8] != ':') continue;
        const auto two = line.rfind("  ");
        if (two != std::string::npos) text += line.substr(two + 2);
    }
    return text.substr(0, n);
}

TEST_F(SnapshotGuest, FailedOverlayCreationInARollbackKeepsTheOldOverlay) {
    defineGuest(true);
    // Opens a new table after [snapshot], so a setting for the snapshot table could no longer be
    // appended after it. defineGuest has already run, and with the real qemu-img in any case.
    std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app)
        << "\n[disk]\nqemu_img = \"" << failingProgram(dir, "qemu-img", "create") << "\"\n";
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    writeMarker("f1marker");
    auto created = task("POST", "/vm/snapshot/create?vm_name=" + name);
    ASSERT_EQ(created.value("status", ""), "SUCCESS") << created.dump() << agent.Log();
    const std::string snap = list()[0]["name"];
    writeMarker("f2marker");
    // The file that a rollback replaces. Its inode is kept, because a new overlay would have the
    // same path and only the inode would tell the two apart.
    const std::string active = diskSource("vdb");
    struct stat was {};
    ASSERT_EQ(::stat(active.c_str(), &was), 0);

    auto rolled = task("POST", "/vm/snapshot/rollback", Json{{"vm_name", name}, {"snapshot_name", snap}}.dump());
    EXPECT_EQ(rolled.value("status", ""), "FAILED") << rolled.dump();
    // The message says that creating the new overlay for vda failed, so the error has to name the
    // disk and the step.
    EXPECT_NE(rolled.value("error_msg", "").find("创建磁盘 vda 的新覆盖层失败"), std::string::npos) << rolled.dump();
    struct stat now {};
    ASSERT_EQ(::stat(active.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino) << "the old overlay stays in place";
    EXPECT_EQ(diskText(active, 8), "f2marker") << "with what was written after the snapshot";
    EXPECT_EQ(diskSource("vdb"), active);
    // No half-made overlay may stay behind under a temporary name.
    for (const auto& f : fs::directory_iterator(gdir))
        EXPECT_EQ(f.path().filename().string().find(".rollback-"), std::string::npos) << f.path();
    EXPECT_TRUE(fs::is_empty(tempDir));
}

// A guest with a local system disk and an RBD data disk on the test bed's
// one-node cluster.
class SnapshotCephGuest : public SnapshotGuest {
protected:
    // Asks the test bed for the cluster besides the companions that the base fixture uses.
    SnapshotCephGuest() : SnapshotGuest("libvirt,guest-image,ceph") {}
    void SetUp() override {
        SnapshotGuest::SetUp();
        // A fatal failure in the base SetUp returns from that call only, so it has to be checked
        // before going on.
        if (HasFatalFailure()) return;
        ASSERT_FALSE(bed.env("CEPH_SECRET_UUID").empty()) << "no libvirt secret for the cluster";
        ::setenv("CEPH_CONF", bed.env("CEPH_CONF").c_str(), 1);
        image = "rbd/" + name + "-data";
    }
    void TearDown() override {
        // The order is needed: the guest must let go of the image first, and rbd refuses to remove
        // an image that still has snapshots, so those are purged before the removal.
        SnapshotGuest::TearDown();
        run({"rbd", "snap", "purge", image});
        run({"rbd", "rm", image});
    }
    std::string snaps() { return run({"rbd", "snap", "ls", "--format", "json", image}); }
    // Takes an image or image@snapshot and returns the hash of its full content. The file is named
    // after the part behind the slash, so the image and its snapshot get different files.
    std::string exportOf(const std::string& what) {
        const std::string out = dir.file(what.substr(what.find('/') + 1) + ".raw");
        // rbd export does not overwrite an existing file.
        fs::remove(out);
        bool ok = false;
        const std::string msg = run({"rbd", "export", "--no-progress", what, out}, &ok);
        EXPECT_TRUE(ok) << msg;
        // sha256sum prints 64 hex digits and then the file's name; the name is cut off because it
        // differs between the two exports that are compared.
        return run({"sha256sum", out}).substr(0, 64);
    }
    std::string image;
};

TEST_F(SnapshotCephGuest, RbdDiskIsSnapshottedByTheClusterAndRolledBack) {
    defineGuest(true, image);
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    writeMarker("c1-marker");
    auto created = task("POST", "/vm/snapshot/create?vm_name=" + name);
    ASSERT_EQ(created.value("status", ""), "SUCCESS") << created.dump() << agent.Log();
    const std::string snap = list()[0]["name"];
    // The cluster's snapshot carries the same name as libvirt's. The quotes in the search make it
    // match a whole JSON string and not a part of a longer name.
    EXPECT_NE(snaps().find("\"" + snap + "\""), std::string::npos) << snaps();
    const std::string described = run({"virsh", "-c", uri, "snapshot-dumpxml", name, snap});
    // libvirt is told to leave vdb out of its own snapshot, since the cluster takes that one; vda
    // still gets a local overlay, as the next check shows.
    EXPECT_NE(described.find("<disk name='vdb' snapshot='no'"), std::string::npos) << described;
    EXPECT_EQ(diskSource("vda"), gdir + "/sys@" + snap + ".qcow2");

    writeMarker("c2-marker");
    auto rolled = task("POST", "/vm/snapshot/rollback", Json{{"vm_name", name}, {"snapshot_name", snap}}.dump());
    ASSERT_EQ(rolled.value("status", ""), "SUCCESS") << rolled.dump() << agent.Log();
    // Compares the entire image with the snapshot, which goes further than the marker: a block
    // left from after the snapshot would change the hash.
    EXPECT_EQ(exportOf(image), exportOf(image + "@" + snap));
    EXPECT_EQ(readMarker(9), "c1-marker");

    auto deleted = task("DELETE", "/vm/snapshot/delete", Json{{"vm_name", name}, {"snapshot_name", snap}}.dump());
    ASSERT_EQ(deleted.value("status", ""), "SUCCESS") << deleted.dump() << agent.Log();
    // Deleting must remove the snapshot on the cluster too, not just libvirt's record of it.
    EXPECT_EQ(snaps().find(snap), std::string::npos) << snaps();
}

TEST_F(SnapshotCephGuest, FailedCreationRemovesItsRbdSnapshotAndThawsTheGuest) {
    defineGuest(true, image);
    // Needs no table heading, because SetUp left [snapshot] open at the end of the file. The
    // agent's other virsh calls still reach the real program, so just the creation step itself
    // fails.
    std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app)
        << "virsh = \"" << failingProgram(dir, "virsh", "snapshot-create-as") << "\"\n";
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    auto created = task("POST", "/vm/snapshot/create?vm_name=" + name);
    EXPECT_EQ(created.value("status", ""), "FAILED") << created.dump();
    // Parsed rather than searched for a name, since a failed creation gives the test no name to
    // look for; an empty array is the proof.
    const auto left = Json::parse(snaps(), nullptr, false);
    EXPECT_TRUE(left.is_array() && left.empty()) << "no snapshot left on the image: " << left.dump();
    EXPECT_TRUE(list().is_null() || list().empty());
    EXPECT_EQ(domState(), "running");
    EXPECT_NE(run({"virsh", "-c", uri, "qemu-agent-command", name, R"({"execute":"guest-fsfreeze-status"})"})
                  .find("thawed"),
              std::string::npos);
    // The system disk is still on its first file, so no overlay was put in place before the
    // failure or it was taken back.
    EXPECT_EQ(diskSource("vda"), sys);
}

// Runs the whole table twice, and the suffix in the test's name tells which state of the guest
// failed.
INSTANTIATE_TEST_SUITE_P(RunningAndShutOff, SnapshotSequences, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Running" : "ShutOff"; });

}  // namespace
}  // namespace vantrel
