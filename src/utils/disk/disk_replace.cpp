/*
 * Swaps a guest's disk for a new one, building the replacement first and moving it into place
 * last. Both public functions pick the Ceph or local creator by StorageKind and hand it to
 * replace, which does the rest. A local swap is a single rename, while a Ceph swap is an idle
 * check, a removal and a rename, in that order.
 */
#include "utils/disk/disk_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/crypto.h"
#include "core/log.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/rbd_tool.h"

namespace vantrel::disk {
namespace {

Result<std::string> tempName(const std::string& path, bool ceph) {
    auto uuid = crypto::NewUuidV4();
    if (!uuid) return Fail(uuid.error());
    const std::string tag = uuid->substr(0, 8);
    // Text from '@' on is dropped before the tag is added: "pool/a@s" becomes
    // "pool/a-new-1b9d6bcd".
    if (ceph) return path.substr(0, path.find('@')) + "-new-" + tag;
    // "/d/a.qcow2" becomes "/d/.a.qcow2.new-1b9d6bcd". Staying in the same directory matters
    // because rename cannot cross file systems.
    const std::filesystem::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + ".new-" + tag)).string();
}

// Makes the new disk at a temporary name with `create`, then puts it in
// `disk.Path`'s place.
template <typename Disk>
Status replace(const DiskTools& tools, const Disk& disk, const std::function<Status(const Disk&)>& create) {
    const bool ceph = disk.StorageKind == model::kStorageCeph;
    auto tmp = tempName(disk.Path, ceph);
    if (!tmp) return Fail(tmp.error());
    Disk fresh = disk;
    fresh.Path = *tmp;
    if (auto st = create(fresh); !st) {
        // What the creator may have left under the temporary name is ours.
        std::error_code ec;
        if (ceph)
            (void)RunRbd(tools, {"rm", "--no-progress", *tmp});
        else
            std::filesystem::remove(*tmp, ec);
        return st;
    }
    if (!ceph) {
        if (::rename(tmp->c_str(), disk.Path.c_str()) != 0) {
            // Saved at once, since the removal below may change errno.
            const int err = errno;
            std::error_code ec;
            std::filesystem::remove(*tmp, ec);
            return FailErrno(err, "替换磁盘 {} 失败", disk.Path);
        }
        return {};
    }
    // Checked after the creation, which can take long, and right before the old image is removed.
    if (auto st = CheckImageIdle(tools, disk.Path, "覆盖"); !st) {
        (void)RunRbd(tools, {"rm", "--no-progress", *tmp});
        return st;
    }
    if (auto rm = RunRbd(tools, {"rm", "--no-progress", disk.Path}); !rm) {
        (void)RunRbd(tools, {"rm", "--no-progress", *tmp});
        return Failf("删除原有磁盘 {} 失败: {}", disk.Path, rm.error().text());
    }
    // The old image is gone by now, so a failed rename keeps the new one and gives its temporary
    // name in the error.
    if (auto mv = RunRbd(tools, {"rename", *tmp, disk.Path}); !mv)
        return Failf("新磁盘 {} 无法改名为 {}: {}", *tmp, disk.Path, mv.error().text());
    return {};
}

}  // namespace

Status ReplaceSysDisk(const DiskTools& tools, const model::SystemDisk& disk) {
    return replace<model::SystemDisk>(tools, disk, [&](const model::SystemDisk& d) {
        return d.StorageKind == model::kStorageCeph ? CreateCephSysDisk(tools, d) : CreateLocalSysDisk(tools, d);
    });
}

Status ReplaceDataDisk(const DiskTools& tools, const model::DataDisk& disk) {
    return replace<model::DataDisk>(tools, disk, [&](const model::DataDisk& d) {
        return d.StorageKind == model::kStorageCeph ? CreateCephDataDisk(tools, d) : CreateLocalDataDisk(tools, d);
    });
}

}  // namespace vantrel::disk
