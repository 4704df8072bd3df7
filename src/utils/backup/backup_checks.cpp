/*
 * Decides whether a backup, restore or deletion may go ahead; the one rbd command it issues itself
 * is info, which changes nothing. Each check runs its tests in order and returns the first refusal
 * as text for the user, so success means that its whole list passed. A restore check looks at
 * names and paths first, then at the guest's domain XML and at other guests' use of the disk, and
 * last at the side names from OldName and RestoringName, which must both be free.
 */
#include "utils/backup/backup_checks.h"

#include <sys/stat.h>

#include <cctype>

#include <fmt/format.h>

#include "model/disk_requests.h"
#include "utils/disk/backing_chain.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/guest_file_use.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/rbd_tool.h"
#include "utils/vmxml/disk_match.h"

namespace vantrel::backup {
namespace {

// Compares device and inode numbers after following symbolic links, so two spellings of one file,
// or two hard links to it, count as the same. If stat fails on either path the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A path that does not resolve is returned as an error, not taken for an absent file.
Status checkAbsent(const disk::DiskTools& tools, const std::string& path, const std::string& what) {
    auto r = tools.Roots().Resolve(path, what);
    if (!r) return Fail(r.error());
    if (r->exists) return Failf("{} {} 已存在，拒绝恢复 (请先处理上次遗留的文件)", what, path);
    return {};
}

Status checkRbdAbsent(const disk::DiskTools& tools, const std::string& image, const std::string& what) {
    auto there = RbdImageExists(tools, image);
    if (!there) return Fail(there.error());
    if (*there) return Failf("{} {} 已存在，拒绝恢复 (请先处理上次遗留的镜像)", what, image);
    return {};
}

}  // namespace

std::string DeadlineText(std::chrono::seconds deadline) {
    const auto s = deadline.count();
    // 3600 seconds reads as 60 minutes; 100 leaves a remainder of 40 and 0 fails the first test,
    // so both are told in seconds.
    if (s > 0 && s % 60 == 0) return fmt::format("任务超过 {} 分钟未完成，系统已自动取消", s / 60);
    return fmt::format("任务超过 {} 秒未完成，系统已自动取消", s);
}

Status CheckStorageKind(const std::string& kind) {
    if (kind != model::kStorageLocal && kind != model::kStorageCeph) return Failf("不支持的存储类型: {}", kind);
    return {};
}

Status CheckRbdImageName(const std::string& image, const std::string& what) {
    auto bad = [&](const char* why) { return Failf("非法的{}: {} ({})", what, image, why); };
    if (image.empty()) return bad("不能为空");
    // The unsigned type keeps bytes above 127 within the range that isspace and iscntrl accept; a
    // negative char would be undefined behaviour.
    for (unsigned char c : image) {
        if (c == ':' || c == '@' || c == '\\') return bad("不能包含 \":\"、\"@\" 或 \"\\\"");
        if (std::isspace(c) || std::iscntrl(c)) return bad("不能包含空白或控制字符");
    }
    // For "pool/image" the slash is at 4, so the first part is "pool" and start becomes 5; with no
    // further slash "image" is the last part and parts ends at 2. A trailing slash leaves start at
    // the end of the string, where substr yields an empty part, and the name is refused.
    size_t parts = 0, start = 0;
    while (true) {
        const size_t slash = image.find('/', start);
        const std::string part = image.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) return bad("存储池与镜像名都不能为空");
        if (part.front() == '-') return bad("不能以 \"-\" 开头");
        ++parts;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts < 2 || parts > 3) return bad("应为 存储池/镜像名");
    return {};
}

Result<disk::ResolvedPath> CheckLocalBackupTarget(const disk::DiskTools& tools, const std::string& target) {
    auto where = tools.Roots().NewFile(target, "备份目标路径");
    if (!where) return Fail(where.error());
    if (auto st = disk::CheckNotGuestDisk(tools, target, false); !st) return Fail(st.error());
    return where;
}

std::string OldName(const std::string& target) { return target + ".old"; }
std::string RestoringName(const std::string& target) { return target + ".restoring"; }

Status CheckLocalRestore(const disk::DiskTools& tools, const std::string& guest, const std::string& domainXml,
                         const std::string& backup, const std::string& target) {
    auto source = tools.Roots().SourceFile(backup, "备份文件路径");
    if (!source) return Fail(source.error());
    auto disk = tools.Roots().SourceFile(target, "恢复目标磁盘路径");
    if (!disk) return Fail(disk.error());
    if (sameFile(backup, target)) return Failf("备份文件 {} 与目标磁盘是同一个文件", backup);

    // The disk must be one the guest itself names as a file disk.
    auto devices = vmxml::ListDiskDevices(domainXml);
    if (!devices) return Fail(devices.error());
    // Matched by inode, because the XML may spell the path differently from the request.
    bool mine = false;
    for (const auto& d : *devices)
        if (d.kind == vmxml::DiskDevice::Source::File && sameFile(d.source, target)) mine = true;
    if (!mine) return Failf("磁盘 {} 不是虚拟机 {} 的磁盘，拒绝恢复", target, guest);

    // ... and no other guest reads it, as its disk or below one.
    if (auto st = disk::CheckNotGuestDisk(tools, target, false, guest); !st) return st;
    // If the other guests' files cannot be collected the restore is refused, since nothing then
    // shows that the disk is unshared.
    auto use = disk::GuestFileUse::Collect(tools, guest);
    if (!use) return Fail(use.error().wrap("无法确认磁盘未被其他虚拟机使用: "));
    if (auto other = use->UserOf(target)) return Failf("磁盘 {} 也被虚拟机 {} 使用，拒绝恢复", target, other->guest);

    // A backup naming a backing file would make the guest read that file.
    auto chain = disk::ReadBackingChain(tools, backup);
    // A standalone backup gives a chain of one entry, itself. With a backup on top of a base file
    // the size is 2, and entry 1 is the base named in the error.
    if (!chain) return Fail(chain.error());
    if (chain->size() != 1) return Failf("备份文件 {} 引用了后备文件 {}，拒绝恢复", backup, (*chain)[1]);

    if (auto st = checkAbsent(tools, OldName(target), "旧磁盘文件"); !st) return st;
    if (auto st = checkAbsent(tools, RestoringName(target), "恢复临时文件"); !st) return st;
    return {};
}

Status CheckCephRestore(const disk::DiskTools& tools, const std::string& guest, const std::string& domainXml,
                        const std::string& backup, const std::string& target) {
    // Names are checked before the first rbd call, because they are passed to rbd as arguments and
    // a leading hyphen would be read as an option.
    if (auto st = CheckRbdImageName(backup, "备份镜像名"); !st) return st;
    if (auto st = CheckRbdImageName(target, "恢复目标镜像名"); !st) return st;
    if (auto st = disk::CheckCephPool(tools, target); !st) return st;
    if (backup == target) return Failf("备份镜像 {} 与目标磁盘是同一个镜像", backup);

    auto d = vmxml::FindNetworkDisk(domainXml, target);
    if (!d) {
        // Only a disk missing from the XML becomes the ownership refusal; other errors keep their
        // own text.
        if (d.error().kind() == ErrorKind::NotFound)
            return Failf("磁盘 {} 不是虚拟机 {} 的磁盘，拒绝恢复", target, guest);
        return Fail(d.error());
    }
    if (auto st = disk::CheckNotGuestDisk(tools, target, true, guest); !st) return st;

    auto there = RbdImageExists(tools, backup);
    if (!there) return Fail(there.error());
    if (!*there) return Failf("备份镜像不存在: {}", backup);
    if (auto st = checkRbdAbsent(tools, OldName(target), "旧磁盘镜像"); !st) return st;
    if (auto st = checkRbdAbsent(tools, RestoringName(target), "恢复临时镜像"); !st) return st;
    return {};
}

Status CheckLocalBackupRemovable(const disk::DiskTools& tools, const std::string& path) {
    // Resolve also reports existence and mode, which lets a missing file and a directory each get
    // a message of their own.
    auto where = tools.Roots().Resolve(path, "备份文件路径");
    if (!where) return Fail(where.error());
    if (!where->exists) return Failf("备份文件不存在: {}", path);
    if (S_ISDIR(where->mode)) return Failf("备份路径 {} 是目录，拒绝删除", path);
    // No guest is named here, unlike in a restore: there is no owner whose use of the file would
    // be acceptable.
    auto use = disk::GuestFileUse::Collect(tools);
    if (!use) return Fail(use.error().wrap("无法确认备份文件未被虚拟机使用: "));
    if (auto r = disk::CheckRemovable(tools.Roots(), *use, path, "备份文件"); !r) return Fail(r.error());
    if (auto st = disk::CheckNotGuestDisk(tools, path, false); !st) return st;
    return {};
}

Result<bool> RbdImageExists(const disk::DiskTools& tools, const std::string& image) {
    auto r = disk::RunRbd(tools, {"info", image});
    if (r) return true;
    const std::string& text = r.error().text();
    // A missing image is told from other failures by rbd's message alone. Other failures stay
    // errors, so a caller cannot mistake an unanswered query for a free name.
    if (text.find("No such file or directory") != std::string::npos) return false;
    return Failf("检查 Ceph 镜像 {} 失败: {}", image, text);
}

}  // namespace vantrel::backup
