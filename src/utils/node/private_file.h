#pragma once
// A file only the agent can read, made under a fresh name that nothing else
// held a moment before: created exclusively (never through a link), mode
// 0600, removed again unless kept.

#include <string>

#include "core/error.h"
#include "core/unique_fd.h"

namespace vantrel::node {

class PrivateFile {
public:
    // "<dir>/<prefix>.XXXXXX" with a random suffix.
    static Result<PrivateFile> Create(const std::string& dir, const std::string& prefix);

    PrivateFile() = default;
    PrivateFile(PrivateFile&& o) noexcept;
    PrivateFile& operator=(PrivateFile&& o) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    // Removes the file unless Keep() was called, and closes it.
    ~PrivateFile();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // The file stays when this object goes (it was renamed into place).
    void Keep() { keep_ = true; }
    Status Sync() const;

private:
    PrivateFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    void discard();

    UniqueFd fd_;
    std::string path_;
    bool keep_ = false;
};

// Flushes a directory's entries (a rename into it) to disk.
Status SyncDirectory(const std::string& dir);

}  // namespace vantrel::node
