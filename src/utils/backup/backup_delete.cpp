/*
 * Deletes one backup, taking the rbd or the file branch by storage kind and refusing other kinds
 * at the end. Both branches finish their checks before the single destructive step, so a refusal
 * leaves the backup as it was.
 */
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "utils/backup/backup_checks.h"
#include "utils/backup/backup_ops.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/rbd_tool.h"

namespace vantrel::backup {

Status DeleteDiskBackup(const BackupTools& tools, const model::DeleteBackupReq& req) {
    log::Printf("收到删除备份请求: 类型={}, 路径={}", req.StorageKind, req.Path);
    if (req.StorageKind == model::kStorageCeph) {
        if (auto st = CheckRbdImageName(req.Path, "备份镜像名"); !st) return st;
        if (auto st = disk::CheckCephPool(tools.disks, req.Path); !st) return st;
        // Asking first gives a missing or unreachable image its own message, apart from a failed
        // removal.
        if (auto r = disk::RunRbd(tools.disks, {"info", req.Path}); !r)
            return Failf("ceph 备份镜像不存在或无法访问: {}", r.error().text());
        if (auto st = disk::CheckNotGuestDisk(tools.disks, req.Path, true); !st) return st;
        if (auto r = disk::RunRbd(tools.disks, {"rm", req.Path}); !r)
            return Failf("ceph 镜像删除失败: {}, 详情: {}", req.Path, r.error().text());
        log::Printf("成功删除 Ceph 备份镜像: {}", req.Path);
        return {};
    }
    if (req.StorageKind == model::kStorageLocal) {
        if (auto st = CheckLocalBackupRemovable(tools.disks, req.Path); !st) return st;
        if (::unlink(req.Path.c_str()) != 0) {
            // The file can vanish between the check and unlink; the text then matches the one the
            // check gives.
            if (errno == ENOENT) return Failf("备份文件不存在: {}", req.Path);
            return Failf("本地备份文件删除失败: {}", ErrnoText(errno));
        }
        log::Printf("成功删除本地备份文件: {}", req.Path);
        return {};
    }
    return Failf("不支持的存储类型: {}", req.StorageKind);
}

}  // namespace vantrel::backup
