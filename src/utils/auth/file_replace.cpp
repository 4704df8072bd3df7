#include "utils/auth/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "utils/secgroup/unique_fd.h"

namespace vantrel::auth {
namespace {

using secgroup::UniqueFd;

std::string sysText(int err) { return std::strerror(err); }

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

Status writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(sysText(errno));
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status syncDirectory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return Fail(sysText(errno));
    return {};
}

}  // namespace

std::string TemporaryNameFor(const std::string& path) { return path + ".tmp"; }

Status ReplaceFileContents(const std::string& path, std::string_view text) {
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    const mode_t mode = existed ? (st.st_mode & 07777) : 0600;

    const std::string tmp = TemporaryNameFor(path);
    UniqueFd fd = createExclusive(tmp, mode);
    if (!fd) return Failf("open {}: {}", tmp, sysText(errno));
    TemporaryFile guard(tmp);

    if (auto written = writeAll(fd.get(), text); !written) return Failf("write {}: {}", path, written.error().text());
    if (existed && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Keeping another owner needs privilege; without it the file becomes
        // ours, as any rewrite by this process would make it.
    }
    // The creation mode went through the umask (and a change of owner may
    // have cleared set-id bits): set it exactly.
    if (::fchmod(fd.get(), mode) != 0) return Failf("chmod {}: {}", tmp, sysText(errno));
    if (::fsync(fd.get()) != 0) return Failf("write {}: {}", path, sysText(errno));
    fd.reset();

    if (::rename(tmp.c_str(), path.c_str()) != 0) return Failf("rename {}: {}", path, sysText(errno));
    guard.keep();

    std::string dir = std::filesystem::path(path).parent_path().string();
    if (auto synced = syncDirectory(dir.empty() ? "." : dir); !synced)
        return Failf("fsync {}: {}", dir.empty() ? "." : dir, synced.error().text());
    return {};
}

}  // namespace vantrel::auth
