/*
 * Builds a guest's paths by joining text to the root and decides which names may enter them.
 * SeedDir builds on GuestDir, and SeedIso and DocumentFile on SeedDir, so the one name check in
 * GuestDir covers them all and its error is passed on. Nothing here touches the file system.
 */
#include "utils/guest/guest_layout.h"

#include <filesystem>

#include <fmt/format.h>

#include "utils/text/utf8.h"

namespace vantrel::guest {
namespace {

bool unusable(uint32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfffe || c == 0xffff ||
           !text::IsXmlChar(c);
}

}  // namespace

GuestLayout::GuestLayout(std::string root) : root_(std::move(root)) {}

Status GuestLayout::CheckName(const std::string& name) {
    auto refuse = [&] { return Fail(fmt::format("非法的虚拟机名称: '{}'", name), ErrorKind::Invalid); };
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.front() == '-')
        return refuse();
    for (size_t i = 0; i < name.size();) {
        // The loop has no step of its own: NextCodePoint moves `i` past what it read. No value
        // means the bytes could not be decoded.
        const auto cp = text::NextCodePoint(name, i);
        if (!cp || unusable(*cp)) return refuse();
    }
    return {};
}

Result<std::string> GuestLayout::GuestDir(const std::string& name) const {
    if (auto st = CheckName(name); !st) return Fail(st.error());
    return root_ + "/" + name;
}

Result<std::string> GuestLayout::SeedDir(const std::string& name) const {
    auto dir = GuestDir(name);
    if (!dir) return dir;
    return *dir + "/" + kConfigDirName;
}

Result<std::string> GuestLayout::SeedIso(const std::string& name) const {
    auto dir = SeedDir(name);
    if (!dir) return dir;
    return *dir + "/" + kSeedIsoName;
}

Result<std::string> GuestLayout::DocumentFile(const std::string& name) const {
    auto dir = SeedDir(name);
    if (!dir) return dir;
    return *dir + "/" + name + ".xml";
}

bool GuestLayout::IsSeedIso(const std::string& path) { return std::filesystem::path(path).filename() == kSeedIsoName; }

// Purely textual: "/x/g1/config/Cloud-Init.iso" gives "/x/g1", whatever the two last elements are
// called.
std::string GuestLayout::GuestDirOfSeedIso(const std::string& isoPath) {
    return std::filesystem::path(isoPath).parent_path().parent_path().string();
}

}  // namespace vantrel::guest
