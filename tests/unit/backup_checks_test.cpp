// Disk backup and restore without a hypervisor: request binding, the names
// handed to rbd, the deadline texts, and the checks a backup, a restore and
// a deletion make on local paths before anything is touched (real files in
// a temporary root, the guests' disks from a stand-in lister, backing
// chains read with the real qemu-img).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "../support/temp_dir.h"
#include "core/bind.h"
#include "core/process.h"
#include "model/backup_requests.h"
#include "utils/backup/backup_checks.h"
#include "utils/backup/backup_tools.h"
#include "utils/disk/disk_tools.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using disk::GuestDiskRef;

TEST(BackupRequests, BindingRefusesWhatTheOperationsCannotUse) {
    const std::string disk = R"({"StorageKind":"Local","Path":"/image/a.qcow2","SizeGB":10})";
    struct Case {
        std::string body;
        bool ok;
    };
    const Case backups[] = {
        {R"({"vm_name":"kvm1","base_disk":)" + disk + R"(,"target_disk_path":"/image/b.qcow2"})", true},
        {R"({"base_disk":)" + disk + R"(,"target_disk_path":"/image/b.qcow2"})", false},
        {R"({"vm_name":"kvm1","target_disk_path":"/image/b.qcow2"})", false},
        {R"({"vm_name":"kvm1","base_disk":)" + disk + "}", false},
        // The descriptor's own required fields: a zero size, a missing kind.
        {R"({"vm_name":"kvm1","base_disk":{"StorageKind":"Local","Path":"/image/a.qcow2","SizeGB":0},"target_disk_path":"/b"})",
         false},
        {R"({"vm_name":"kvm1","base_disk":{"Path":"/image/a.qcow2","SizeGB":1},"target_disk_path":"/b"})", false},
        {R"({"vm_name":"kvm1","base_disk":"/image/a.qcow2","target_disk_path":"/b"})", false},
    };
    for (const auto& c : backups) EXPECT_EQ(bind::FromJson<model::DiskBackupReq>(c.body).has_value(), c.ok) << c.body;

    auto restore = bind::FromJson<model::RestoreBackupDiskReq>(R"({"vm_name":"kvm1","source_backup_disk":)" + disk +
                                                               R"(,"target_disk":"/image/kvm1/sys.qcow2"})");
    ASSERT_TRUE(restore) << restore.error().text();
    EXPECT_EQ(restore->SourceBackupDisk.Path, "/image/a.qcow2");
    EXPECT_EQ(restore->TargetDisk, "/image/kvm1/sys.qcow2");
    EXPECT_FALSE(
        bind::FromJson<model::RestoreBackupDiskReq>(R"({"vm_name":"kvm1","source_backup_disk":)" + disk + "}"));

    // Deletion: the descriptor's keys at the top level.
    auto del =
        bind::FromJson<model::DeleteBackupReq>(R"({"vm_name":"kvm1","StorageKind":"Ceph","Path":"rbd/b","SizeGB":1})");
    ASSERT_TRUE(del) << del.error().text();
    EXPECT_EQ(del->StorageKind, "Ceph");
    EXPECT_EQ(del->Path, "rbd/b");
    EXPECT_FALSE(bind::FromJson<model::DeleteBackupReq>(R"({"StorageKind":"Ceph","Path":"rbd/b","SizeGB":1})"));
    EXPECT_FALSE(bind::FromJson<model::DeleteBackupReq>(R"({"vm_name":"kvm1","base_disk":{"Path":"rbd/b"}})"));
}

TEST(BackupTexts, DeadlineNamesTheConfiguredTime) {
    EXPECT_EQ(backup::DeadlineText(std::chrono::minutes(45)), "任务超过 45 分钟未完成，系统已自动取消");
    EXPECT_EQ(backup::DeadlineText(std::chrono::minutes(30)), "任务超过 30 分钟未完成，系统已自动取消");
    EXPECT_EQ(backup::DeadlineText(std::chrono::seconds(2)), "任务超过 2 秒未完成，系统已自动取消");
    EXPECT_EQ(backup::DeadlineText(std::chrono::seconds(90)), "任务超过 90 秒未完成，系统已自动取消");
    EXPECT_EQ(backup::CheckStorageKind("local").error().text(), "不支持的存储类型: local");
    EXPECT_TRUE(backup::CheckStorageKind("Ceph"));
}

TEST(BackupTexts, RbdImageNamesAreNamesNotOptionsOrSyntax) {
    for (const char* good : {"rbd/vm1-backup", "pool/ns/img.2024", "p/i_1"})
        EXPECT_TRUE(backup::CheckRbdImageName(good, "镜像名")) << good;
    // qemu reads "rbd:p/i:conf=..." as options, "@" as a snapshot; rbd takes
    // "-x" as an option; an image without pool or with empty parts is not a
    // name the other checks can reason about.
    for (const char* bad : {"", "img", "rbd/img:conf=/tmp/evil", "rbd/img@snap", "rbd/-img", "-p/img", "rbd/a b",
                            "rbd\\img", "rbd//img", "/rbd/img", "rbd/img/", "a/b/c/d", "rbd/img\n"})
        EXPECT_FALSE(backup::CheckRbdImageName(bad, "镜像名")) << bad;
}

TEST(BackupFreezeGate, OneFreezeAtATimePerGuest) {
    backup::FreezeGate gate;
    std::stop_source running;
    const OpContext ctx(running.get_token(), OpContext::Clock::now() + std::chrono::hours(1));
    auto first = gate.Enter("kvm1", ctx);
    ASSERT_TRUE(first);
    EXPECT_TRUE(gate.Enter("kvm2", ctx)) << "another guest is not held up";

    // A second backup of kvm1 waits; it gives up when its operation ends.
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_FALSE(gate.Enter("kvm1", OpContext(cancelled.get_token(), OpContext::Clock::now() + std::chrono::hours(1))));
    EXPECT_FALSE(gate.Enter("kvm1", OpContext(running.get_token(), OpContext::Clock::now())));

    // A waiter gets the guest once the holder thaws it.
    std::optional<backup::FreezeGate::Hold> second;
    std::thread waiter([&] { second = gate.Enter("kvm1", ctx); });
    first->Release();
    waiter.join();
    EXPECT_TRUE(second);
}

// A storage root with a guest's disks, a backup and a second guest whose
// overlay sits on a shared base; the lister reports both guests.
class BackupPaths : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root + "/kvm1");
        fs::create_directories(root + "/backups/dir");
        qemu({"create", "-q", "-f", "qcow2", disk, "16M"});
        qemu({"create", "-q", "-f", "qcow2", backupFile, "16M"});
        qemu({"create", "-q", "-f", "qcow2", base, "16M"});
        qemu({"create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", other, "16M"});
    }
    static void qemu(std::vector<std::string> args) {
        args.insert(args.begin(), "qemu-img");
        auto r = RunProcess(args);
        ASSERT_TRUE(r && r->ok()) << (r ? r->combined() : r.error().text());
    }
    disk::DiskTools tools() {
        return disk::DiskTools({}, disk::StorageRoots({root}),
                               [this] { return Result<std::vector<GuestDiskRef>>(refs); });
    }
    static std::string domainWith(const std::string& file) {
        return "<domain><devices><disk type='file' device='cdrom'><source file='/iso/seed.iso'/>"
               "<target dev='hdd'/></disk><disk type='file' device='disk'><source file='" +
               file + "'/><target dev='vda'/></disk></devices></domain>";
    }
    Status restore(const std::string& backupPath, const std::string& target) {
        return backup::CheckLocalRestore(tools(), "kvm1", domainWith(disk), backupPath, target);
    }

    test::TempDir dir;
    const std::string root = dir.file("root");
    const std::string disk = root + "/kvm1/sys.qcow2";
    const std::string backupFile = root + "/backups/b1.qcow2";
    const std::string base = root + "/base.qcow2";
    const std::string other = root + "/kvm2.qcow2";
    std::vector<GuestDiskRef> refs{{"kvm1", root + "/kvm1/sys.qcow2", false},
                                   {"kvm2", root + "/kvm2.qcow2", false},
                                   {"kvm3", root + "/planned.qcow2", false}};
};

TEST_F(BackupPaths, BackupTargetMustBeNewAndNoGuestsDisk) {
    auto t = tools();
    EXPECT_TRUE(backup::CheckLocalBackupTarget(t, root + "/backups/new.qcow2"));
    EXPECT_TRUE(backup::CheckLocalBackupTarget(t, root + "/backups/sub/new.qcow2")) << "missing directories are made";
    // An existing file (libvirt would write over it and a cancel would
    // remove it), a guest's disk, and one a guest names but has not made.
    for (const auto& p : {backupFile, disk, root + "/planned.qcow2", root + "/backups/dir"})
        EXPECT_FALSE(backup::CheckLocalBackupTarget(t, p)) << p;
    EXPECT_FALSE(backup::CheckLocalBackupTarget(t, dir.file("outside.qcow2")));
    EXPECT_FALSE(backup::CheckLocalBackupTarget(t, "relative.qcow2"));
}

TEST_F(BackupPaths, RestorePassesForTheGuestsOwnDiskAndAFlatBackup) {
    EXPECT_TRUE(restore(backupFile, disk)) << restore(backupFile, disk).error().text();
}

TEST_F(BackupPaths, RestoreRefusesBeforeTheGuestIsTouched) {
    // The disk of another guest, a file below another guest's disk, and a
    // file of no guest: none is this guest's disk.
    auto notMine = backup::CheckLocalRestore(tools(), "kvm1", domainWith(disk), backupFile, other);
    ASSERT_FALSE(notMine);
    EXPECT_NE(notMine.error().text().find("不是虚拟机 kvm1 的磁盘"), std::string::npos) << notMine.error().text();
    EXPECT_FALSE(backup::CheckLocalRestore(tools(), "kvm1", domainWith(disk), backupFile, base));

    // The guest's disk that another guest names too, or reads below its own.
    refs.push_back({"kvm2", disk, false});
    auto shared = restore(backupFile, disk);
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().text().find("kvm2"), std::string::npos) << shared.error().text();
    refs.pop_back();
    auto viaChain = backup::CheckLocalRestore(tools(), "kvm1", domainWith(base), backupFile, base);
    ASSERT_FALSE(viaChain) << "kvm2's overlay reads the base";
    EXPECT_NE(viaChain.error().text().find("kvm2"), std::string::npos) << viaChain.error().text();

    // A missing backup, a directory, the disk itself, a backup naming a
    // backing file.
    EXPECT_FALSE(restore(root + "/backups/missing.qcow2", disk));
    EXPECT_FALSE(restore(root + "/backups/dir", disk));
    EXPECT_FALSE(restore(disk, disk));
    qemu({"create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", root + "/backups/layered.qcow2", "16M"});
    auto layered = restore(root + "/backups/layered.qcow2", disk);
    ASSERT_FALSE(layered);
    EXPECT_NE(layered.error().text().find("后备文件"), std::string::npos) << layered.error().text();

    // A former ".old" (or a half copy) from an earlier restore is never overwritten.
    for (const auto& leftover : {disk + ".old", disk + ".restoring"}) {
        dir.write("root/kvm1/" + fs::path(leftover).filename().string(), "earlier");
        auto st = restore(backupFile, disk);
        EXPECT_FALSE(st) << leftover;
        fs::remove(leftover);
    }
    EXPECT_TRUE(restore(backupFile, disk));
}

TEST_F(BackupPaths, DeletionTakesOnlyABackupFile) {
    auto t = tools();
    EXPECT_TRUE(backup::CheckLocalBackupRemovable(t, backupFile));
    EXPECT_EQ(backup::CheckLocalBackupRemovable(t, root + "/backups/gone.qcow2").error().text(),
              "备份文件不存在: " + root + "/backups/gone.qcow2");
    auto d = backup::CheckLocalBackupRemovable(t, root + "/backups/dir");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().text().find("目录"), std::string::npos) << d.error().text();
    // A guest's disk, and a file below one.
    EXPECT_FALSE(backup::CheckLocalBackupRemovable(t, disk));
    EXPECT_FALSE(backup::CheckLocalBackupRemovable(t, base));
    EXPECT_FALSE(backup::CheckLocalBackupRemovable(t, dir.write("elsewhere.qcow2", "x")));
}

}  // namespace
}  // namespace vantrel
