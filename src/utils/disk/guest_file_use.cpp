/*
 * Builds a list of local files that guests depend on and answers whether a given file is among
 * them. Collect takes the guests' disk references and adds the files below each image, and UserOf
 * and CheckUnused then search that list. The list is a snapshot, so changes to guests made after
 * Collect are not seen.
 */
#include "utils/disk/guest_file_use.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "utils/disk/backing_chain.h"

namespace vantrel::disk {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<GuestFileUse> GuestFileUse::Collect(const DiskTools& tools, const std::string& exceptGuest) {
    auto refs = tools.ListGuestDisks();
    if (!refs) return Fail(refs.error().wrap("无法读取虚拟机定义以确认文件未被使用: "));
    GuestFileUse out;
    std::set<std::string> chained;
    for (const auto& ref : *refs) {
        if (ref.ceph || ref.guest == exceptGuest || ref.source.empty() || ref.source.front() != '/') continue;
        // Recorded before the file is looked at, so a file that is missing now still counts if it
        // appears later.
        out.uses_.push_back({ref.guest, ref.source});
        // Only existing regular files in an image format can name a backing
        // file.
        struct stat st {};
        if (::stat(ref.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!MayNameBackingFile(ref.source)) continue;
        // An image shared by several guests is read once. Each guest's direct use is already
        // recorded, and the files below it are listed under the first guest.
        if (!chained.insert(ref.source).second) continue;
        auto chain = ReadBackingChain(tools, ref.source);
        if (!chain) {
            // A disk removed meanwhile (its guest is being deleted) names
            // nothing any more.
            if (::stat(ref.source.c_str(), &st) != 0 && errno == ENOENT) continue;
            return Fail(chain.error().wrap(fmt::format("无法确认虚拟机 {} 的磁盘后备链: ", ref.guest)));
        }
        // Starts at 1 because the image itself was recorded above.
        for (size_t i = 1; i < chain->size(); ++i) out.uses_.push_back({ref.guest, (*chain)[i]});
    }
    return out;
}

std::optional<GuestFileUse::Use> GuestFileUse::UserOf(const std::string& path) const {
    struct stat want {};
    if (::lstat(path.c_str(), &want) != 0) return std::nullopt;
    for (const auto& use : uses_) {
        struct stat have {};
        // The guests' paths are looked up again on each call, so the comparison uses the files as
        // they are now. A path that no longer exists matches nothing.
        if (::stat(use.path.c_str(), &have) == 0 && sameFile(have, want)) return use;
    }
    return std::nullopt;
}

Status GuestFileUse::CheckUnused(const std::string& path, const std::string& what) const {
    if (auto use = UserOf(path))
        return Failf("拒绝删除{} {}: 虚拟机 {} 正在使用它 ({})", what, path, use->guest, use->path);
    return {};
}

}  // namespace vantrel::disk
