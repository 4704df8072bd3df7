#include "utils/disk/ceph_disk.h"

#include <fmt/format.h>

#include "core/log.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {
namespace {

// rbd's output is not part of the error texts; keep it in the log.
Status runRbd(const std::vector<std::string>& args) {
    std::string output;
    auto st = RunDiskTool(CurrentDiskTools().rbd, args, &output);
    if (!st && !output.empty()) log::Printf("rbd {} 失败: {}", args.front(), output);
    return st;
}

bool imageExists(const std::string& imageName) {
    std::string ignored;
    return static_cast<bool>(RunDiskTool(CurrentDiskTools().rbd, {"info", imageName}, &ignored));
}

// Removes an existing image of that name unless a guest uses it.
Status replaceExisting(const std::string& imageName, const char* removedLine, const char* existsLine = nullptr) {
    if (!imageExists(imageName)) return {};
    if (auto st = CheckNotGuestDisk(imageName, true); !st) return st;
    if (existsLine) log::Write(existsLine);
    if (auto st = runRbd({"rm", imageName}); !st) return st;
    log::Write(removedLine);
    return {};
}

}  // namespace

Status CreateCephSysDisk(const model::SystemDisk& disk) {
    if (auto st = CheckNotOption(disk.Path, "系统盘镜像名"); !st) return st;
    if (auto st = CheckNotOption(disk.BackingFile, "母盘快照"); !st) return st;
    if (disk.Path.empty()) return Fail("系统盘镜像名不能为空", ErrorKind::Invalid);

    if (auto st = replaceExisting(disk.Path, "系统盘删除成功"); !st) return st;
    if (auto st = runRbd({"clone", disk.BackingFile, disk.Path}); !st) return st;
    log::Write("系统盘克隆成功");
    if (auto st = runRbd({"resize", "--size", fmt::format("{}G", disk.SizeGB), disk.Path}); !st)
        return Failf("系统盘扩容失败:{}", st.error().text());
    log::Write("系统盘扩容成功");
    return {};
}

Status CreateCephDataDisk(const model::DataDisk& disk) {
    if (auto st = CheckNotOption(disk.Path, "数据盘镜像名"); !st) return st;
    if (disk.Path.empty()) return Fail("数据盘镜像名不能为空", ErrorKind::Invalid);

    if (auto st = replaceExisting(disk.Path, "Ceph数据盘删除成功", "镜像存在，所以进行删除操作"); !st) return st;
    if (auto st = runRbd({"create", "--size", fmt::format("{}", disk.SizeGB * 1024), disk.Path}); !st) return st;
    log::Write("Ceph数据盘创建成功");
    return {};
}

Status DelCephDisk(const std::string& imageName) {
    if (auto st = CheckNotOption(imageName, "Ceph 镜像名"); !st) return st;
    if (imageName.empty() || !imageExists(imageName)) return {};
    if (auto st = runRbd({"rm", imageName}); !st) return st;
    log::Write("Ceph磁盘删除成功");
    return {};
}

}  // namespace vantrel::disk
