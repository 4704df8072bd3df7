/*
 * Turns one statvfs call into total, used and available sizes plus a formatted percentage.
 */
#include "utils/node/dir_usage.h"

#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

namespace vantrel::node {

Result<model::DiskUsageInfo> GetLocalDiskUsage(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) {
        // Saved at once, since building the message could change errno.
        const int err = errno;
        return Fail(Error(fmt::format("无法获取路径 [{}] 的磁盘信息: {}", path, ErrnoText(err)), KindOfErrno(err), err));
    }
    // f_blocks and f_bavail are counted in f_frsize units; f_bsize stands in when that is 0.
    const uint64_t frag = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * frag;
    const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * frag;
    // Blocks reserved for root count as used: 1000 blocks with 250 available give 750 used,
    // "75.00%".
    const uint64_t used = total > avail ? total - avail : 0;
    model::DiskUsageInfo info;
    info.Path = path;
    info.TotalGB = model::GiBCut2(total);
    info.UsedGB = model::GiBCut2(used);
    info.AvailGB = model::GiBCut2(avail);
    const double percent = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100;
    info.UsagePercent = fmt::format("{:.2f}%", percent);
    return info;
}

}  // namespace vantrel::node
