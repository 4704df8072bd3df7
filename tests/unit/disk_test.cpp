// Local disks with the real qemu-img, the refusals in front of every
// program run, the guest-disk check, and the batch disk tasks.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "core/process.h"
#include "service/general_service.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/storage_roots.h"

namespace vantrel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Runs the local-disk functions against the real qemu-img in a temporary directory, then reads the
// images back to compare size and backing file with the request. DiskTest prepares a template, a
// directory outside the storage root and a DiskTools value, which each fixture test passes to the
// call it checks. DiskTaskTest adds a GeneralService built on those same tools, so its tests start
// a batch, get an id and poll until the task is final. Failures are checked by their error text,
// and refusals also by the files that must be absent or unchanged afterwards.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Gives a JSON null when qemu-img cannot be run or exits with an error, so a caller can tell a
// missing image from a wrong one. The -U option lets the image be read even while another process
// holds its lock.
nlohmann::json imageInfo(const std::string& path) {
    auto r = RunProcess({"qemu-img", "info", "-U", "--output=json", path});
    if (!r || !r->ok()) return nullptr;
    return nlohmann::json::parse(r->out());
}

// Returns void because the fatal gtest assertions need it. A failure here ends this helper, not
// the test body that called it.
void makeTemplate(const std::string& path, int gb) {
    auto r = RunProcess({"qemu-img", "create", "-f", "qcow2", path, std::to_string(gb) + "G"});
    ASSERT_TRUE(r && r->ok());
}

// The linked flag chooses the kind of disk: true asks for an overlay on the backing file, false
// for a full copy of it.
model::SystemDisk sysDisk(const std::string& path, const std::string& backing, uint64_t gb, bool linked) {
    model::SystemDisk d;
    d.StorageKind = model::kStorageLocal;
    d.Path = path;
    d.BackingFile = backing;
    d.SizeGB = gb;
    d.IsLinkedClone = linked;
    return d;
}

model::DataDisk dataDisk(const std::string& path, uint64_t gb) {
    model::DataDisk d;
    d.StorageKind = model::kStorageLocal;
    d.Path = path;
    d.SizeGB = gb;
    return d;
}

// Every test starts from the default programs, a lister that knows no
// guest and its temporary directory as the one storage root.
class DiskTest : public ::testing::Test {
protected:
    // The template's 20 GiB is the size the tests work around: 40 is a growth, 10 would be a
    // shrink. The text in passwd is compared again later to show that nothing wrote to it.
    void SetUp() override {
        makeTemplate(tmpl_, 20);
        outside_.write("passwd", "root:x:0:0\n");
    }

    // The same tools with another lister.
    disk::DiskTools withLister(disk::GuestDiskLister lister) const {
        // Programs and roots come from tools_, so a test that uses this changes only the answer
        // about which guests hold which disks.
        return disk::DiskTools(tools_.Programs(), tools_.Roots(), std::move(lister));
    }

    // Must stay ahead of tmpl_ and tools_: members are initialised in declaration order, and both
    // of those read this directory's path.
    TempDir dir_;
    TempDir outside_;  // a stand-in for the host's own files
    std::string tmpl_ = dir_.file("template.qcow2");
    // Only dir_ is a root. Paths in outside_ are therefore refused for where they are, not for how
    // they are written.
    const disk::DiskTools tools_{{}, disk::StorageRoots({dir_.path().string()}), [] {
                                     return Result<std::vector<disk::GuestDiskRef>>(std::vector<disk::GuestDiskRef>{});
                                 }};
};

TEST_F(DiskTest, LinkedCloneIsAnOverlayOfTheRequestedSize) {
    // Neither kvm1 nor sub exists yet, so the call has to create both levels before qemu-img can
    // write the image.
    const std::string path = dir_.file("kvm1/sub/kvm1.qcow2");
    ASSERT_TRUE(disk::CreateLocalSysDisk(tools_, sysDisk(path, tmpl_, 40, true)));
    auto info = imageInfo(path);
    ASSERT_FALSE(info.is_null());
    // The size comes from the request, not from the 20 GiB template below the overlay.
    EXPECT_EQ(info["virtual-size"], 40 * kGiB);
    EXPECT_EQ(info["backing-filename"], tmpl_);
    // With the format recorded in the overlay, qemu need not probe the template to find out what
    // it is.
    EXPECT_EQ(info["backing-filename-format"], "qcow2");
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file("kvm1/sub").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(DiskTest, FullCopyStandsAloneAndGrows) {
    const std::string path = dir_.file("full.qcow2");
    ASSERT_TRUE(disk::CreateLocalSysDisk(tools_, sysDisk(path, tmpl_, 40, false)));
    auto info = imageInfo(path);
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["virtual-size"], 40 * kGiB);
    // Without a backing file the copy holds all its data itself and no longer depends on the
    // template.
    EXPECT_FALSE(info.contains("backing-filename"));
}

// qemu-img does not shrink an image unless told to, so resizing the 20 GiB copy to 10G fails. That
// failure is only logged: the call still succeeds and the disk stays at 20 GiB.
TEST_F(DiskTest, FullCopySmallerThanTemplateKeepsTemplateSizeAndWarns) {
    test::LogCapture log;
    const std::string path = dir_.file("small.qcow2");
    ASSERT_TRUE(disk::CreateLocalSysDisk(tools_, sysDisk(path, tmpl_, 10, false)));
    EXPECT_EQ(imageInfo(path)["virtual-size"], 20 * kGiB);
    EXPECT_TRUE(log.contains("警告: 独立系统盘扩容至 10G 失败 (请确认新大小是否大于母盘): exit status 1, 输出: "))
        << log.text();
}

TEST_F(DiskTest, SystemDiskFailureCarriesTheOutput) {
    // The missing template lies inside the storage root, so the path checks let it through and the
    // failure comes from qemu-img itself, with its output in the error.
    auto st = disk::CreateLocalSysDisk(tools_, sysDisk(dir_.file("x.qcow2"), dir_.file("missing.qcow2"), 40, false));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("创建系统盘失败: exit status 1, 输出: ")) << st.error().text();
    EXPECT_NE(st.error().text().find("missing.qcow2"), std::string::npos) << st.error().text();
}

TEST_F(DiskTest, SystemDiskDirectoryFailure) {
    // A regular file stands where the parent directory is needed, so creating that directory must
    // fail, and the error names the directory rather than the disk.
    dir_.write("file", "x");
    auto st = disk::CreateLocalSysDisk(tools_, sysDisk(dir_.file("file/kvm1.qcow2"), tmpl_, 40, true));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("创建系统盘存储目录失败 [" + dir_.file("file") + "]: "))
        << st.error().text();
}

TEST_F(DiskTest, DataDisk) {
    const std::string path = dir_.file("data.qcow2");
    ASSERT_TRUE(disk::CreateLocalDataDisk(tools_, dataDisk(path, 5)));
    auto info = imageInfo(path);
    EXPECT_EQ(info["virtual-size"], 5 * kGiB);
    EXPECT_EQ(info["format"], "qcow2");

    // Unlike a system disk, a data disk does not get its parent directories made. The path is
    // within the root, so it is qemu-img that fails, and this error carries the exit status
    // without the output.
    auto st = disk::CreateLocalDataDisk(tools_, dataDisk(dir_.file("no/such/dir.qcow2"), 5));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "创建数据盘 " + dir_.file("no/such/dir.qcow2") + " 失败: exit status 1");
}

// Values that would reach a program as options, or as something other than
// a local file, are refused before anything runs.
TEST_F(DiskTest, RefusedBeforeAnythingRuns) {
    // A usable path for the cases where another argument is the bad one. It must still not exist
    // at the end, which shows that no case got as far as creating a disk.
    const std::string ok = dir_.file("d.qcow2");
    // The call is kept as a closure so that it runs inside the loop, where a failure can be
    // reported under the case's name.
    struct Case {
        const char* name;
        std::function<Status()> op;
        std::string wantPrefix;
    };
    // The size limit keeps the byte count within a signed 64-bit number: 8589934591 GiB is 2^63 -
    // 2^30 bytes, and one more GiB would be 2^63. The 1ull << 40 case would be 2^70 bytes, which
    // wraps to 0 in 64 bits.
    const std::vector<Case> cases = {
        {"space", [&] { return disk::CreateLocalDataDisk(tools_, dataDisk(dir_.file("a b.qcow2"), 1)); },
         "非法路径：路径中绝不允许包含空格 -> '" + dir_.file("a b.qcow2") + "'"},
        {"data option", [&] { return disk::CreateLocalDataDisk(tools_, dataDisk("-f", 1)); },
         "拦截非法参数: 数据盘路径 必须是绝对路径"},
        {"data relative", [&] { return disk::CreateLocalDataDisk(tools_, dataDisk("json:{}", 1)); },
         "拦截非法参数: 数据盘路径 必须是绝对路径"},
        {"sys option", [&] { return disk::CreateLocalSysDisk(tools_, sysDisk("-b", tmpl_, 1, true)); },
         "拦截非法参数: 系统盘路径"},
        {"backing option", [&] { return disk::CreateLocalSysDisk(tools_, sysDisk(ok, "-U", 1, true)); },
         "拦截非法参数: 母盘路径"},
        {"backing relative", [&] { return disk::CreateLocalSysDisk(tools_, sysDisk(ok, "nbd:host:1", 1, false)); },
         "拦截非法参数: 母盘路径"},
        {"empty delete", [&] { return disk::DelLocalDisk(tools_, ""); }, "拦截非法操作: 磁盘路径不能为空"},
        {"data outside", [&] { return disk::CreateLocalDataDisk(tools_, dataDisk(outside_.file("passwd"), 1)); },
         "拦截非法路径: 数据盘路径 不在存储目录内"},
        {"sys outside",
         [&] { return disk::CreateLocalSysDisk(tools_, sysDisk(outside_.file("sys.qcow2"), tmpl_, 1, true)); },
         "拦截非法路径: 系统盘路径 不在存储目录内"},
        {"backing outside",
         [&] { return disk::CreateLocalSysDisk(tools_, sysDisk(ok, outside_.file("passwd"), 1, false)); },
         "拦截非法路径: 母盘路径 不在存储目录内"},
        {"backing device", [&] { return disk::CreateLocalSysDisk(tools_, sysDisk(ok, "/dev/null", 1, false)); },
         "拦截非法路径: 母盘路径 不在存储目录内"},
        {"data size 0", [&] { return disk::CreateLocalDataDisk(tools_, dataDisk(ok, 0)); },
         "参数校验失败: 字段 \"SizeGB\""},
        {"data size overflow",
         [&] { return disk::CreateLocalDataDisk(tools_, dataDisk(ok, model::kMaxDiskSizeGB + 1)); },
         "参数校验失败: 字段 \"SizeGB\" 的值必须在 1 到 8589934591 之间"},
        {"sys size overflow", [&] { return disk::CreateLocalSysDisk(tools_, sysDisk(ok, tmpl_, 1ull << 40, true)); },
         "参数校验失败: 字段 \"SizeGB\""},
        {"delete outside", [&] { return disk::DelLocalDisk(tools_, outside_.file("passwd")); },
         "删除本地磁盘文件失败: 拦截非法路径: 磁盘路径 不在存储目录内"},
    };
    for (const auto& c : cases) {
        auto st = c.op();
        ASSERT_FALSE(st) << c.name;
        // Only the start is compared, since several expected texts stop before the part that
        // repeats the path or the range.
        EXPECT_TRUE(st.error().text().starts_with(c.wantPrefix)) << c.name << ": " << st.error().text();
    }
    EXPECT_FALSE(fs::exists(ok));
    EXPECT_FALSE(fs::exists(dir_.file("a b.qcow2")));
    EXPECT_FALSE(fs::exists(outside_.file("sys.qcow2")));
    EXPECT_EQ(TempDir::read(outside_.file("passwd")), "root:x:0:0\n");
}

TEST_F(DiskTest, DeleteLocalDisk) {
    const std::string path = dir_.write("gone.qcow2", "x");
    EXPECT_TRUE(disk::DelLocalDisk(tools_, path));
    EXPECT_FALSE(fs::exists(path));
    // Deleting twice gives the same result as deleting once, so a batch delete can be repeated
    // after it has partly run.
    EXPECT_TRUE(disk::DelLocalDisk(tools_, path)) << "a file already gone is success";
    // The directory is empty on purpose: a plain library remove() would delete it, so the refusal
    // has to come from a check that the path is not a directory.
    fs::create_directory(dir_.file("adir"));
    auto st = disk::DelLocalDisk(tools_, dir_.file("adir"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("删除本地磁盘文件失败: ")) << st.error().text();
}

// A disk is only made where nothing is: an existing file, whether a guest
// uses it or not, and a link are left as they are.
TEST_F(DiskTest, AnExistingFileIsNeverReplaced) {
    const std::string used = dir_.file("used.qcow2"), free = dir_.file("free.qcow2");
    makeTemplate(used, 1);
    makeTemplate(free, 1);
    // The link sits inside the root but points outside it. It must be refused as an existing
    // entry, and passwd is read at the end to show nothing was written through it.
    fs::create_symlink(outside_.file("passwd"), dir_.file("link.qcow2"));
    // Names used.qcow2 as a disk of kvm7, while false marks it as a local path and not a Ceph
    // image. The lambda holds a reference to used, which therefore has to outlive tools.
    const auto tools = withLister([&] {
        return Result<std::vector<disk::GuestDiskRef>>(std::vector<disk::GuestDiskRef>{{"kvm7", used, false}});
    });
    for (const auto& path : {used, free, dir_.file("link.qcow2")}) {
        auto st = disk::CreateLocalDataDisk(tools, dataDisk(path, 9));
        ASSERT_FALSE(st) << path;
        // The text is the same for the used file, the free one and the link, so being in use is
        // not what decides the refusal.
        EXPECT_EQ(st.error().text(), "拒绝覆盖已存在的文件: 数据盘路径 " + path);
        st = disk::CreateLocalSysDisk(tools, sysDisk(path, tmpl_, 30, true));
        ASSERT_FALSE(st) << path;
        EXPECT_EQ(st.error().text(), "拒绝覆盖已存在的文件: 系统盘路径 " + path);
    }
    // Still 1 GiB, although 9 and 30 were asked for, so neither call touched the image.
    EXPECT_EQ(imageInfo(used)["virtual-size"], 1 * kGiB);
    EXPECT_EQ(imageInfo(free)["virtual-size"], 1 * kGiB);
    EXPECT_EQ(TempDir::read(outside_.file("passwd")), "root:x:0:0\n");
    // A path that does not exist yet needs no lister.
    EXPECT_TRUE(disk::CreateLocalDataDisk(withLister(nullptr), dataDisk(dir_.file("new.qcow2"), 1)));
}

TEST(DiskGuard, DomainDocumentReferences) {
    // One document with each form of source: a file with a backing chain, an rbd network disk, a
    // cdrom image and a block device.
    const char* xml = R"(<domain type='qemu'><name>kvm3</name><devices>
      <disk type='file' device='disk'><source file='/image/kvm/kvm3/kvm3.qcow2'/>
        <backingStore type='file'><source file='/image/base/centos.qcow2'/><backingStore/></backingStore>
        <target dev='vda'/></disk>
      <disk type='network' device='disk'><source protocol='rbd' name='volumes/kvm3-data'>
        <host name='10.0.0.1' port='6789'/></source><target dev='vdb'/></disk>
      <disk type='file' device='cdrom'><source file='/image/kvm/kvm3/config/Cloud-Init.iso'/><target dev='hdb'/></disk>
      <disk type='block' device='disk'><source dev='/dev/sdz'/><target dev='vdc'/></disk>
    </devices></domain>)";
    auto refs = disk::ParseGuestDiskRefs("kvm3", xml);
    ASSERT_TRUE(refs);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& r : *refs) got.emplace_back(r.source, r.ceph);
    // References come in document order, with a backing file right after the disk that uses it.
    // The empty inner backingStore ends the chain and adds nothing, and the network disk gives its
    // pool/image name without the host.
    const std::vector<std::pair<std::string, bool>> want = {{"/image/kvm/kvm3/kvm3.qcow2", false},
                                                            {"/image/base/centos.qcow2", false},
                                                            {"volumes/kvm3-data", true},
                                                            {"/image/kvm/kvm3/config/Cloud-Init.iso", false},
                                                            {"/dev/sdz", false}};
    EXPECT_EQ(got, want);
    // A document that cannot be parsed is an error, not an empty list, which would read as a guest
    // without disks.
    EXPECT_FALSE(disk::ParseGuestDiskRefs("kvm3", "<domain"));

    // Ceph names: the default pool and snapshots compare as the image.
    const disk::DiskTools tools({}, {}, [] {
        return Result<std::vector<disk::GuestDiskRef>>(
            std::vector<disk::GuestDiskRef>{{"kvm4", "rbd/img", true}, {"kvm5", "volumes/other", true}});
    });
    // A bare img is taken as rbd/img, which kvm4 holds, so the check refuses it.
    EXPECT_FALSE(disk::CheckNotGuestDisk(tools, "img", true));
    // The part from @ on is dropped before comparing, so a snapshot counts as its image.
    EXPECT_FALSE(disk::CheckNotGuestDisk(tools, "rbd/img@v1", true));
    EXPECT_FALSE(disk::CheckNotGuestDisk(tools, "volumes/other", true));
    // The pool is part of the comparison: kvm4 has img in rbd and kvm5 has other in volumes, so
    // volumes/img belongs to no guest.
    EXPECT_TRUE(disk::CheckNotGuestDisk(tools, "volumes/img", true));
    EXPECT_TRUE(disk::CheckNotGuestDisk(tools, "rbd/img", false)) << "a local path never matches a Ceph image";
}

TEST_F(DiskTest, HungToolIsKilledAtTheTimeOut) {
    // exec replaces the shell with sleep, so the process that gets killed is the one that hangs
    // and no child is left behind.
    const std::string hang = dir_.write("hang.sh", "#!/bin/sh\nexec sleep 600\n");
    ::chmod(hang.c_str(), 0755);
    // The script takes the place of qemu-img and the limit is one second. No lister is needed
    // because the disk's path does not exist yet.
    const disk::DiskTools tools({hang, "rbd", std::chrono::seconds(1), {}}, tools_.Roots(), nullptr);
    auto st = disk::CreateLocalDataDisk(tools, dataDisk(dir_.file("h.qcow2"), 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "创建数据盘 " + dir_.file("h.qcow2") + " 失败: 运行超过 1 秒未结束，已终止");
}

// Batch tasks: list order, stop at the first failure, nothing undone.
class DiskTaskTest : public DiskTest {
protected:
    // Polls up to 600 times with 50 ms between, about 30 seconds, and gives null if the task never
    // becomes final. A failed lookup is just tried again, so callers must check the result before
    // using it.
    std::shared_ptr<const model::TaskInfo> waitFinal(service::GeneralService& svc, const std::string& id) {
        for (int i = 0; i < 600; ++i) {
            auto t = svc.GetTaskStatus(id);
            if (t && (*t)->IsFinal()) return *t;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }
    // Belongs to the derived class, so it is built after tools_ and destroyed before the temporary
    // directories its tasks write to.
    service::GeneralService svc_{tools_, service::GeneralService::Options{.startCleanupLoop = false}};
};

TEST_F(DiskTaskTest, SecondDiskFailsThirdNeverAttempted) {
    // The middle path is inside the root, so the batch is accepted. It fails only when that disk
    // is made, because its directory is missing.
    const std::vector<model::DataDisk> disks = {dataDisk(dir_.file("a.qcow2"), 1),
                                                dataDisk(dir_.file("missing/b.qcow2"), 1),
                                                dataDisk(dir_.file("c.qcow2"), 1)};
    auto id = svc_.CreateLocalDiskTask(disks);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    auto t = waitFinal(svc_, *id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status, "FAILED");
    EXPECT_EQ(t->ErrorMsg, "创建数据盘 " + dir_.file("missing/b.qcow2") + " 失败: exit status 1");
    EXPECT_TRUE(t->FinishedAt.has_value());
    // The first disk stays although the task failed, since the batch does not roll back what it
    // has done.
    EXPECT_TRUE(fs::exists(dir_.file("a.qcow2")));
    EXPECT_FALSE(fs::exists(dir_.file("c.qcow2")));

    // Deleting them: a missing file is no failure.
    id = svc_.DelLocalDiskTask(disks);
    ASSERT_TRUE(id);
    t = waitFinal(svc_, *id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status, "SUCCESS");
    EXPECT_TRUE(t->ErrorMsg.empty());
    EXPECT_FALSE(fs::exists(dir_.file("a.qcow2")));
}

// What the request shows to be wrong is refused before a task exists.
TEST_F(DiskTaskTest, BadEntriesAreRefusedBeforeAnyTask) {
    // Goes first in the local batches, with the bad entry second, which is why the expected errors
    // speak of DataDisks[1].
    const model::DataDisk good = dataDisk(dir_.file("good.qcow2"), 1);
    model::DataDisk ceph = good;
    ceph.StorageKind = model::kStorageCeph;
    ceph.Path = "rbd/img";
    struct Case {
        const char* name;
        // The start methods share one signature, so a member pointer lets one loop drive creation,
        // Ceph creation and deletion.
        Result<std::string> (service::GeneralService::*start)(std::vector<model::DataDisk>);
        model::DataDisk bad;
        std::string error;
    };
    model::DataDisk cephZero = ceph;
    cephZero.SizeGB = 0;
    // The overflow size is 2^54, so multiplying it by 1024 just once already gives 2^64, which
    // wraps to 0. The delete cases carry size 0, yet the error expected of them is about the path.
    const std::vector<Case> cases = {
        {"outside", &service::GeneralService::CreateLocalDiskTask, dataDisk(outside_.file("passwd"), 1),
         "拦截非法路径: 磁盘路径 不在存储目录内 -> '" + outside_.file("passwd") + "'"},
        {"size 0", &service::GeneralService::CreateLocalDiskTask, dataDisk(dir_.file("z.qcow2"), 0),
         "参数校验失败: 字段 \"DataDisks[1].SizeGB\" 的值必须在 1 到 8589934591 之间"},
        {"size overflow", &service::GeneralService::CreateLocalDiskTask,
         dataDisk(dir_.file("z.qcow2"), 18014398509481984ull), "DataDisks[1].SizeGB"},
        {"ceph size 0", &service::GeneralService::CreateCephDsiakTask, cephZero, "DataDisks[1].SizeGB"},
        {"delete outside", &service::GeneralService::DelLocalDiskTask, dataDisk(outside_.file("passwd"), 0),
         "不在存储目录内"},
        {"delete relative", &service::GeneralService::DelLocalDiskTask, dataDisk("etc/shadow", 0), "必须是绝对路径"},
    };
    for (const auto& c : cases) {
        // The first entry is chosen to match the bad one's storage kind, so the second is the only
        // thing wrong with the batch.
        auto id = (svc_.*c.start)({c.bad.StorageKind == model::kStorageCeph ? ceph : good, c.bad});
        ASSERT_FALSE(id) << c.name;
        EXPECT_NE(id.error().text().find(c.error), std::string::npos) << c.name << ": " << id.error().text();
    }
    EXPECT_FALSE(fs::exists(dir_.file("good.qcow2"))) << "no entry of a refused batch is made";
    EXPECT_EQ(TempDir::read(outside_.file("passwd")), "root:x:0:0\n");
}

// An empty list is not refused: each of the four calls still gives a task id, and the task ends in
// SUCCESS with nothing to do.
TEST_F(DiskTaskTest, EmptyListSucceeds) {
    for (auto start : {&service::GeneralService::CreateLocalDiskTask, &service::GeneralService::CreateCephDsiakTask,
                       &service::GeneralService::DelLocalDiskTask, &service::GeneralService::DelCephDataDiskTask}) {
        auto id = (svc_.*start)({});
        ASSERT_TRUE(id);
        auto t = waitFinal(svc_, *id);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->Status, "SUCCESS");
    }
}

}  // namespace
}  // namespace vantrel
