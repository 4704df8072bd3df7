#include "core/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/unique_fd.h"

namespace vantrel {
namespace {

// Unlinks the temporary file at scope exit unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { path_.clear(); }

private:
    std::string path_;
};

// O_EXCL never opens an existing entry, a symbolic link included, so what
// gets written is always a file this call created. One leftover entry is
// unlinked (which removes a link itself, never its target) and the creation
// tried once more.
UniqueFd createExclusive(const std::string& tmp, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(tmp.c_str(), kFlags, mode));
    if (!fd && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = UniqueFd(::open(tmp.c_str(), kFlags, mode));
    return fd;
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

std::string TemporaryNameFor(const std::string& path) { return path + ".tmp"; }

namespace {

Status writeInPlace(const std::string& path, std::string_view data, mode_t mode, bool replace) {
    const int flags = replace ? O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC
                              : O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd) return FailErrno(errno, "open {}", path);
    // Narrowed before the new contents go in.
    if (::fchmod(fd.get(), mode) != 0) return FailErrno(errno, "chmod {}", path);
    if (const int err = writeAll(fd.get(), data); err != 0) return FailErrno(err, "write {}", path);
    if (::fsync(fd.get()) != 0) return FailErrno(errno, "write {}", path);
    if (::close(fd.release()) != 0) return FailErrno(errno, "write {}", path);
    return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, WriteOptions options) {
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    const mode_t mode = existed && options.keepExisting ? (st.st_mode & 07777) : options.mode;
    if (!options.replace && ::lstat(path.c_str(), &st) == 0) return FailErrno(EEXIST, "open {}", path);
    if (!options.atomic) return writeInPlace(path, data, mode, options.replace);

    const std::string tmp = TemporaryNameFor(path);
    UniqueFd fd = createExclusive(tmp, mode);
    if (!fd) return FailErrno(errno, "open {}", tmp);
    TemporaryFile guard(tmp);

    if (const int err = writeAll(fd.get(), data); err != 0) return FailErrno(err, "write {}", path);
    if (existed && options.keepExisting && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Keeping another owner needs privilege; without it the file becomes
        // ours, as any rewrite by this process would make it.
    }
    // The creation mode went through the umask (and a change of owner may
    // have cleared set-id bits): set it exactly.
    if (::fchmod(fd.get(), mode) != 0) return FailErrno(errno, "chmod {}", tmp);
    if (::fsync(fd.get()) != 0) return FailErrno(errno, "write {}", path);
    fd.reset();

    // Without replacing, the rename itself refuses an entry made meanwhile.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), options.replace ? 0 : RENAME_NOREPLACE) != 0)
        return FailErrno(errno, "rename {}", path);
    guard.keep();

    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd || ::fsync(dirFd.get()) != 0) return FailErrno(errno, "fsync {}", dir);
    return {};
}

Status MakeDirs(const std::string& dir, mode_t mode) {
    std::filesystem::path current;
    for (const auto& part : std::filesystem::path(dir)) {
        current /= part;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return FailErrno(ENOTDIR, "mkdir {}", current.string());
        }
        if (::mkdir(current.c_str(), mode) != 0) {
            const int err = errno;
            // Another process may have created it in between.
            if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return FailErrno(err, "mkdir {}", current.string());
        }
        // mkdir applies the umask; the directories are meant to be exactly `mode`.
        if (::chmod(current.c_str(), mode) != 0) return FailErrno(errno, "chmod {}", current.string());
    }
    return {};
}

}  // namespace vantrel
