#pragma once
// The directories the agent's local storage lives in, and the one check
// every host path goes through before a program or a system call acts on
// it: disk files and templates of requests, the files of a guest being
// deleted, and the image, ISO, backup and rescue paths of later routes.
//
// A path is judged by where the kernel will take it, not by its text: its
// directory is resolved through realpath ("..", "." and symbolic links
// followed), its last element must be a plain name and is never followed
// (looked at with lstat). The result must lie strictly inside a root; roots
// are resolved at each check, and a root that does not exist holds nothing.
// Directories that do not exist yet are allowed below an existing one as
// long as every missing element is a plain name.
//
// Paths that pass are handed on unchanged: the kernel resolves them the same
// way, and what a program records (an overlay's backing name) stays what the
// caller sent.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::disk {

// Where a checked path leads.
struct ResolvedPath {
    std::string path;     // the real directory, "/", the last element
    std::string root;     // the resolved root it lies in
    bool exists = false;  // something (of any kind) is there
    mode_t mode = 0;      // its lstat mode when it exists
};

class StorageRoots {
public:
    StorageRoots() = default;
    explicit StorageRoots(std::vector<std::string> dirs);

    const std::vector<std::string>& Dirs() const { return dirs_; }
    // These roots and one more (the guest root of a deletion).
    StorageRoots With(const std::string& dir) const;

    // Resolves `path` under the rules above. `what` names the value in the
    // error texts ("数据盘路径", "母盘路径", ...). Refused: an empty or
    // relative path, a NUL byte, a last element that is not a plain name, a
    // ".." below a missing directory, and anything outside the roots.
    Result<ResolvedPath> Resolve(const std::string& path, const std::string& what) const;

    // A file about to be made: resolved, and nothing there yet (an existing
    // file, link or device is never replaced).
    Result<ResolvedPath> NewFile(const std::string& path, const std::string& what) const;

    // A file to be read (a template, an image): resolved, and an existing
    // regular file, not a link, device, pipe or directory.
    Result<ResolvedPath> SourceFile(const std::string& path, const std::string& what) const;

    // True when the real directory `dir` lies strictly inside a root (a
    // root itself is never a guest's own directory).
    bool StrictlyInside(const std::string& dir) const;

private:
    std::vector<std::string> realRoots() const;

    std::vector<std::string> dirs_;
};

}  // namespace vantrel::disk
