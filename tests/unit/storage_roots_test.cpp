// The storage roots: where a path really leads and whether that is inside,
// the template and removal checks built on them (backing chains read with
// the real qemu-img, the guests' files through a stand-in lister), and the
// refusals of the local disk operations that use them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "../support/temp_dir.h"
#include "core/process.h"
#include "utils/disk/backing_chain.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/guest_file_use.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/storage_roots.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using disk::GuestDiskRef;

bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void qemuImg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"qemu-img"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv);
    ASSERT_TRUE(r && r->ok()) << (r ? r->combined() : r.error().text());
}

// An overlay of `backing` that qemu-img makes without opening it (-u), so
// that it may name anything.
void overlay(const std::string& path, const std::string& backing, const std::string& format = "qcow2") {
    qemuImg({"create", "-q", "-f", "qcow2", "-u", "-b", backing, "-F", format, path, "1G"});
}

// A root with a file, a sub-directory, links out of it, a pipe and a device;
// beside it a directory that is outside every root, holding a secret.
class Roots : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root + "/sub");
        fs::create_directories(outside);
        dir.write("outside/secret", "secret");
        dir.write("root/disk.qcow2", "x");
        fs::create_symlink(outside + "/secret", root + "/link");
        fs::create_directory_symlink(outside, root + "/dirlink");
        fs::create_directory_symlink(outside + "/gone", root + "/dangling");
        fs::create_directory_symlink(root, dir.file("rootlink"));
        ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
        hasDevice = ::mknod((root + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    }

    // The default programs over these roots, with guests' disks as listed.
    disk::DiskTools toolsListing(std::vector<GuestDiskRef> refs) const {
        return disk::DiskTools({}, roots, [refs] { return Result<std::vector<GuestDiskRef>>(refs); });
    }

    test::TempDir dir;
    const std::string root = dir.file("root"), outside = dir.file("outside");
    const disk::StorageRoots roots{{root}};
    const disk::DiskTools tools = toolsListing({});
    bool hasDevice = false;
};

TEST_F(Roots, WhereAPathLeads) {
    struct Case {
        std::string path;
        std::string refusal;  // part of the error text; empty: inside
    };
    const std::vector<Case> cases = {
        {"", "不能为空"},
        {"etc/shadow", "必须是绝对路径"},
        {"json:{\"file.filename\":\"/etc/shadow\"}", "必须是绝对路径"},
        {std::string("/image/a\0b", 10), "含有空字符"},
        {"/", "必须指向一个文件"},
        {root + "/", "必须指向一个文件"},
        {root + "/.", "必须指向一个文件"},
        {root + "/sub/..", "必须指向一个文件"},
        {root, "不在存储目录内"},  // a root is not a file inside it
        {root + "x/disk.qcow2", "不在存储目录内"},
        {outside + "/secret", "不在存储目录内"},
        {root + "/../outside/secret", "不在存储目录内"},
        {root + "/sub/../../outside/new.qcow2", "不在存储目录内"},
        {root + "/dirlink/secret", "不在存储目录内"},
        {root + "/dirlink/new/x.qcow2", "不在存储目录内"},
        {root + "/dangling/x.qcow2", "悬空的符号链接"},
        {root + "/new/../x.qcow2", "在不存在的目录下含有 \"..\""},
        {root + "/new/./x.qcow2", "在不存在的目录下含有 \".\""},
        {root + "/disk.qcow2", ""},
        {root + "//sub/../disk.qcow2", ""},
        {root + "/new/deeper/x.qcow2", ""},
        {root + "/link", ""},  // the link itself is inside; what it is decides below
        {dir.file("rootlink/disk.qcow2"), ""},
    };
    for (const auto& c : cases) {
        auto r = roots.Resolve(c.path, "磁盘路径");
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.path << " -> " << r->path;
            EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << c.path << ": " << r.error().text();
        }
    }
    EXPECT_EQ(roots.Resolve(root + "//sub/../disk.qcow2", "x")->path, root + "/disk.qcow2");
    EXPECT_EQ(roots.Resolve(root + "/../outside/secret", "数据盘路径").error().text(),
              "拦截非法路径: 数据盘路径 不在存储目录内 -> '" + root + "/../outside/secret' (实际位置 " + outside +
                  "/secret)");

    // A root named through a link holds what its target holds; a root that
    // does not exist holds nothing.
    const disk::StorageRoots viaLink({dir.file("rootlink")});
    EXPECT_TRUE(viaLink.Resolve(root + "/disk.qcow2", "x"));
    EXPECT_FALSE(disk::StorageRoots({dir.file("absent")}).Resolve(dir.file("absent/x.qcow2"), "x"));
    EXPECT_FALSE(disk::StorageRoots().Resolve(root + "/disk.qcow2", "x")) << "no root, nothing inside";

    EXPECT_FALSE(roots.StrictlyInside(root));
    EXPECT_TRUE(roots.StrictlyInside(root + "/sub"));
    EXPECT_FALSE(roots.StrictlyInside(outside));
    EXPECT_FALSE(roots.StrictlyInside("/"));
    EXPECT_TRUE(roots.With(outside).StrictlyInside(outside + "/x"));
}

TEST_F(Roots, NewFilesAndSources) {
    struct Case {
        bool source;  // SourceFile, else NewFile
        std::string path;
        std::string refusal;
    };
    std::vector<Case> cases = {
        {false, root + "/disk.qcow2", "拒绝覆盖已存在的文件: 数据盘路径 " + root + "/disk.qcow2"},
        {false, root + "/link", "拒绝覆盖已存在的文件"},
        {false, root + "/fifo", "拒绝覆盖已存在的文件"},
        {false, root + "/fresh.qcow2", ""},
        {true, root + "/disk.qcow2", ""},
        {true, root + "/link", "是符号链接"},
        {true, root + "/fifo", "不是普通文件"},
        {true, root + "/sub", "不是普通文件"},
        {true, root + "/missing.qcow2", "不存在"},
        {true, "/dev/null", "不在存储目录内"},
    };
    if (hasDevice) cases.push_back({true, root + "/null", "不是普通文件"});
    for (const auto& c : cases) {
        auto r = c.source ? roots.SourceFile(c.path, "数据盘路径") : roots.NewFile(c.path, "数据盘路径");
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << c.path << ": " << r.error().text();
        }
    }
}

// A template may only lead, through its backing chain, to regular files
// inside the roots: a copy or a guest reads every file of the chain.
TEST_F(Roots, TemplateChainsStayInsideTheRoots) {
    qemuImg({"create", "-q", "-f", "qcow2", root + "/base.qcow2", "64M"});
    overlay(root + "/mid.qcow2", root + "/base.qcow2");
    overlay(root + "/top.qcow2", "mid.qcow2");  // relative to its own directory
    qemuImg({"create", "-q", "-f", "qcow2", outside + "/base.qcow2", "64M"});
    overlay(root + "/to-outside.qcow2", outside + "/base.qcow2");
    overlay(root + "/to-device.qcow2", "/dev/null", "raw");
    overlay(root + "/to-link.qcow2", root + "/link", "raw");
    overlay(root + "/to-nbd.qcow2", "nbd://127.0.0.1:9/x", "raw");
    overlay(root + "/loop-a.qcow2", root + "/loop-b.qcow2");
    overlay(root + "/loop-b.qcow2", root + "/loop-a.qcow2");

    struct Case {
        std::string tmpl;
        std::string refusal;
    } cases[] = {
        {root + "/base.qcow2", ""},
        {root + "/top.qcow2", ""},
        {root + "/to-outside.qcow2", "母盘路径的后备文件 不在存储目录内"},
        {root + "/to-device.qcow2", "不在存储目录内"},
        {root + "/to-link.qcow2", "母盘路径的后备文件 是符号链接"},
        {root + "/to-nbd.qcow2", "必须是绝对路径"},
        {root + "/loop-a.qcow2", "后备链中有循环"},
        {outside + "/base.qcow2", "母盘路径 不在存储目录内"},
    };
    for (const auto& c : cases) {
        auto st = disk::CheckSourceChain(tools, c.tmpl, "母盘路径");
        if (c.refusal.empty()) {
            EXPECT_TRUE(st) << c.tmpl << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st) << c.tmpl;
            EXPECT_NE(st.error().text().find(c.refusal), std::string::npos) << c.tmpl << ": " << st.error().text();
        }
    }

    // The creator refuses such templates before anything is made, for a
    // copy and for an overlay alike.
    for (bool linked : {false, true}) {
        model::SystemDisk d;
        d.StorageKind = model::kStorageLocal;
        d.Path = root + "/guest/sys.qcow2";
        d.BackingFile = root + "/to-outside.qcow2";
        d.SizeGB = 1;
        d.IsLinkedClone = linked;
        auto st = disk::CreateLocalSysDisk(tools, d);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("不在存储目录内"), std::string::npos) << st.error().text();
        EXPECT_FALSE(exists(root + "/guest")) << "not even the directory is made";
    }
    auto chain = disk::ReadBackingChain(tools, root + "/top.qcow2");
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(*chain, (std::vector<std::string>{root + "/top.qcow2", root + "/mid.qcow2", root + "/base.qcow2"}));
}

// No file a defined guest reads is removed: its disks, its media, and every
// file below them in a backing chain, whatever name the request uses.
TEST_F(Roots, FilesGuestsUseAreNeverRemoved) {
    qemuImg({"create", "-q", "-f", "qcow2", root + "/base.qcow2", "64M"});
    fs::create_directories(root + "/kvm5");
    overlay(root + "/kvm5/sys.qcow2", root + "/base.qcow2");
    dir.write("root/free.qcow2", "x");
    fs::create_hard_link(root + "/base.qcow2", root + "/base-alias.qcow2");
    // kvm5 is shut off: its document names its disk only, not the chain.
    const auto withKvm5 = toolsListing({{"kvm5", root + "/kvm5/sys.qcow2", false}, {"kvm6", "pool/img", true}});

    struct Case {
        std::string path;
        std::string refusal;
    } cases[] = {
        {root + "/base.qcow2", "虚拟机 kvm5 正在使用它 (" + root + "/base.qcow2)"},
        {root + "/sub/../base-alias.qcow2", "虚拟机 kvm5 正在使用它"},
        {root + "/kvm5/sys.qcow2", "虚拟机 kvm5 正在使用它"},
        {root + "/link", "不是普通文件"},
        {root + "/sub", "不是普通文件"},
        {outside + "/secret", "不在存储目录内"},
        {root + "/dirlink/secret", "不在存储目录内"},
        {"etc/shadow", "必须是绝对路径"},
    };
    for (const auto& c : cases) {
        auto st = disk::DelLocalDisk(withKvm5, c.path);
        ASSERT_FALSE(st) << c.path;
        EXPECT_TRUE(st.error().text().starts_with("删除本地磁盘文件失败: ")) << st.error().text();
        EXPECT_NE(st.error().text().find(c.refusal), std::string::npos) << c.path << ": " << st.error().text();
    }
    for (const char* kept : {"base.qcow2", "base-alias.qcow2", "kvm5/sys.qcow2", "link", "sub"})
        EXPECT_TRUE(exists(root + "/" + kept)) << kept;
    EXPECT_EQ(test::TempDir::read(outside + "/secret"), "secret");

    EXPECT_TRUE(disk::DelLocalDisk(withKvm5, root + "/free.qcow2"));
    EXPECT_FALSE(exists(root + "/free.qcow2"));
    EXPECT_TRUE(disk::DelLocalDisk(withKvm5, root + "/free.qcow2")) << "a file already gone is success";

    // Deleting kvm5 itself: its own files are no obstacle.
    auto use = disk::GuestFileUse::Collect(withKvm5, "kvm5");
    ASSERT_TRUE(use) << use.error().text();
    EXPECT_TRUE(disk::CheckRemovable(roots, *use, root + "/kvm5/sys.qcow2", "磁盘"));

    // When a guest's chain cannot be read, nothing can be shown unused.
    dir.write("root/broken.qcow2", std::string("QFI\xfb\0\0\0\x03", 8) + std::string(504, '\xff'));
    const auto withBroken = toolsListing({{"kvm9", root + "/broken.qcow2", false}});
    dir.write("root/free.qcow2", "x");
    auto st = disk::DelLocalDisk(withBroken, root + "/free.qcow2");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("无法确认虚拟机 kvm9 的磁盘后备链"), std::string::npos) << st.error().text();
    // A disk that vanishes while its chain is read (its guest is being
    // deleted at the same time) names nothing: no obstacle.
    dir.write("vanishing-qemu-img",
              "#!/bin/sh\nfor a; do last=$a; done\nrm -f \"$last\"\n"
              "echo \"qemu-img: Could not open '$last': No such file or directory\" >&2\nexit 1\n");
    const std::string vanishingTool = (dir.path() / "vanishing-qemu-img").string();
    fs::permissions(vanishingTool, fs::perms::owner_all);
    overlay(root + "/kvm8-sys.qcow2", root + "/base.qcow2");
    disk::DiskPrograms vanishing;
    vanishing.qemuImg = vanishingTool;
    const disk::DiskTools withVanishing(vanishing, roots, [&] {
        return Result<std::vector<GuestDiskRef>>(std::vector<GuestDiskRef>{{"kvm8", root + "/kvm8-sys.qcow2", false}});
    });
    EXPECT_TRUE(disk::DelLocalDisk(withVanishing, root + "/free.qcow2"));
    dir.write("root/free.qcow2", "x");

    const disk::DiskTools unreadable(
        {}, roots, [] { return Result<std::vector<GuestDiskRef>>(Fail("无法连接到底层虚拟化服务")); });
    EXPECT_FALSE(disk::DelLocalDisk(unreadable, root + "/free.qcow2"));
    EXPECT_TRUE(exists(root + "/free.qcow2"));
}

// A relative name is never taken relative to the agent's working directory.
TEST_F(Roots, RelativeNamesReachNothing) {
    const auto cwd = fs::current_path();
    fs::current_path(root);
    dir.write("root/etc-shadow", "shadow");
    fs::create_directories(root + "/etc");
    dir.write("root/etc/shadow", "shadow");
    const auto del = disk::DelLocalDisk(tools, "etc/shadow");
    model::DataDisk data;
    data.Path = "etc-shadow";
    data.SizeGB = 1;
    const auto create = disk::CreateLocalDataDisk(tools, data);
    fs::current_path(cwd);
    EXPECT_FALSE(del);
    EXPECT_FALSE(create);
    EXPECT_EQ(test::TempDir::read(root + "/etc/shadow"), "shadow");
    EXPECT_EQ(test::TempDir::read(root + "/etc-shadow"), "shadow");
}

}  // namespace
}  // namespace vantrel
