/*
 * Decides where a host path really leads and whether that place lies inside a configured
 * directory. Resolve does the main work: it resolves the deepest existing directory, appends the
 * rest of the path and compares the outcome with the roots. NewFile and SourceFile call it and add
 * a condition on what was found there. The roots are kept as text and resolved again at each
 * check, so a root that is moved or created later is seen without a new object.
 */
#include "utils/disk/storage_roots.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vantrel::disk {
namespace {

// Empty elements are dropped: "/a//b/" gives "a" and "b". The trailing slash is lost with them,
// which is why Resolve tests the last character itself.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool plainName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// realpath, or the errno of its failure.
Result<std::string> realPath(const std::string& path, int* err) {
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        *err = errno;
        return Fail(std::string(std::strerror(errno)));
    }
    return std::string(real.get());
}

// The character after the root must be a slash; a bare prefix test would let "/image/kvm2/a" pass
// for the root "/image/kvm".
bool strictlyBelow(const std::string& path, const std::string& root) {
    if (path == root) return false;
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

StorageRoots::StorageRoots(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

StorageRoots StorageRoots::With(const std::string& dir) const {
    StorageRoots r = *this;
    if (std::find(r.dirs_.begin(), r.dirs_.end(), dir) == r.dirs_.end()) r.dirs_.push_back(dir);
    return r;
}

std::vector<std::string> StorageRoots::realRoots() const {
    std::vector<std::string> out;
    for (const auto& d : dirs_) {
        // A relative root would be resolved against the working directory, and a NUL would cut the
        // path short in the system call, so such entries are skipped.
        if (d.empty() || d.front() != '/' || d.find('\0') != std::string::npos) continue;
        int err = 0;
        auto real = realPath(d, &err);
        if (real && std::find(out.begin(), out.end(), *real) == out.end()) out.push_back(*real);
    }
    return out;
}

Result<ResolvedPath> StorageRoots::Resolve(const std::string& path, const std::string& what) const {
    if (path.empty()) return Failf("拦截非法参数: {}不能为空", what);
    if (path.find('\0') != std::string::npos) return Failf("拦截非法参数: {} 含有空字符", what);
    if (path.front() != '/') return Failf("拦截非法参数: {} 必须是绝对路径 -> '{}'", what, path);
    auto parts = components(path);
    if (parts.empty() || !plainName(parts.back()) || path.back() == '/')
        return Failf("拦截非法参数: {} 必须指向一个文件 -> '{}'", what, path);

    // The deepest directory on the way that exists; every element below it
    // must be a plain name that really is missing (a dangling link is not).
    const std::string name = parts.back();
    // Only the directory part goes through realpath; the last element is put back afterwards and
    // is therefore never followed.
    parts.pop_back();
    std::vector<std::string> missing;
    std::string realDir;
    // Each round drops the deepest element until a directory resolves, at the latest "/" itself.
    // For "/image/kvm/new/sub/d" with only "/image/kvm" present, this leaves "new" and "sub" in
    // `missing`.
    for (;;) {
        std::string dir = "/";
        for (const auto& p : parts) dir = join(dir, p);
        int err = 0;
        auto real = realPath(dir, &err);
        if (real) {
            realDir = *real;
            break;
        }
        // Only a missing element allows a step up. After another error, such as a denied search or
        // a link loop, the real location is unknown.
        if (err != ENOENT) return Failf("拦截非法路径: 无法解析{} {}: {}", what, path, std::strerror(err));
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0)
            return Failf("拦截非法路径: {} 经过悬空的符号链接 {} -> '{}'", what, dir, path);
        if (!plainName(parts.back()))
            return Failf("拦截非法参数: {} 在不存在的目录下含有 \"{}\" -> '{}'", what, parts.back(), path);
        // The walk goes upwards, so inserting at the front keeps path order.
        missing.insert(missing.begin(), parts.back());
        parts.pop_back();
    }

    ResolvedPath out;
    out.path = realDir;
    for (const auto& m : missing) out.path = join(out.path, m);
    out.path = join(out.path, name);
    // When roots are nested, the last match in configured order is the one reported.
    for (const auto& root : realRoots())
        if (strictlyBelow(out.path, root)) out.root = root;
    if (out.root.empty()) {
        if (out.path != path)
            return Failf("拦截非法路径: {} 不在存储目录内 -> '{}' (实际位置 {})", what, path, out.path);
        return Failf("拦截非法路径: {} 不在存储目录内 -> '{}'", what, path);
    }

    // Below a missing directory nothing can exist, so `exists` stays false without a look.
    if (missing.empty()) {
        struct stat st {};
        if (::lstat(out.path.c_str(), &st) == 0) {
            out.exists = true;
            out.mode = st.st_mode;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return Failf("拦截非法路径: 无法检查{} {}: {}", what, path, std::strerror(errno));
        }
    }
    return out;
}

Result<ResolvedPath> StorageRoots::NewFile(const std::string& path, const std::string& what) const {
    auto r = Resolve(path, what);
    if (!r) return r;
    // A dangling link counts as existing too, since Resolve looked with lstat.
    if (r->exists) return Failf("拒绝覆盖已存在的文件: {} {}", what, path);
    return r;
}

Result<ResolvedPath> StorageRoots::SourceFile(const std::string& path, const std::string& what) const {
    auto r = Resolve(path, what);
    if (!r) return r;
    if (!r->exists) return Failf("{} {} 不存在", what, path);
    if (S_ISLNK(r->mode)) return Failf("拦截非法路径: {} 是符号链接 -> '{}'", what, path);
    if (!S_ISREG(r->mode)) return Failf("拦截非法路径: {} 不是普通文件 -> '{}'", what, path);
    return r;
}

// `dir` is compared as it stands, so the caller must pass a path already resolved: links and ".."
// are not followed here.
bool StorageRoots::StrictlyInside(const std::string& dir) const {
    if (dir.empty() || dir.front() != '/') return false;
    for (const auto& root : realRoots())
        if (strictlyBelow(dir, root)) return true;
    return false;
}

}  // namespace vantrel::disk
