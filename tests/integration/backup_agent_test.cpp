// Disk backup and restore through the agent's HTTP API against the real
// hypervisor and the test bed's one-node Ceph: tiny TCG guests of the bed's
// template with their guest agent (tests/support/agent_guest.h), copies
// throttled with the block-copy bandwidth and ended by cancels and short
// deadlines, never by waiting long.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_guest.h"
#include "../support/agent_process.h"
#include "../support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::RunTool;

// Each test gets a fresh bed, one guest on it and, once startAgent runs, one agent. Tests define
// the guest themselves, because they differ in its disks and its agent channel. Requests go over
// HTTP, and results are checked from outside with qemu-img, virsh and the files on disk, not only
// by what the agent reports.
class BackupAgent : public ::testing::Test {
protected:
    // The list names what the bed brings up. The Ceph fixture passes a longer list through the
    // other constructor.
    BackupAgent() : BackupAgent("libvirt,guest-image") {}
    explicit BackupAgent(const std::string& companions) : bed(companions) {}

    void SetUp() override {
        ASSERT_TRUE(bed.ok());
        // Kept from before the first rewrite. startAgent builds each configuration from this text,
        // so sections of an earlier start in the same test do not pile up; a second [backup] table
        // would be invalid TOML.
        baseConfig = test::TempDir::read(bed.env("VANTREL_CONFIG"));
        store = bed.env("STORAGE_ROOT");
        backups = store + "/backups";
        // Opened to all users right after, so that a process under another account can create its
        // target here.
        fs::create_directories(backups);
        ::chmod(backups.c_str(), 0777);
        guest.emplace(bed, store);
    }
    // The agent ends first, while the guest and the bed it talks to are still there.
    void TearDown() override { agent.reset(); }

    // (Re)starts the agent with `sections` (TOML) after the bed's settings.
    void startAgent(const std::string& sections) {
        // The old agent has to be gone before the new one starts, since both use the same port,
        // configuration path and log file. The guest is not touched and keeps its state across the
        // restart.
        agent.reset();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before the agent below reads it.
        std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::trunc) << baseConfig << "\n" << sections << "\n";
        agent.emplace(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
    }

    // A null body is sent as an empty one. A reply that is not JSON comes back under "raw", so
    // that value("code", 0) yields 0 and the failure message still shows the text.
    Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
        auto r = test::Http(method, bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}},
                            body.is_null() ? "" : body.dump());
        auto j = Json::parse(r.body, nullptr, false);
        return j.is_discarded() ? Json{{"raw", r.body}} : j;
    }
    // Starts a task; its id (empty on refusal, with a test failure).
    std::string start(const std::string& path, const Json& body) {
        auto j = call("POST", path, body);
        EXPECT_EQ(j.value("code", 0), 200) << j.dump();
        // A refused request has no object under "data"; indexing the missing key yields null, so
        // the result is an empty id.
        return j.is_object() && j["data"].is_object() ? j["data"].value("taskid", "") : "";
    }
    // Null when the reply has no data object, which is why the pollers test the type before they
    // look at the status.
    Json record(const std::string& id) {
        auto t = call("GET", "/TaskStatus/" + id);
        return t.is_object() && t["data"].is_object() ? t["data"]["task"] : Json();
    }
    // Polls until the task has ended either way; a cancelled task ends as FAILED too. It gives up
    // with null after 3000 rounds of 100 ms, five minutes plus the time of the requests.
    Json waitFinal(const std::string& id) {
        for (int i = 0; i < 3000; ++i) {
            auto t = record(id);
            if (t.is_object() && (t["status"] == "SUCCESS" || t["status"] == "FAILED")) return t;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    // Up to 600 rounds of 100 ms, about a minute. It samples, so a status held for less than one
    // round can be missed; use it for states that last.
    bool waitStatus(const std::string& id, const std::string& status) {
        for (int i = 0; i < 600; ++i) {
            if (record(id).value("status", "") == status) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Tells only that the file has appeared. For a throttled or slow copy that means the copy has
    // begun, not that it is complete.
    static bool waitFile(const std::string& path) {
        for (int i = 0; i < 600; ++i) {
            if (fs::exists(path)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // SizeGB is a fixed 1 whatever the disk's real size, such as the 64 MiB of attachFilled, so
    // these tests say nothing about size checks.
    static Json localDisk(const std::string& path) { return {{"StorageKind", "Local"}, {"Path", path}, {"SizeGB", 1}}; }
    static Json cephDisk(const std::string& image) { return {{"StorageKind", "Ceph"}, {"Path", image}, {"SizeGB", 1}}; }
    Json backupBody(const Json& disk, const std::string& target) {
        return {{"vm_name", guest->name}, {"base_disk", disk}, {"target_disk_path", target}};
    }
    // The mirror image of backupBody: here the backup is the described disk and the guest's own
    // disk is the bare path.
    Json restoreBody(const Json& backup, const std::string& target) {
        return {{"vm_name", guest->name}, {"source_backup_disk", backup}, {"target_disk", target}};
    }

    // A qcow2 file with `mib` MiB of data written, attached live as `dev`.
    std::string attachFilled(const std::string& dev, int mib) {
        const std::string f = guest->dir + "/" + dev + ".qcow2";
        bool ok = false;
        std::string out = RunTool({"qemu-img", "create", "-q", "-f", "qcow2", f, "64M"}, &ok);
        EXPECT_TRUE(ok) << out;
        // Written data is what gives the bandwidth limit something to slow down; an empty image
        // would be copied almost at once. At 262144 bytes per second, 16 MiB take 64 seconds.
        out = RunTool({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 " + std::to_string(mib) + "M", f}, &ok);
        EXPECT_TRUE(ok) << out;
        // The subdriver tells libvirt the format, as it would otherwise take the file for raw.
        // With --live the disk joins the running guest only and not its stored definition.
        out = RunTool({"virsh", "-c", bed.env("LIBVIRT_URI"), "attach-disk", guest->name, f, dev, "--subdriver",
                       "qcow2", "--live"},
                      &ok);
        EXPECT_TRUE(ok) << out;
        return f;
    }
    // The -U option lets qemu-img read an image that a running guest holds locked. The format is
    // checked as well, because a raw copy would have no backing file either.
    static bool noBacking(const std::string& image) {
        auto info = Json::parse(RunTool({"qemu-img", "info", "-U", "--output=json", image}), nullptr, false);
        return info.is_object() && !info.contains("backing-filename") && info.value("format", "") == "qcow2";
    }
    // Compares what a guest would read, through any backing chain, so an overlay and its flat copy
    // count as equal although the files differ.
    static bool identical(const std::string& a, const std::string& b) {
        bool ok = false;
        RunTool({"qemu-img", "compare", "-U", a, b}, &ok);
        return ok;
    }
    // The first 64 characters are the hex digest, without the file name. Unlike identical, this
    // notices any changed byte of the file itself, image metadata included.
    static std::string sha(const std::string& f) { return RunTool({"sha256sum", f}).substr(0, 64); }
    bool thawed() { return guest->FreezeStatus().find("thawed") != std::string::npos; }

    // Members are destroyed in reverse order, so the bed, declared first, outlives the guest and
    // the agent that depend on it.
    test::Testbed bed;
    std::string baseConfig, store, backups;
    std::optional<test::AgentGuest> guest;
    std::optional<test::AgentProcess> agent;
};

TEST_F(BackupAgent, LocalBackupIsAFlatCopyOfTheRunningDisk) {
    guest->Define(true);
    startAgent("[backup]\npoll_interval = 1\n");
    guest->WriteMarker("b1-marker");

    // The data disk with its marker, and the system disk, an overlay on
    // the template: both come out as one flat qcow2 image.
    for (const auto& [disk, target] :
         {std::pair{guest->data, backups + "/data-b1.qcow2"}, std::pair{guest->sys, backups + "/new/sys-b1.qcow2"}}) {
        // Nobody has made backups/new, so the second round passes only if the agent creates the
        // target's directory itself.
        auto t = waitFinal(start("/vm/DiskBackup", backupBody(localDisk(disk), target)));
        ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent->Log();
        EXPECT_TRUE(noBacking(target)) << RunTool({"qemu-img", "info", "-U", target});
        EXPECT_TRUE(identical(disk, target)) << RunTool({"qemu-img", "compare", "-U", disk, target});
    }
    const std::string raw = backups + "/data-b1.raw";
    // In a raw file the guest's first byte is the file's first byte, so the nine characters of the
    // marker can be read at offset 0; a qcow2 file starts with its own header.
    RunTool({"qemu-img", "convert", "-U", "-O", "raw", backups + "/data-b1.qcow2", raw});
    EXPECT_EQ(test::TempDir::read(raw).substr(0, 9), "b1-marker");
    fs::remove(raw);
    // The copy job must have been ended as well as finished, otherwise it would still be listed
    // for vdb.
    EXPECT_EQ(guest->BlockJob("vdb").find("Block Copy"), std::string::npos) << guest->BlockJob("vdb");
    EXPECT_EQ(guest->State(), "running");
    EXPECT_TRUE(thawed()) << guest->FreezeStatus();

    // Refused before anything is touched: an existing target, a guest's
    // disk as target, a path that is no disk of the guest.
    auto exists = waitFinal(start("/vm/DiskBackup", backupBody(localDisk(guest->data), backups + "/data-b1.qcow2")));
    EXPECT_EQ(exists.value("status", ""), "FAILED") << exists.dump();
    auto overDisk = waitFinal(start("/vm/DiskBackup", backupBody(localDisk(guest->data), guest->sys)));
    EXPECT_EQ(overDisk.value("status", ""), "FAILED") << overDisk.dump();
    // The earlier backup serves as the reference for what the system disk held before the refused
    // request.
    EXPECT_TRUE(identical(guest->sys, backups + "/new/sys-b1.qcow2")) << "the disk was not written over";
    auto unmatched =
        waitFinal(start("/vm/DiskBackup", backupBody(localDisk(store + "/nothing.qcow2"), backups + "/x.qcow2")));
    EXPECT_EQ(unmatched.value("error_msg", ""), "无法找到磁盘盘符") << unmatched.dump();
    // The disk lookup fails before a target is created, so no empty file is left behind.
    EXPECT_FALSE(fs::exists(backups + "/x.qcow2"));
    EXPECT_TRUE(thawed()) << guest->FreezeStatus();

    // Cancelling what never ran, and deleting: a directory and a guest's
    // disk are refused; a backup goes; a missing one is named.
    auto never = call("POST", "/vm/CancelBackTask?task_id=no-such-task");
    // The refusal is read from "data"; an unknown id and an ended task share one text.
    EXPECT_EQ(never["data"], "任务 no-such-task 不存在或已结束") << never.dump();
    EXPECT_EQ(call("POST", "/vm/CancelBackTask")["data"], "必须提供 task_id");
    auto del = [&](const std::string& path) {
        return call("DELETE", "/vm/DeleteDiskBackup",
                    {{"vm_name", guest->name}, {"StorageKind", "Local"}, {"Path", path}, {"SizeGB", 1}});
    };
    // The backup directory itself and a disk in use by the guest are both turned down with 400,
    // and the disk must still exist afterwards.
    EXPECT_EQ(del(backups).value("code", 0), 400);
    EXPECT_EQ(del(guest->data).value("code", 0), 400);
    EXPECT_TRUE(fs::exists(guest->data));
    const std::string sysBackup = backups + "/new/sys-b1.qcow2";
    EXPECT_EQ(del(sysBackup).value("code", 0), 200);
    EXPECT_FALSE(fs::exists(sysBackup));
    // The same path a second time: the first call really removed the file, and the second names it
    // rather than reporting success.
    EXPECT_EQ(del(sysBackup)["data"], "备份文件不存在: " + sysBackup);
}

TEST_F(BackupAgent, ThrottledBackupsCancelAndQueueInOrder) {
    guest->Define(true);
    // 16 MiB per disk at 256 KiB/s: a copy runs about a minute unless ended.
    startAgent("[backup]\npoll_interval = 1\ncopy_bandwidth = 262144\n");
    // The names start at vdc because vdb is the guest's data disk. The copies have to outlast all
    // the checks up to the cancels, hence the 64 seconds each one needs.
    std::vector<std::string> disks{attachFilled("vdc", 16), attachFilled("vdd", 16), attachFilled("vde", 16)};
    std::vector<std::string> ids, targets;
    // Three at once, all of one guest: they take its freeze in turn.
    for (size_t i = 0; i < disks.size(); ++i) {
        targets.push_back(backups + "/slow" + std::to_string(i) + ".qcow2");
        // ids and targets are filled in step, so one index names a task, its source disk and its
        // file.
        ids.push_back(start("/vm/DiskBackup", backupBody(localDisk(disks[i]), targets.back())));
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        ASSERT_TRUE(waitFile(targets[i])) << record(ids[i]).dump() << agent->Log();
        // The file shows that the copy has begun, and RUNNING that it has not ended. After the
        // last round all three slots are known to have been taken.
        ASSERT_EQ(record(ids[i]).value("status", ""), "RUNNING") << record(ids[i]).dump();
    }
    // Gives the last freeze up to 5 seconds to be lifted. Running out of time is no failure here;
    // the thaw is asserted at the end of the test.
    for (int i = 0; i < 50 && !thawed(); ++i) std::this_thread::sleep_for(100ms);

    // A fourth waits for a slot, and cannot be cancelled while it waits.
    const std::string fourth = start("/vm/DiskBackup", backupBody(localDisk(guest->data), backups + "/fourth.qcow2"));
    // Time enough for the task to start if a slot were free; PENDING after it means that it is
    // really queued.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(record(fourth).value("status", ""), "PENDING");
    // A waiting task gets the same answer as an unknown one, and it must still run later.
    EXPECT_EQ(call("POST", "/vm/CancelBackTask?task_id=" + fourth)["data"], "任务 " + fourth + " 不存在或已结束");

    // Cancelling a running copy answers at once; the task ends FAILED, its
    // file and its block job are gone, the guest runs on.
    auto cancelled = call("POST", "/vm/CancelBackTask?task_id=" + ids[0]);
    EXPECT_EQ(cancelled.value("code", 0), 200) << cancelled.dump();
    // The cancel call does not wait for the cleanup, so the file and the block job are checked
    // only after the final record.
    auto t = waitFinal(ids[0]);
    EXPECT_EQ(t.value("status", ""), "FAILED");
    EXPECT_EQ(t.value("error_msg", ""), "任务被手动取消") << t.dump();
    EXPECT_FALSE(fs::exists(targets[0]));
    EXPECT_EQ(guest->BlockJob("vdc").find("Block Copy"), std::string::npos);

    // The freed slot goes to the fourth.
    EXPECT_TRUE(waitStatus(fourth, "RUNNING")) << record(fourth).dump();
    // All cancels are sent before any task is waited for, so no copy goes on while another is
    // being cleaned up.
    for (const auto& id : {ids[1], ids[2], fourth}) call("POST", "/vm/CancelBackTask?task_id=" + id);
    for (const auto& id : {ids[1], ids[2], fourth}) EXPECT_EQ(waitFinal(id).value("error_msg", ""), "任务被手动取消");
    for (const auto& f : targets) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(backups + "/fourth.qcow2"));
    EXPECT_EQ(guest->State(), "running");
    EXPECT_TRUE(thawed()) << guest->FreezeStatus();
}

TEST_F(BackupAgent, ShortDeadlineEndsTheCopyWithItsText) {
    guest->Define(true);
    // In 4 seconds the limit lets about 1 MiB of the 16 through, so the deadline comes well before
    // the end of the copy.
    startAgent("[backup]\npoll_interval = 1\ncopy_bandwidth = 262144\ndeadline = 4\n");
    const std::string disk = attachFilled("vdc", 16);
    auto t = waitFinal(start("/vm/DiskBackup", backupBody(localDisk(disk), backups + "/late.qcow2")));
    EXPECT_EQ(t.value("status", ""), "FAILED");
    // The number in the text is the configured deadline, so the two have to change together.
    EXPECT_EQ(t.value("error_msg", ""), "任务超过 4 秒未完成，系统已自动取消") << t.dump();
    EXPECT_FALSE(fs::exists(backups + "/late.qcow2"));
    EXPECT_EQ(guest->BlockJob("vdc").find("Block Copy"), std::string::npos);
    EXPECT_EQ(guest->State(), "running");
}

TEST_F(BackupAgent, GuestWithoutAgentCannotBeBackedUp) {
    // Without the channel the agent cannot reach the guest to freeze its file systems. The backup
    // has to stop there and not go on with an unfrozen copy.
    guest->Define(true, "", /*agentChannel=*/false);
    startAgent("[backup]\npoll_interval = 1\n");
    auto t = waitFinal(start("/vm/DiskBackup", backupBody(localDisk(guest->data), backups + "/noagent.qcow2")));
    EXPECT_EQ(t.value("status", ""), "FAILED");
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(t.value("error_msg", "").rfind("FSFreeze error: ", 0), 0u) << t.dump();
    EXPECT_FALSE(fs::exists(backups + "/noagent.qcow2"));
}

TEST_F(BackupAgent, LocalRestorePutsTheBackupInPlaceOrLeavesTheDisk) {
    guest->Define(true);
    const std::string failingCp = bed.dir() + "/half-cp.sh";
    // Stands in for cp: it writes the first 64 KiB of the source to the target and then reports
    // failure, which leaves a partial file for the agent to clean up.
    std::ofstream(failingCp) << "#!/bin/sh\nhead -c 65536 \"$1\" > \"$2\"\nexit 1\n";
    ::chmod(failingCp.c_str(), 0755);
    // Kept in a string because startAgent begins from the base configuration each time, so each of
    // the three starts below has to add it again.
    const std::string owner = "[restore]\nowner = \"root:root\"\n";
    startAgent("[backup]\npoll_interval = 1\n" + owner);
    guest->WriteMarker("r1-marker");
    const std::string backup = backups + "/restore-src.qcow2";
    ASSERT_EQ(waitFinal(start("/vm/DiskBackup", backupBody(localDisk(guest->data), backup))).value("status", ""),
              "SUCCESS")
        << agent->Log();
    // Makes the live disk differ from the backup; reading r1-marker later then proves that the
    // restore took place.
    guest->WriteMarker("r2-marker");

    // Refused before the guest is touched: a missing backup, a file that is
    // not this guest's disk.
    for (const auto& [src, target] :
         {std::pair{backups + "/missing.qcow2", guest->data}, std::pair{backup, backups + "/restore-src.qcow2"}}) {
        auto t = waitFinal(start("/vm/RestoreBcakup", restoreBody(localDisk(src), target)));
        EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
        // A restore shuts the guest down, so a guest that is still running shows that the refusal
        // came first.
        EXPECT_EQ(guest->State(), "running") << src << " -> " << target;
    }

    auto t = waitFinal(start("/vm/RestoreBcakup", restoreBody(localDisk(backup), guest->data)));
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent->Log();
    EXPECT_EQ(guest->State(), "running");
    // The working names beside the disk: the copy is written to .restoring, and neither name may
    // remain after a success.
    EXPECT_FALSE(fs::exists(guest->data + ".old"));
    EXPECT_FALSE(fs::exists(guest->data + ".restoring"));
    EXPECT_TRUE(identical(guest->data, backup));
    // The restore restarted the guest, so its agent needs time to come up before the marker can be
    // read through it.
    ASSERT_TRUE(guest->WaitAgent());
    EXPECT_EQ(guest->ReadMarker(9), "r1-marker");

    // A copy that fails midway: the guest's disk stays byte for byte, the
    // guest shut off, nothing beside it.
    startAgent("[backup]\npoll_interval = 1\n" + owner + "copy_program = \"" + failingCp + "\"\n");
    guest->WriteMarker("r3-marker");
    // Taken after the marker is written and used for both the failing and the cancelled restore
    // below; neither may change a byte of the disk.
    const std::string before = sha(guest->data);
    auto failed = waitFinal(start("/vm/RestoreBcakup", restoreBody(localDisk(backup), guest->data)));
    EXPECT_EQ(failed.value("status", ""), "FAILED");
    EXPECT_EQ(failed.value("error_msg", "").rfind("文件拷贝失败", 0), 0u) << failed.dump();
    EXPECT_EQ(sha(guest->data), before);
    EXPECT_FALSE(fs::exists(guest->data + ".old"));
    EXPECT_FALSE(fs::exists(guest->data + ".restoring"));
    // The guest is stopped before the copy and is not started again when the copy fails.
    EXPECT_EQ(guest->State(), "shut off");

    // A copy that is cancelled: the copy program is killed, its half file
    // goes, the disk stays.
    const std::string slowCp = bed.dir() + "/slow-cp.sh";
    // Copies the whole file and then stays for a minute, so the cancel arrives while the program
    // is alive and its target exists. An agent that only waited for it would take the full 60
    // seconds.
    std::ofstream(slowCp) << "#!/bin/sh\ncp \"$1\" \"$2\"\nsleep 60\n";
    ::chmod(slowCp.c_str(), 0755);
    startAgent("[backup]\npoll_interval = 1\n" + owner + "copy_program = \"" + slowCp + "\"\n");
    // Restores have a cancel route of their own, with the same text for an unknown id.
    EXPECT_EQ(call("POST", "/vm/CancelResBackTask?task_id=no-such-task")["data"], "任务 no-such-task 不存在或已结束");
    const std::string id = start("/vm/RestoreBcakup", restoreBody(localDisk(backup), guest->data));
    // The file beside the disk is the sign that the copy program has started; cancelling sooner
    // would not test that it is killed.
    ASSERT_TRUE(waitFile(guest->data + ".restoring")) << agent->Log();
    EXPECT_EQ(call("POST", "/vm/CancelResBackTask?task_id=" + id).value("code", 0), 200);
    auto cancelled = waitFinal(id);
    EXPECT_EQ(cancelled.value("error_msg", ""), "任务被手动取消") << cancelled.dump();
    EXPECT_EQ(sha(guest->data), before);
    EXPECT_FALSE(fs::exists(guest->data + ".restoring"));
}

// The same guest with its data disk on the bed's cluster.
class BackupCephAgent : public BackupAgent {
protected:
    BackupCephAgent() : BackupAgent("libvirt,guest-image,ceph") {}
    // A failed ASSERT in the base SetUp leaves only that function, so it has to be looked for here
    // before the bed's values are used.
    void SetUp() override {
        BackupAgent::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_FALSE(bed.env("CEPH_SECRET_UUID").empty()) << "no libvirt secret for the cluster";
        ::setenv("CEPH_CONF", bed.env("CEPH_CONF").c_str(), 1);
        // Both names come from the guest's name, and TearDown derives from them the images it
        // removes.
        image = "rbd/" + guest->name + "-data";
        backup = "rbd/" + guest->name + "-bk";
    }
    // The agent and the guest go first, because rbd does not remove an image that is still open.
    void TearDown() override {
        BackupAgent::TearDown();
        guest.reset();
        for (const auto& img : {image, backup, image + ".old", image + ".restoring", backup + "2"}) {
            // The order matters: a protected snapshot cannot be purged, and an image with
            // snapshots cannot be removed. Results are ignored, since many of these names do not
            // exist by now.
            RunTool({"rbd", "snap", "unprotect", img + "@backup_point"});
            RunTool({"rbd", "snap", "purge", img});
            RunTool({"rbd", "rm", img});
        }
    }
    // Goes by the exit status alone, so any failure of rbd info reads as "not there".
    static bool rbdExists(const std::string& img) {
        bool ok = false;
        RunTool({"rbd", "info", img}, &ok);
        return ok;
    }
    std::string digest(const std::string& img) {
        const std::string out = dir.file(img.substr(img.find('/') + 1) + ".raw");
        // An image is exported more than once in a test, and rbd export does not write over an
        // existing file.
        fs::remove(out);
        bool ok = false;
        const std::string msg = RunTool({"rbd", "export", "--no-progress", img, out}, &ok);
        EXPECT_TRUE(ok) << msg;
        return sha(out);
    }
    // The image's snapshots (a JSON list).
    Json snaps(const std::string& img) {
        return Json::parse(RunTool({"rbd", "snap", "ls", "--format", "json", img}), nullptr, false);
    }

    test::TempDir dir;
    std::string image, backup;
};

TEST_F(BackupCephAgent, BackupIsAnIndependentImageAndRestoresInPlace) {
    guest->Define(true, image);
    startAgent("[backup]\npoll_interval = 1\n");
    guest->WriteMarker("c1-marker");
    auto t = waitFinal(start("/vm/DiskBackup", backupBody(cephDisk(image), backup)));
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent->Log();
    auto info = Json::parse(RunTool({"rbd", "info", "--format", "json", backup}), nullptr, false);
    // A clone that was not flattened would still name its parent here, and would depend on the
    // source image.
    EXPECT_FALSE(info.contains("parent")) << info.dump();
    EXPECT_EQ(snaps(image), Json::array()) << "no backup_point left";
    EXPECT_EQ(digest(backup), digest(image));
    EXPECT_TRUE(thawed());

    // Changes the image after the backup, so that equal digests below can only come from the
    // restore.
    guest->WriteMarker("c2-marker");
    auto r = waitFinal(start("/vm/RestoreBcakup", restoreBody(cephDisk(backup), image)));
    ASSERT_EQ(r.value("status", ""), "SUCCESS") << r.dump() << agent->Log();
    EXPECT_EQ(guest->State(), "running");
    EXPECT_FALSE(rbdExists(image + ".old"));
    EXPECT_FALSE(rbdExists(image + ".restoring"));
    EXPECT_EQ(digest(image), digest(backup));
    ASSERT_TRUE(guest->WaitAgent());
    EXPECT_EQ(guest->ReadMarker(9), "c1-marker");

    // A restore onto an image that is not this guest's disk is refused
    // while the guest runs on; a deletion of the guest's disk too.
    auto refused = waitFinal(start("/vm/RestoreBcakup", restoreBody(cephDisk(image), backup)));
    EXPECT_EQ(refused.value("status", ""), "FAILED") << refused.dump();
    EXPECT_EQ(guest->State(), "running");
    auto del = [&](const std::string& img) {
        return call("DELETE", "/vm/DeleteDiskBackup",
                    {{"vm_name", guest->name}, {"StorageKind", "Ceph"}, {"Path", img}, {"SizeGB", 1}});
    };
    EXPECT_EQ(del(image).value("code", 0), 400);
    EXPECT_TRUE(rbdExists(image));
    // The second call in the message runs only when the expectation has failed, so the backup is
    // deleted once.
    EXPECT_EQ(del(backup).value("code", 0), 200) << del(backup).dump();
    EXPECT_FALSE(rbdExists(backup));
}

TEST_F(BackupCephAgent, CancelDuringASlowFlattenLeavesNoCloneOrSnapshot) {
    guest->Define(true, image);
    // rbd as the agent runs it: a flatten that takes its time.
    const std::string slowRbd = bed.dir() + "/slow-rbd.sh";
    // Waits a minute when one of the arguments is flatten and then becomes the real rbd; other
    // commands pass straight through. The test's own calls use the real program.
    std::ofstream(slowRbd)
        << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = flatten ] && sleep 60; done\nexec rbd \"$@\"\n";
    ::chmod(slowRbd.c_str(), 0755);
    startAgent("[backup]\npoll_interval = 1\n[disk]\nrbd = \"" + slowRbd + "\"\n");
    const std::string id = start("/vm/DiskBackup", backupBody(cephDisk(image), backup));
    // The clone is made before it is flattened, so its appearance means that the agent has reached
    // the slow step or is about to.
    for (int i = 0; i < 600 && !rbdExists(backup); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(rbdExists(backup)) << agent->Log();
    EXPECT_EQ(call("POST", "/vm/CancelBackTask?task_id=" + id).value("code", 0), 200);
    auto t = waitFinal(id);
    EXPECT_EQ(t.value("error_msg", ""), "任务被手动取消") << t.dump();
    EXPECT_FALSE(rbdExists(backup));
    // The snapshot under the clone has to go too. It can be unprotected only once the clone is
    // gone, so this also covers the order of the cleanup.
    EXPECT_EQ(snaps(image), Json::array());
    EXPECT_EQ(guest->State(), "running");
    EXPECT_TRUE(thawed());
}

TEST_F(BackupCephAgent, RestoreWhoseCopyFailsKeepsTheImage) {
    guest->Define(true, image);
    bool ok = false;
    // Made directly and left empty: the restore is meant to fail, so only its existence counts.
    RunTool({"rbd", "create", "--size", "64", backup}, &ok);
    ASSERT_TRUE(ok);
    // rbd as the agent runs it: a copy that makes its whole target and then fails.
    const std::string failingRbd = bed.dir() + "/failing-rbd.sh";
    // The target is complete when the failure is reported, so the agent has to go by the exit
    // status and not by whether the image exists.
    std::ofstream(failingRbd) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = cp ] && { rbd \"$@\"; exit 1; }; done\n"
                                 "exec rbd \"$@\"\n";
    ::chmod(failingRbd.c_str(), 0755);
    startAgent("[disk]\nrbd = \"" + failingRbd + "\"\n");
    guest->WriteMarker("k1-marker");
    const std::string before = digest(image);
    auto t = waitFinal(start("/vm/RestoreBcakup", restoreBody(cephDisk(backup), image)));
    EXPECT_EQ(t.value("status", ""), "FAILED");
    EXPECT_EQ(t.value("error_msg", "").rfind("RBD 拷贝失败", 0), 0u) << t.dump();
    // The original image is still in place under its own name with its old content, though the
    // guest stays shut off as after a failed local copy.
    EXPECT_EQ(digest(image), before);
    EXPECT_FALSE(rbdExists(image + ".restoring"));
    EXPECT_FALSE(rbdExists(image + ".old"));
    EXPECT_EQ(guest->State(), "shut off");
}

}  // namespace
}  // namespace vantrel
