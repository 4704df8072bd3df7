/*
 * Checks image names, Ceph names and server addresses, and builds download URLs, checksum options,
 * RBD names and speed texts from such values. The Check functions change nothing and return the
 * first problem found. The URL and name builders do not call them, so a caller has to check its
 * values first; Sha256Checksum checks and converts in one step.
 */
#include "utils/image/image_names.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace vantrel::image {
namespace {

// Taking unsigned char lets bytes from 0x80 up, as in UTF-8 names, pass; as negative chars they
// would count as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isV6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

bool isHttpUrl(const std::string& url) {
    std::string_view rest;
    if (url.rfind("http://", 0) == 0)
        rest = std::string_view(url).substr(7);
    else if (url.rfind("https://", 0) == 0)
        rest = std::string_view(url).substr(8);
    else
        return false;
    // A host must follow; nothing in the URL may be blank or a control
    // character (aria2 would split or misread it).
    if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?') return false;
    for (unsigned char c : url)
        if (isControl(c) || c == ' ') return false;
    return true;
}

}  // namespace

Status CheckImageName(const std::string& name) {
    if (name.empty()) return Fail("镜像名称不能为空");
    // The empty test has to come first, because front() below needs at least one character.
    if (name == "." || name == "..") return Failf("非法的镜像名称: {}", name);
    if (name.front() == '-') return Failf("非法的镜像名称: {} (不能以 - 开头)", name);
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || isControl(c)) return Failf("非法的镜像名称: {} (只能是文件名)", name);
    return {};
}

Status CheckCephName(const std::string& name, const std::string& what) {
    if (name.empty()) return Failf("{}不能为空", what);
    if (name.front() == '-') return Failf("非法的{}: {} (不能以 - 开头)", what, name);
    for (unsigned char c : name)
        if (c == ':' || c == '@' || c == '/' || c == '\\' || c == ' ' || c == '\t' || isControl(c))
            return Failf("非法的{}: {} (不能含有 : @ / \\ 或空白)", what, name);
    return {};
}

Status CheckTarget(const std::string& target) {
    if (target.empty()) return Fail("镜像服务器地址不能为空");
    // BuildImageUrl uses this same prefix test to tell a URL from a bare host, so the two must
    // change together. A bare host such as "httpd" is therefore treated as a URL and refused.
    if (target.rfind("http", 0) == 0) {
        if (!isHttpUrl(target)) return Failf("非法的镜像服务器地址: {}", target);
        return {};
    }
    // "[]" is too short for this branch and is refused below, since a bracket is no host
    // character.
    if (target.front() == '[' && target.back() == ']' && target.size() > 2) {
        for (size_t i = 1; i + 1 < target.size(); ++i)
            if (!isV6Char(target[i])) return Failf("非法的镜像服务器地址: {}", target);
        return {};
    }
    if (target.front() == '-' || target.front() == '.') return Failf("非法的镜像服务器地址: {}", target);
    // A colon is no host character, so "host:80" is refused; for a bare host the port comes from
    // BuildImageUrl's argument.
    for (char c : target)
        if (!isHostChar(c)) return Failf("非法的镜像服务器地址: {}", target);
    return {};
}

Result<std::string> Sha256Checksum(const std::string& digest) {
    std::string hex;
    for (char c : digest) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            // Clearing makes the length test below fail. Without it, 64 hexadecimal digits
            // followed by "x" would pass with the tail dropped.
            hex.clear();
            break;
        }
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hex.size() != 64)
        return Fail(fmt::format("非法的 sha256 值: {} (应为 64 个十六进制字符)", digest), ErrorKind::Invalid);
    return "sha-256=" + hex;
}

// Works byte by byte, so a UTF-8 character becomes several escapes. "%" itself becomes "%25", so
// text that is already encoded would be encoded twice.
std::string PercentEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string BuildImageUrl(const std::string& target, const std::string& imageName, int port) {
    std::string url = target.rfind("http", 0) == 0 ? target : fmt::format("http://{}:{}", target, port);
    if (url.empty() || url.back() != '/') url.push_back('/');
    return url + PercentEncode(imageName);
}

std::string ImageStem(const std::string& imageName) {
    auto slash = imageName.find_last_of('/');
    auto dot = imageName.find_last_of('.');
    // A dot before the last slash belongs to a directory, so "dir.d/disk" stays whole, while
    // "disk.tar.gz" gives "disk.tar".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return imageName;
    return imageName.substr(0, dot);
}

// Names that differ just in their last extension, such as "a.img" and "a.raw", map to the same RBD
// image.
std::string RbdImageName(const std::string& pool, const std::string& imageName) {
    return pool + "/" + ImageStem(imageName);
}

std::string formatBytes(const std::string& bytesPerSecond) {
    char* end = nullptr;
    double value = std::strtod(bytesPerSecond.c_str(), &end);
    // No digits leave end at the start, and value != value is true for NaN alone; both count as 0.
    // Text after a leading number is ignored.
    if (end == bytesPerSecond.c_str() || value != value) value = 0;
    static const char* const units[] = {"B", "KB", "MB", "GB"};
    size_t unit = 0;
    // Stops at GB, the last unit: "5368709120" is divided three times and gives "5.00 GB/s", and
    // larger values just grow in GB.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.2f} {}/s", value, units[unit]);
}

}  // namespace vantrel::image
