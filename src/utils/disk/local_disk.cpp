#include "utils/disk/local_disk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {
namespace {

std::string sizeArg(uint64_t gb) { return fmt::format("{}G", gb); }

// Something (file, link, device) exists at `path`.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

Status checkReplaceable(const std::string& path) {
    if (!exists(path)) return {};
    return CheckNotGuestDisk(path, false);
}

// mkdir -p with mode 0755 for every directory it creates.
Status makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
    if (auto st = makeDirs(dir.parent_path()); !st) return st;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(std::string(std::strerror(errno)));
    if (!std::filesystem::is_directory(dir, ec)) return Failf("{} 不是目录", dir.string());
    return {};
}

}  // namespace

Status CreateLocalSysDisk(const model::SystemDisk& disk) {
    if (auto st = CheckLocalPath(disk.Path, "系统盘路径"); !st) return st;
    if (auto st = CheckLocalPath(disk.BackingFile, "母盘路径"); !st) return st;

    const std::string dir = std::filesystem::path(disk.Path).parent_path().string();
    if (auto st = makeDirs(dir); !st) return Failf("创建系统盘存储目录失败 [{}]: {}", dir, st.error().text());
    if (auto st = checkReplaceable(disk.Path); !st) return st;

    const DiskTools tools = CurrentDiskTools();
    std::vector<std::string> args;
    if (disk.LinkedClone()) {
        args = {"create", "-f", "qcow2", "-b", disk.BackingFile, "-F", "qcow2", disk.Path, sizeArg(disk.SizeGB)};
        log::Printf("创建系统增量盘: {}", disk.Path);
    } else {
        args = {"convert", "-O", "qcow2", disk.BackingFile, disk.Path};
        log::Printf("创建系统独立全量盘: {}", disk.Path);
    }
    std::string output;
    if (auto st = RunDiskTool(tools.qemuImg, args, &output); !st)
        return Failf("创建系统盘失败: {}, 输出: {}", st.error().text(), output);

    if (!disk.LinkedClone()) {
        std::string resizeOut;
        if (auto st = RunDiskTool(tools.qemuImg, {"resize", disk.Path, sizeArg(disk.SizeGB)}, &resizeOut); !st)
            log::Printf("警告: 独立系统盘扩容至 {}G 失败 (请确认新大小是否大于母盘): {}, 输出: {}", disk.SizeGB,
                        st.error().text(), resizeOut);
    }
    return {};
}

Status CreateLocalDataDisk(const model::DataDisk& disk) {
    if (disk.Path.find(' ') != std::string::npos)
        return Failf("非法路径：路径中绝不允许包含空格 -> '{}'", disk.Path);
    if (auto st = CheckLocalPath(disk.Path, "数据盘路径"); !st) return st;
    if (auto st = checkReplaceable(disk.Path); !st) return st;

    if (auto st = RunDiskTool(CurrentDiskTools().qemuImg, {"create", "-f", "qcow2", disk.Path, sizeArg(disk.SizeGB)});
        !st)
        return Failf("创建数据盘 {} 失败: {}", disk.Path, st.error().text());
    return {};
}

Status DelLocalDisk(const std::string& path) {
    if (path.empty()) return Fail("拦截非法操作: 磁盘路径不能为空", ErrorKind::Invalid);
    log::Printf("准备删除本地磁盘文件: {}", path);
    if (::unlink(path.c_str()) != 0) {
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
