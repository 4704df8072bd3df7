/*
 * Deletes a guest's directory tree, but only after its path has passed a series of refusals.
 * RemoveGuestDirectory first judges the path as written, then opens the parent and the directory
 * and judges the real path of what it opened, and finally empties and unlinks it. From the parent
 * on, the work goes through open descriptors, so renaming a path above them does not redirect the
 * removal. Path comparisons use the forms helper, which gives a path as written and with links
 * resolved, and they go element by element.
 */
#include "utils/disk/guest_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "utils/disk/storage_roots.h"

namespace vantrel::disk {
namespace {

namespace fs = std::filesystem;

std::string sysText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Normal form without a trailing separator ("/a/b/" -> "/a/b").
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // A trailing separator leaves an empty last element, which would upset filename() and the
    // comparisons. "/" has no relative part and stays as it is.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

// The written form comes first, and the resolved one is added only when it differs. If resolving
// fails, the written form stands alone.
std::vector<fs::path> forms(const std::string& p) {
    std::vector<fs::path> out{normal(p)};
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(p, ec);
    if (!ec && normal(canon) != out.front()) out.push_back(normal(canon));
    return out;
}

// True when `a` is `b` or one of its ancestors, element by element.
bool atOrAbove(const fs::path& a, const fs::path& b) {
    // "/data/vm1" is above "/data/vm1/d" but not above "/data/vm10", which a plain prefix test
    // would accept. If b runs out first, a is the deeper path and the answer is false.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi)
        if (bi == b.end() || *ai != *bi) return false;
    return true;
}

bool strictlyInside(const fs::path& file, const fs::path& dir) { return file != dir && atOrAbove(dir, file); }

// The kernel's link for an open descriptor names the directory really held, after links in the
// path were followed. An empty result means the path is unknown, and callers refuse to go on.
std::string realPathOf(int fd) {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : p.string();
}

// Removes everything below the open directory `dirFd` without following
// symbolic links or crossing into another file system. Descriptor-relative
// calls keep a link swapped in mid-way from redirecting the removal (the
// path-based std::filesystem::remove_all checks and opens in two steps).
// Goes on after a failure and returns the first one.
Status removeContents(int dirFd, const std::string& shown, dev_t device) {
    std::vector<std::string> names;
    {
        // The stream closes its descriptor when it ends, while dirFd is still needed for the calls
        // below, so the stream gets a duplicate. Duplicates share one read position, hence the
        // rewind.
        UniqueFd dupFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (!dupFd) return Failf("{}: {}", shown, sysText(errno));
        std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dupFd.get()), &::closedir);
        if (!d) return Failf("{}: {}", shown, sysText(errno));
        dupFd.release();  // the directory stream owns it now
        ::rewinddir(d.get());
        while (dirent* e = ::readdir(d.get())) {
            std::string_view n(e->d_name);
            if (n != "." && n != "..") names.emplace_back(n);
        }
    }
    Status first;
    auto note = [&](Status st) {
        if (!st && first) first = std::move(st);
    };
    // The names were gathered and the stream closed before anything is removed, so deletions
    // cannot disturb the listing and a deep tree holds one descriptor per level instead of two.
    for (const auto& name : names) {
        const std::string path = shown + "/" + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished in the meantime is what was wanted, so ENOENT is not an
            // error here or at the unlink calls.
            if (errno != ENOENT) note(Failf("{}: {}", path, sysText(errno)));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device) {
                note(Failf("{}: 挂载点，不跨文件系统删除", path));
                continue;
            }
            UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                note(Failf("{}: {}", path, sysText(errno)));
                continue;
            }
            note(removeContents(sub.get(), path, device));
            sub.reset();
            // If something below could not be removed, this fails as well because the directory is
            // not empty, but note keeps the earlier error, which names the real cause.
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                note(Failf("unlinkat {}: {}", path, sysText(errno)));
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            note(Failf("unlinkat {}: {}", path, sysText(errno)));
        }
    }
    return first;
}

}  // namespace

bool IsProtectedDirectory(const std::string& dir, const std::vector<std::string>& protectedDirs) {
    // A path that is empty or relative cannot be judged, so it counts as protected.
    if (dir.empty() || dir.front() != '/') return true;
    const auto dirForms = forms(dir);
    for (const auto& d : dirForms)
        if (d == d.root_path()) return true;
    for (const auto& p : protectedDirs) {
        if (p.empty()) continue;
        // With "/srv/vm/share" protected, "/srv/vm/share" and "/srv/vm" are refused, while
        // "/srv/vm/share/a" is not. One match between any two forms is enough.
        for (const auto& pf : forms(p))
            for (const auto& d : dirForms)
                if (atOrAbove(d, pf)) return true;
    }
    return false;
}

GuestDirResult RemoveGuestDirectory(const std::string& dir, const std::string& guest, const GuestDirPolicy& policy) {
    using O = GuestDirOutcome;
    if (dir.empty() || dir.front() != '/') return {O::Protected, "不是绝对路径"};
    const fs::path lex = normal(dir);
    // An empty guest name would be found in every path, so it is refused explicitly.
    if (guest.empty() || lex.string().find(guest) == std::string::npos) return {O::NotOwned, lex.string()};
    if (IsProtectedDirectory(lex.string(), policy.protectedDirs)) return {O::Protected, lex.string()};

    const std::string name = lex.filename().string();
    UniqueFd parent(::open(lex.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        // A missing parent means the directory is gone too, so repeating a finished removal
        // succeeds.
        if (errno == ENOENT) return {O::Removed, "已不存在"};
        return {O::Failed, fmt::format("open {}: {}", lex.parent_path().string(), sysText(errno))};
    }
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {O::Removed, "已不存在"};
        return {O::Failed, fmt::format("lstat {}: {}", lex.string(), sysText(errno))};
    }
    if (S_ISLNK(st.st_mode)) {
        // Only the link goes; whatever it points at is not the guest's.
        const std::string parentReal = realPathOf(parent.get());
        // This is where the link itself lies, not where it points. The root case avoids a double
        // slash.
        const std::string where = parentReal == "/" ? "/" + name : parentReal + "/" + name;
        if (parentReal.empty() || !StorageRoots(policy.roots).StrictlyInside(where)) return {O::Outside, where};
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return {O::Failed, fmt::format("unlinkat {}: {}", lex.string(), sysText(errno))};
        return {O::Removed, "符号链接"};
    }
    if (!S_ISDIR(st.st_mode)) return {O::Failed, fmt::format("{}: 不是目录", lex.string())};

    // O_NOFOLLOW makes the open fail if a link has taken the directory's place since the check
    // above.
    UniqueFd self(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!self) {
        if (errno == ENOENT) return {O::Removed, "已不存在"};
        return {O::Failed, fmt::format("open {}: {}", lex.string(), sysText(errno))};
    }
    // What was opened, wherever the parent path led.
    const std::string real = realPathOf(self.get());
    if (real.empty()) return {O::Failed, fmt::format("{}: 无法确定真实路径", lex.string())};
    // The earlier checks saw only the written path. If "/data/vm1" links to "/srv/shared", then
    // "/data/vm1/x" contains "vm1" but really is "/srv/shared/x", and is refused here.
    if (real.find(guest) == std::string::npos) return {O::NotOwned, real};
    if (IsProtectedDirectory(real, policy.protectedDirs)) return {O::Protected, real};
    if (!StorageRoots(policy.roots).StrictlyInside(real)) return {O::Outside, real};
    for (const auto& kept : policy.keptFiles) {
        if (kept.empty()) continue;
        // Both forms of the kept file are tested against both names of the directory, and this
        // must finish before the first deletion.
        for (const auto& k : forms(kept))
            if (strictlyInside(k, lex) || strictlyInside(k, fs::path(real))) return {O::Kept, kept};
    }

    struct stat self_st {};
    if (::fstat(self.get(), &self_st) != 0) return {O::Failed, fmt::format("{}: {}", lex.string(), sysText(errno))};
    Status st2 = removeContents(self.get(), lex.string(), self_st.st_dev);
    self.reset();
    if (!st2) return {O::Failed, st2.error().text()};
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return {O::Failed, fmt::format("unlinkat {}: {}", lex.string(), sysText(errno))};
    return {O::Removed, ""};
}

std::vector<std::string> SplitPathList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= lets the last element be handled like the others. Empty ones are skipped, so
    // ":/a::/b" gives "/a" and "/b".
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace vantrel::disk
