#pragma once
// Local qcow2 disks: system disks (linked clone or full copy of a template),
// empty data disks, and their removal. Synchronous; they run qemu-img
// (DiskTools) and never touch the hypervisor except to ask which files its
// guests use (the tools' lister).
//
// Every path goes through the tools' storage roots before
// anything runs: it must lie strictly inside a root once resolved. A disk is
// only ever made where nothing exists yet; a template must be a regular
// file whose whole backing chain stays inside the roots; a file is only
// removed when it is a regular file that no defined guest uses, directly
// or in a backing chain.

#include <string>

#include "core/error.h"
#include "model/disk_requests.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/guest_file_use.h"
#include "utils/disk/storage_roots.h"

namespace vantrel::disk {

// Creates the parent directory of Path (0755, with parents), then either an
// overlay on BackingFile with the requested size (IsLinkedClone) or a full
// copy of BackingFile grown to the requested size; a failed grow is only
// logged (the copy keeps the template's size). Errors:
// "创建系统盘存储目录失败 [<dir>]: <cause>", "创建系统盘失败: <cause>, 输出: <output>",
// and the refusals of the roots, the size and the template's chain.
Status CreateLocalSysDisk(const DiskTools& tools, const model::SystemDisk& disk);

// An empty qcow2 file of SizeGB GiB at Path; the directory must exist.
// A path with a space is refused: "非法路径：路径中绝不允许包含空格 -> '<path>'".
// Failure: "创建数据盘 <path> 失败: <process error>".
Status CreateLocalDataDisk(const DiskTools& tools, const model::DataDisk& disk);

// Removes one file; a file already gone is success. Empty path:
// "拦截非法操作: 磁盘路径不能为空"; refusals and other failures
// "删除本地磁盘文件失败: <cause>".
Status DelLocalDisk(const DiskTools& tools, const std::string& path);

// Whether the file at `path` may be removed: inside `roots`, a regular file
// (not a link, device or directory) or nothing at all, and not used by any
// guest in `use`. `what` names the file in the error texts.
Result<ResolvedPath> CheckRemovable(const StorageRoots& roots, const GuestFileUse& use, const std::string& path,
                                    const std::string& what);

}  // namespace vantrel::disk
