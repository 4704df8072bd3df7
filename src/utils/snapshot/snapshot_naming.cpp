/*
 * Builds and takes apart the names that tie a snapshot to its overlay files, memory images and RBD
 * snapshots, and checks names that come from requests. The functions work on text alone and never
 * look at the disk, so a path need not exist. The path builders do not check their input; a name
 * has to pass the request check first.
 */
#include "utils/snapshot/snapshot_naming.h"

#include <filesystem>

#include <fmt/format.h>

namespace vantrel::snapshot {

namespace fs = std::filesystem;

std::string SnapshotNameAt(int64_t epochSeconds) { return fmt::format("snap-{}", epochSeconds); }

std::string DiskRawName(const std::string& path) {
    std::string base = fs::path(path).filename().string();
    const auto dot = base.rfind('.');
    // Only the last extension goes: "web@snap-1.qcow2" becomes "web@snap-1".
    if (dot != std::string::npos) base.resize(dot);
    return base;
}

std::string DiskStem(const std::string& path) {
    std::string raw = DiskRawName(path);
    return raw.substr(0, raw.find('@'));
}

std::string PhysicalSnapshotName(const std::string& path) {
    const std::string raw = DiskRawName(path);
    const auto at = raw.find('@');
    if (at == std::string::npos) return {};
    const auto next = raw.find('@', at + 1);
    // For "web@snap-1@x", at is 3 and next is 10, so six characters from index 4 give "snap-1".
    return raw.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
}

std::string OverlayPath(const std::string& diskPath, const std::string& snap) {
    // Using the stem replaces an earlier suffix: "web@snap-1.qcow2" with snap-2 gives
    // "web@snap-2.qcow2".
    return (fs::path(diskPath).parent_path() / fmt::format("{}@{}.qcow2", DiskStem(diskPath), snap)).string();
}

std::string MemoryImagePath(const std::string& dir, const std::string& guest, const std::string& snap) {
    return (fs::path(dir) / fmt::format("{}@{}.mem", guest.substr(0, guest.find('@')), snap)).string();
}

std::string RbdSnapName(const std::string& pool, const std::string& image, const std::string& snap) {
    return fmt::format("{}/{}@{}", pool, image, snap);
}

std::string EscapeOptionValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out.push_back(c);
        if (c == ',') out.push_back(',');
    }
    return out;
}

Status CheckSnapshotRequestName(const std::string& value, const std::string& what) {
    if (value.empty()) return Fail(fmt::format("{} 不能为空", what), ErrorKind::Invalid);
    if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos)
        return Fail(fmt::format("{} 含有非法字符: {}", what, value), ErrorKind::Invalid);
    // front() needs the empty check above.
    if (value.front() == '-' || value.front() == '.')
        return Fail(fmt::format("{} 不能以 \"-\" 或 \".\" 开头: {}", what, value), ErrorKind::Invalid);
    return {};
}

}  // namespace vantrel::snapshot
