/*
 * Ties a freshly created file to an object that unlinks it on destruction unless told to keep it.
 * Moving hands over that duty, and a separate helper flushes the directory entry, which syncing
 * the file alone does not cover.
 */
#include "utils/node/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace vantrel::node {

Result<PrivateFile> PrivateFile::Create(const std::string& dir, const std::string& prefix) {
    std::string name = dir + "/" + prefix + ".XXXXXX";
    // mkostemp writes the random suffix into its argument, so it gets a writable copy, and the
    // final path is read back from that.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600: an entry already
    // there, a symbolic link included, is never opened.
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return FailErrno(errno, "create {}", name);
    return PrivateFile(UniqueFd(fd), std::string(buf.data()));
}

// The source is left with keep set and no path, so its destructor cannot unlink the file now owned
// here.
PrivateFile::PrivateFile(PrivateFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), keep_(std::exchange(o.keep_, true)) {
    o.path_.clear();
}

PrivateFile& PrivateFile::operator=(PrivateFile&& o) noexcept {
    if (this != &o) {
        // The file held so far is removed, unless kept, before the new one is taken over.
        discard();
        fd_ = std::move(o.fd_);
        path_ = std::move(o.path_);
        keep_ = std::exchange(o.keep_, true);
        o.path_.clear();
    }
    return *this;
}

PrivateFile::~PrivateFile() { discard(); }

void PrivateFile::discard() {
    if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
}

Status PrivateFile::Sync() const {
    if (::fsync(fd_.get()) != 0) return FailErrno(errno, "fsync {}", path_);
    return {};
}

Status SyncDirectory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return FailErrno(errno, "open {}", dir);
    if (::fsync(fd.get()) != 0) return FailErrno(errno, "fsync {}", dir);
    return {};
}

}  // namespace vantrel::node
