/*
 * Decides which of a guest's disks a migration copies and where to, and builds the shell lines
 * that check, prepare and take back the peer's side. Nothing here runs a command or touches a
 * disk: the functions return a plan, a refusal or text. The pieces fit in sequence: DirectoryChain
 * gives the list PeerMakeDirsCommand works through, the directories that command prints can be
 * read back between marks, and PeerTakeBackCommand takes them in that same order.
 */
#include "service/migration_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "utils/peer/remote_command.h"

namespace vantrel::service {
namespace {

// CD-ROMs and disks of other types, such as network ones, fail this test, so PlanMigration does
// not demand a request entry for them.
bool isLocalDisk(const vmxml::GuestDiskSource& d) {
    return d.device == "disk" && (d.type == "file" || d.type == "block");
}

Status checkPeerPath(const std::string& path) {
    auto bad = [&](const char* why) { return Failf("目标路径无效 ({}): {}", why, path); };
    if (path.empty() || path.front() != '/') return bad("须为绝对路径");
    if (path.back() == '/') return bad("须为文件路径");
    // The byte is read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count
    // as control characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return bad("含有控制字符");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // Whole elements are compared, so /a/../b is refused while /a/..b passes.
        if (path.compare(start, end - start, "..") == 0) return bad("不能含有 ..");
        start = end + 1;
    }
    return {};
}

// Each item brings its own leading space, so the result can follow "in" or "--" directly. An empty
// list gives an empty text, and the shell loop then runs zero times.
std::string quotedList(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) {
        out += ' ';
        out += peer::ShellQuote(i);
    }
    return out;
}

}  // namespace

Result<MigrationPlan> PlanMigration(const std::vector<vmxml::GuestDiskSource>& disks,
                                    const std::map<std::string, model::MigrateDisk>& infos) {
    MigrationPlan plan;
    std::set<std::string> peerPaths;
    for (const auto& [key, info] : infos) {
        if (info.StorageKind != "Local") {
            // Any kind other than "Local" lands here, without being matched against the guest's
            // disks.
            plan.ceph.push_back(key);
            continue;
        }
        // Counting instead of finding also refuses a source that two of the guest's disks share,
        // where the target would be ambiguous.
        auto matches = std::count_if(disks.begin(), disks.end(), [&](const vmxml::GuestDiskSource& d) {
            return isLocalDisk(d) && d.source == key;
        });
        if (matches != 1) return Failf("迁移请求中的本地磁盘 [{}] 不是该虚拟机的一块磁盘", key);
        if (auto st = checkPeerPath(info.Path); !st) return Fail(st.error());
        if (!peerPaths.insert(info.Path).second) return Failf("目标路径重复: {}", info.Path);
        auto disk = std::find_if(disks.begin(), disks.end(),
                                 [&](const vmxml::GuestDiskSource& d) { return isLocalDisk(d) && d.source == key; });
        if (disk->target.empty()) return Failf("寻找本地磁盘编号失败: 磁盘 {} 没有 target", key);
        plan.local.push_back({key, info.Path, disk->target});
        plan.rename[key] = info.Path;
    }
    // The reverse check: the loop above proves that each local key is a disk, this one that each
    // local disk has a "Local" key.
    for (const auto& d : disks) {
        if (!isLocalDisk(d)) continue;
        auto it = infos.find(d.source);
        if (it == infos.end() || it->second.StorageKind != "Local")
            return Failf("虚拟机的本地磁盘 [{}] ({}) 未列入 disk_infos，迁移会丢失它", d.source, d.target);
    }
    return plan;
}

Status CheckSourceCleanup(const std::string& guest, const disk::OwnedStorage& owned) {
    for (const auto& item : owned.items) {
        if (item.kind == disk::OwnedItem::Kind::Layer)
            return Failf("磁盘 {} 的后备链中有虚拟机 {} 自己的层 {}，迁移只复制磁盘文件本身，未复制任何内容",
                         item.target, guest, item.path);
        if (item.kind == disk::OwnedItem::Kind::MemoryImage)
            return Failf("虚拟机 {} 有快照 {} 的内存镜像 {}，快照不随迁移转移，请先删除快照", guest, item.snapshot,
                         item.path);
    }
    if (!owned.kept.empty())
        return Failf("迁移后源端无法清理虚拟机 {} 的文件，未复制任何内容: {}", guest, owned.KeptText());
    if (auto held = disk::HeldDirectory(owned, guest))
        return Failf("源端目录 {} 中有需要保留的文件 {}，迁移后无法清理，未复制任何内容", held->path, held->why);
    return {};
}

std::vector<std::string> DirectoryChain(const std::vector<std::string>& dirs) {
    // Each directory's own chain runs top-down, and a prefix met again keeps
    // its first place: parents always come before their children.
    std::vector<std::string> chain;
    std::set<std::string> seen;
    for (const auto& dir : dirs) {
        // Starts at 1 to step over the root slash. For /a/b and /a/c the chain becomes /a, /a/b,
        // /a/c, since the second /a is already in seen.
        for (size_t pos = 1; pos <= dir.size();) {
            size_t next = dir.find('/', pos);
            std::string prefix = dir.substr(0, next);
            // The tests on the prefix drop the root and the repeats that a doubled or trailing
            // slash would give: /a/ yields only /a.
            if (prefix.size() > 1 && prefix.back() != '/' && seen.insert(prefix).second) chain.push_back(prefix);
            if (next == std::string::npos) break;
            pos = next + 1;
        }
    }
    return chain;
}

std::string PeerAbsentCommand(const std::vector<std::string>& paths) {
    // The -L test is needed because -e follows links and is false for one whose target is missing.
    return "for p in" + quotedList(paths) +
           "; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then printf '目标机上已存在: %s\\n' \"$p\" >&2; exit 3; fi; done";
}

std::string PeerMakeDirsCommand(const std::vector<std::string>& chain) {
    // Plain mkdir, without -p, fails if something else made the directory in the meantime, so a
    // printed name is one this command made itself and may later be removed.
    return "umask 022; for d in" + quotedList(chain) +
           "; do if [ ! -d \"$d\" ]; then mkdir -- \"$d\" || exit 1; printf '%s\\n' \"$d\"; fi; done";
}

std::string PeerCreateImageCommand(const std::string& path, const disk::ImageShape& shape, unsigned mode) {
    // The braces make the claim a single step for &&: when it fails, neither qemu-img nor chmod
    // runs. chmod comes last, so the file opens up to others only once the image is complete.
    std::string cmd = "{ " + peer::ClaimFileCommand(path) + "; } && umask 077 && qemu-img create -q -f " +
                      peer::ShellQuote(shape.format);
    if (!shape.backing.empty()) {
        cmd += " -b " + peer::ShellQuote(shape.backing);
        if (!shape.backingFormat.empty()) cmd += " -F " + peer::ShellQuote(shape.backingFormat);
    }
    // The mask drops file type bits from a stat mode: 0100644 becomes 0644.
    return cmd + " " + peer::ShellQuote(path) + " " + std::to_string(shape.virtualSize) + " && chmod " +
           fmt::format("{:04o}", mode & 07777) + " " + peer::ShellQuote(path);
}

std::string MarkedOutputCommand(const std::string& command, const std::string& marker) {
    // Doubled braces are fmt's escape for the shell's { ...; } group. The end mark is chained with
    // &&, so a command that fails leaves no end line and MarkedLines reports an error.
    return fmt::format("printf '%s\\n' {0} && {{ {1}; }} && printf '%s\\n' {2}",
                       peer::ShellQuote("<<" + marker + "-begin>>"), command,
                       peer::ShellQuote("<<" + marker + "-end>>"));
}

Result<std::vector<std::string>> MarkedLines(const std::string& output, const std::string& marker) {
    const std::string begin = "<<" + marker + "-begin>>", end = "<<" + marker + "-end>>";
    std::vector<std::string> lines;
    bool inside = false, closed = false;
    size_t start = 0;
    while (start < output.size() && !closed) {
        size_t stop = output.find('\n', start);
        if (stop == std::string::npos) stop = output.size();
        std::string line = output.substr(start, stop - start);
        // A terminal on the peer may end lines with \r\n; with the \r left on, neither mark would
        // match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!inside) {
            inside = line == begin;
        } else if (line == end) {
            closed = true;
        } else if (!line.empty()) {
            lines.push_back(std::move(line));
        }
        start = stop + 1;
    }
    // closed can only be set after the begin line was seen, so this one test covers both marks.
    if (!closed) return Fail("目标机命令的输出中没有完整的结果标记段", ErrorKind::Invalid);
    return lines;
}

std::string PeerTakeBackCommand(const std::vector<std::string>& files, const std::vector<std::string>& madeDirs) {
    // rc remembers a failure while the remaining removals still run, so one stuck file does not
    // leave the rest behind.
    std::string cmd = "rc=0";
    if (!files.empty()) cmd += "; rm -f --" + quotedList(files) + " || rc=1";
    // madeDirs comes parents first, and rmdir takes only empty directories, so /a, /a/b has to be
    // removed as /a/b, then /a.
    std::vector<std::string> reversed(madeDirs.rbegin(), madeDirs.rend());
    if (!reversed.empty()) cmd += "; for d in" + quotedList(reversed) + "; do rmdir -- \"$d\" || rc=1; done";
    return cmd + "; exit $rc";
}

}  // namespace vantrel::service
