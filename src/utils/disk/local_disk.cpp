/*
 * Makes qcow2 disks by running qemu-img and removes disk files with unlink, each after its path
 * has passed the storage roots. Creation checks size, target and template before the tool starts.
 * Removal resolves the path, collects the files guests use and lets CheckRemovable decide. No
 * state is kept here between calls.
 */
#include "utils/disk/local_disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/file_write.h"
#include "core/log.h"
#include "utils/disk/backing_chain.h"

namespace vantrel::disk {
namespace {

std::string sizeArg(uint64_t gb) { return fmt::format("{}G", gb); }

}  // namespace

Status CreateLocalSysDisk(const DiskTools& tools, const model::SystemDisk& disk) {
    const StorageRoots& roots = tools.Roots();
    if (auto st = model::CheckDiskSizeGB(disk.SizeGB, "SizeGB"); !st) return st;
    // The first of two checks on the target: MakeDirs below must not create directories for a path
    // the roots refuse.
    if (auto r = roots.NewFile(disk.Path, "系统盘路径"); !r) return Fail(r.error());
    if (auto st = CheckSourceChain(tools, disk.BackingFile, "母盘路径"); !st) return st;

    const std::string dir = std::filesystem::path(disk.Path).parent_path().string();
    if (auto st = MakeDirs(dir, 0755); !st) return Failf("创建系统盘存储目录失败 [{}]: {}", dir, st.error().text());
    // Again with every directory in place: the whole path now resolves.
    if (auto r = roots.NewFile(disk.Path, "系统盘路径"); !r) return Fail(r.error());

    const std::string& qemuImg = tools.Programs().qemuImg;
    std::vector<std::string> args;
    if (disk.LinkedClone()) {
        // The overlay gets its size from create itself, while convert takes none, so a full copy
        // starts at the template's size and needs the resize below.
        args = {"create", "-f", "qcow2", "-b", disk.BackingFile, "-F", "qcow2", disk.Path, sizeArg(disk.SizeGB)};
        log::Printf("创建系统增量盘: {}", disk.Path);
    } else {
        args = {"convert", "-O", "qcow2", disk.BackingFile, disk.Path};
        log::Printf("创建系统独立全量盘: {}", disk.Path);
    }
    std::string output;
    if (auto st = tools.RunDiskTool(qemuImg, args, &output); !st)
        return Failf("创建系统盘失败: {}, 输出: {}", st.error().text(), output);

    if (!disk.LinkedClone()) {
        std::string resizeOut;
        // With a 50 GiB template and SizeGB 40, qemu-img refuses to shrink without --shrink; the
        // 50 GiB copy stays and the call still returns success.
        if (auto st = tools.RunDiskTool(qemuImg, {"resize", disk.Path, sizeArg(disk.SizeGB)}, &resizeOut); !st)
            log::Printf("警告: 独立系统盘扩容至 {}G 失败 (请确认新大小是否大于母盘): {}, 输出: {}", disk.SizeGB,
                        st.error().text(), resizeOut);
    }
    return {};
}

Status CreateLocalDataDisk(const DiskTools& tools, const model::DataDisk& disk) {
    if (disk.Path.find(' ') != std::string::npos) return Failf("非法路径：路径中绝不允许包含空格 -> '{}'", disk.Path);
    if (auto st = model::CheckDiskSizeGB(disk.SizeGB, "SizeGB"); !st) return st;
    if (auto r = tools.Roots().NewFile(disk.Path, "数据盘路径"); !r) return Fail(r.error());

    if (auto st =
            tools.RunDiskTool(tools.Programs().qemuImg, {"create", "-f", "qcow2", disk.Path, sizeArg(disk.SizeGB)});
        !st)
        return Failf("创建数据盘 {} 失败: {}", disk.Path, st.error().text());
    return {};
}

Result<ResolvedPath> CheckRemovable(const StorageRoots& roots, const GuestFileUse& use, const std::string& path,
                                    const std::string& what) {
    auto r = roots.Resolve(path, what);
    // A missing file is a success with exists false and skips the use check, so callers that care
    // must look at exists.
    if (!r || !r->exists) return r;
    if (!S_ISREG(r->mode)) return Failf("拦截非法路径: {} 不是普通文件 -> '{}'", what, path);
    // Use is looked up by the resolved path, not by the spelling the caller passed.
    if (auto st = use.CheckUnused(r->path, what); !st) return Fail(st.error());
    return r;
}

Status DelLocalDisk(const DiskTools& tools, const std::string& path) {
    if (path.empty()) return Fail("拦截非法操作: 磁盘路径不能为空", ErrorKind::Invalid);
    const StorageRoots& roots = tools.Roots();
    auto where = roots.Resolve(path, "磁盘路径");
    if (!where) return Fail(where.error().wrap("删除本地磁盘文件失败: "));
    // Guest use matters only while there is a file, so a failure to collect it does not block a
    // request for one already gone.
    if (where->exists) {
        auto use = GuestFileUse::Collect(tools);
        if (!use) return Fail(use.error().wrap("删除本地磁盘文件失败: "));
        if (auto r = CheckRemovable(roots, *use, path, "磁盘文件"); !r)
            return Fail(r.error().wrap("删除本地磁盘文件失败: "));
    }
    log::Printf("准备删除本地磁盘文件: {}", path);
    if (::unlink(path.c_str()) != 0) {
        // Reached when the file was missing from the start and also when it disappeared between
        // the checks and the unlink.
        if (errno == ENOENT) {
            log::Printf("本地磁盘文件已不存在，无需删除: {}", path);
            return {};
        }
        return Failf("删除本地磁盘文件失败: remove {}: {}", path, std::strerror(errno));
    }
    log::Printf("本地磁盘文件已删除: {}", path);
    return {};
}

}  // namespace vantrel::disk
