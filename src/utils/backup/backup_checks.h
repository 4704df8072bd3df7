#pragma once
// The checks a backup, a restore or a deletion makes before it touches a
// guest, a file or an image: names that rbd and qemu take as plain names,
// paths inside the storage roots, targets that exist nowhere yet and are no
// guest's disk, and a restore's disk that belongs to its guest alone.

#include <chrono>
#include <string>

#include "core/error.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/storage_roots.h"

namespace vantrel::backup {

// The error text of a task that reached its deadline, naming the
// configured time: "任务超过 45 分钟未完成，系统已自动取消" (whole minutes),
// "任务超过 90 秒未完成，系统已自动取消" otherwise.
std::string DeadlineText(std::chrono::seconds deadline);

// "不支持的存储类型: <kind>" unless the kind is "Local" or "Ceph".
Status CheckStorageKind(const std::string& kind);

// An RBD image name as rbd and qemu read it without surprise:
// "pool/image" or "pool/namespace/image", each part non-empty, nothing that
// qemu or rbd would read as an option, a snapshot or a separator (a
// leading "-", ":", "@", "\", blanks, control characters). `what` names the
// value in the error text.
Status CheckRbdImageName(const std::string& image, const std::string& what);

// A local backup target: inside the roots, nothing there yet, and no
// guest's disk or backing file (a guest may name a file not made yet).
Result<disk::ResolvedPath> CheckLocalBackupTarget(const disk::DiskTools& tools, const std::string& target);

// The names a restore works with beside the guest's disk.
std::string OldName(const std::string& target);        // "<target>.old"
std::string RestoringName(const std::string& target);  // "<target>.restoring"

// A local restore: `target` is a file disk of `guest` (its domain document
// `domainXml`) and of no other guest, neither as disk nor below one; the
// backup is another regular file inside the roots that names no backing
// file; neither "<target>.old" nor "<target>.restoring" exists.
Status CheckLocalRestore(const disk::DiskTools& tools, const std::string& guest, const std::string& domainXml,
                         const std::string& backup, const std::string& target);

// A Ceph restore: `target` is an RBD disk of `guest` and of no other guest,
// inside the configured pools; the backup exists; neither "<target>.old" nor
// "<target>.restoring" exists.
Status CheckCephRestore(const disk::DiskTools& tools, const std::string& guest, const std::string& domainXml,
                        const std::string& backup, const std::string& target);

// A local backup to delete: inside the roots, present ("备份文件不存在: %s"),
// a regular file (never a directory), used by no guest.
Status CheckLocalBackupRemovable(const disk::DiskTools& tools, const std::string& path);

// Whether the RBD image exists; an error when rbd fails otherwise.
Result<bool> RbdImageExists(const disk::DiskTools& tools, const std::string& image);

}  // namespace vantrel::backup
