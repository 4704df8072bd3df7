/*
 * Finds the files a disk image depends on and vets them. imageInfo runs qemu-img and parses its
 * JSON, both for ReadBackingChain, which lists a whole chain from one run, and for
 * ReadBackingFile, which asks about one image. CheckSourceChain descends with the latter, so that
 * each file passes the path check before qemu-img is told to open it. MayNameBackingFile runs no
 * program and looks only at a file's first four bytes.
 */
#include "utils/disk/backing_chain.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unique_fd.h"

namespace vantrel::disk {
namespace {

constexpr size_t kMaxChain = 64;

Result<nlohmann::json> imageInfo(const DiskTools& tools, const std::vector<std::string>& args,
                                 const std::string& image) {
    std::string output;
    if (auto st = tools.RunDiskTool(tools.Programs().qemuImg, args, &output); !st)
        return Failf("读取 {} 的后备链失败: {}, 输出: {}", image, st.error().text(), output);
    // With exceptions turned off, malformed output comes back as a discarded value instead of
    // throwing.
    auto j = nlohmann::json::parse(output, nullptr, false);
    if (j.is_discarded()) return Failf("读取 {} 的后备链失败: qemu-img 输出无法解析", image);
    return j;
}

// The backing file one image names, as qemu-img resolved it ("" if none).
std::string backingOf(const nlohmann::json& info) {
    // The order matters: the full name is preferred because the plain one is the name as stored in
    // the image, which may be relative to the image's directory.
    for (const char* key : {"full-backing-filename", "backing-filename"}) {
        auto it = info.find(key);
        if (it != info.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

}  // namespace

Result<std::vector<std::string>> ReadBackingChain(const DiskTools& tools, const std::string& image) {
    auto j = imageInfo(tools, {"info", "-U", "--output=json", "--backing-chain", image}, image);
    if (!j) return Fail(j.error());
    // With --backing-chain the output is an array with one object per image, unlike the single
    // object of a plain info run.
    if (!j->is_array()) return Failf("读取 {} 的后备链失败: qemu-img 输出无法解析", image);
    std::vector<std::string> files;
    for (const auto& level : *j) {
        auto it = level.find("filename");
        if (it != level.end() && it->is_string()) files.push_back(it->get<std::string>());
    }
    return files;
}

Result<std::string> ReadBackingFile(const DiskTools& tools, const std::string& image) {
    auto info = imageInfo(tools, {"info", "-U", "--output=json", image}, image);
    if (!info) return Fail(info.error());
    return backingOf(*info);
}

bool MayNameBackingFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return true;
    char magic[4] = {};
    const ssize_t n = ::pread(fd.get(), magic, sizeof magic, 0);
    // A read error answers true, like a failed open. A file shorter than four bytes, even an empty
    // one, answers false because it cannot hold a signature.
    if (n != static_cast<ssize_t>(sizeof magic)) return n < 0;
    const std::string_view m(magic, sizeof magic);
    // The explicit length keeps the NUL that ends the QED signature; a view made from the bare
    // literal would have three characters and never match.
    return m == std::string_view("QFI\xfb", 4) || m == std::string_view("QED\0", 4) || m == "KDMV" || m == "# Di";
}

Status CheckSourceChain(const DiskTools& tools, const std::string& source, const std::string& what) {
    const StorageRoots& roots = tools.Roots();
    std::set<std::string> seen;
    std::string current = source;
    // Only the top file may be absent and end the check with success; files further down go
    // straight to SourceFile.
    if (auto top = roots.Resolve(source, what); !top)
        return Fail(top.error());
    else if (!top->exists)
        return {};
    for (size_t depth = 0;; ++depth) {
        auto resolved = roots.SourceFile(current, depth == 0 ? what : what + "的后备文件");
        if (!resolved) return Fail(resolved.error());
        // Loops are detected on the resolved path, so different spellings that resolve to one path
        // count as the same file.
        if (!seen.insert(resolved->path).second) return Failf("拦截非法路径: {} 的后备链中有循环", what);
        // depth starts at 0, so 64 files pass (0 to 63) and the 65th is refused, which also bounds
        // the number of qemu-img runs.
        if (depth >= kMaxChain) return Failf("拦截非法路径: {} 的后备链超过 {} 层", what, kMaxChain);
        // Without --backing-chain qemu-img opens this image only, not the
        // backing file it names: that one is checked first, next round.
        auto backing = ReadBackingFile(tools, current);
        if (!backing) return Fail(backing.error());
        current = *backing;
        if (current.empty()) return {};
    }
}

}  // namespace vantrel::disk
