/*
 * Creates and removes RBD images by running the rbd program. The create and delete functions check
 * the name and pool first, then ask whether the image exists, and only then change anything; a
 * failed step returns at once, so later steps can rely on earlier ones. A guest's own image takes
 * a two-step path: CheckGuestImageRemovable must come first, because RemoveImageWithSnapshots does
 * none of those checks itself.
 */
#include "utils/disk/ceph_disk.h"

#include <fmt/format.h>

#include "core/log.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/rbd_tool.h"

namespace vantrel::disk {
namespace {

// rm, resize and create are run with --no-progress: their progress lines
// would otherwise fill the error text in front of rbd's reason.
Status runRbd(const DiskTools& tools, const std::vector<std::string>& args) {
    auto r = RunRbd(tools, args);
    if (!r) return Fail(r.error());
    return {};
}

// Refuses an existing image of that name: a creator never replaces one. A
// guest's image is named as such.
Status refuseExisting(const DiskTools& tools, const std::string& imageName) {
    if (!CephImageExists(tools, imageName)) return {};
    // The guest check goes first because its message is more specific. An existing image fails
    // either way: if no guest uses it, the Conflict error below applies.
    if (auto st = CheckNotGuestDisk(tools, imageName, true); !st) return st;
    return Fail(fmt::format("Ceph 磁盘 {} 已存在，拒绝覆盖", imageName), ErrorKind::Conflict);
}

}  // namespace

bool CephImageExists(const DiskTools& tools, const std::string& imageName) {
    return static_cast<bool>(RunRbd(tools, {"info", imageName}));
}

Status CreateCephSysDisk(const DiskTools& tools, const model::SystemDisk& disk) {
    if (auto st = CheckNotOption(disk.Path, "系统盘镜像名"); !st) return st;
    if (auto st = CheckNotOption(disk.BackingFile, "母盘快照"); !st) return st;
    if (disk.Path.empty()) return Fail("系统盘镜像名不能为空", ErrorKind::Invalid);
    if (auto st = CheckCephPool(tools, disk.Path); !st) return st;

    if (auto st = refuseExisting(tools, disk.Path); !st) return st;
    if (auto st = runRbd(tools, {"clone", disk.BackingFile, disk.Path}); !st) return st;
    log::Write("系统盘克隆成功");
    // A clone starts at the size of its snapshot, so growing it is a second step. The G suffix is
    // needed because rbd reads a bare number as MiB: 40 is passed as "40G". If this step fails,
    // the clone remains, and a repeated call with the same Path is stopped by refuseExisting while
    // rbd can see it.
    if (auto st = runRbd(tools, {"resize", "--no-progress", "--size", fmt::format("{}G", disk.SizeGB), disk.Path}); !st)
        return Failf("系统盘扩容失败:{}", st.error().text());
    log::Write("系统盘扩容成功");
    return {};
}

Status CreateCephDataDisk(const DiskTools& tools, const model::DataDisk& disk) {
    if (auto st = CheckNotOption(disk.Path, "数据盘镜像名"); !st) return st;
    if (disk.Path.empty()) return Fail("数据盘镜像名不能为空", ErrorKind::Invalid);
    if (auto st = CheckCephPool(tools, disk.Path); !st) return st;

    if (auto st = refuseExisting(tools, disk.Path); !st) return st;
    // The bare number is in MiB, so 20 GiB is passed as 20480.
    if (auto st =
            runRbd(tools, {"create", "--no-progress", "--size", fmt::format("{}", disk.SizeGB * 1024), disk.Path});
        !st)
        return st;
    log::Write("Ceph数据盘创建成功");
    return {};
}

Status DelCephDisk(const DiskTools& tools, const std::string& imageName) {
    if (auto st = CheckNotOption(imageName, "Ceph 镜像名"); !st) return st;
    // An empty name means there is no image, which counts as deleted.
    if (imageName.empty()) return {};
    if (auto st = CheckCephPool(tools, imageName); !st) return st;
    if (!CephImageExists(tools, imageName)) return {};
    // The empty exception makes every guest's reference count, including that of the guest the
    // image was made for. This check and the two after it must precede rm, which cannot be undone.
    if (auto st = CheckNotGuestDisk(tools, imageName, true, {}, "删除"); !st) return st;
    if (auto st = CheckNoClones(tools, imageName, "删除"); !st) return st;
    if (auto st = CheckImageIdle(tools, imageName, "删除"); !st) return st;
    if (auto st = runRbd(tools, {"rm", "--no-progress", imageName}); !st) return st;
    log::Write("Ceph磁盘删除成功");
    return {};
}

Result<bool> CheckGuestImageRemovable(const DiskTools& tools, const std::string& imageName, const std::string& guest) {
    if (auto st = CheckNotOption(imageName, "Ceph 镜像名"); !st) return Fail(st.error());
    if (imageName.empty()) return false;
    if (auto st = CheckCephPool(tools, imageName); !st) return Fail(st.error());
    if (!CephImageExists(tools, imageName)) return false;
    // References of `guest` itself are left out, otherwise its own definition would block the
    // removal. Another guest naming the same image still does.
    if (auto st = CheckNotGuestDisk(tools, imageName, true, guest, "删除"); !st) return Fail(st.error());
    if (auto st = CheckImageIdle(tools, imageName, "删除"); !st) return Fail(st.error());
    return true;
}

Status RemoveImageWithSnapshots(const DiskTools& tools, const std::string& imageName) {
    // The listing comes first so that purge runs only when there are snapshots; rm would refuse an
    // image that still has any. A failure to list or to purge returns before rm, leaving the image
    // in place.
    auto snaps = ListRbdSnapshots(tools, imageName);
    if (!snaps) return Fail(snaps.error());
    if (!snaps->empty())
        if (auto st = runRbd(tools, {"snap", "purge", "--no-progress", imageName}); !st) return st;
    return runRbd(tools, {"rm", "--no-progress", imageName});
}

}  // namespace vantrel::disk
