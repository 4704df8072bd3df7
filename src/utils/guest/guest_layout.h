#pragma once
// Where a guest's own files live on the host, and which names may be
// guests' names.
//
// Every guest has a directory <root>/<name>; its config directory
// <root>/<name>/config holds the cloud-init seed (meta-data, user-data,
// network-config and the image Cloud-Init.iso that the domain document
// inserts as a CD-ROM) and the domain document <name>.xml. This is the one
// place that knows that shape: the seed builder, the domain document, the
// creation and the deletion all ask here.
//
// A guest name becomes a directory name, element text of the domain
// document, a YAML scalar of the seed and part of NIC device names, so the
// one check here refuses what any of them cannot carry: "", "." and "..",
// a "/" anywhere, a leading "-" (a program would read an option), bytes
// that are not UTF-8, control characters (tab included), the characters
// YAML takes as line breaks (U+2028, U+2029) and those neither YAML nor
// XML allow (U+FFFE, U+FFFF).

#include <string>

#include "core/error.h"

namespace vantrel::guest {

inline constexpr const char* kConfigDirName = "config";
inline constexpr const char* kSeedIsoName = "Cloud-Init.iso";

class GuestLayout {
public:
    // `root` holds the guests' directories (the setting's default is
    // "/image/kvm").
    explicit GuestLayout(std::string root = "/image/kvm");

    const std::string& Root() const { return root_; }

    // Refuses a name under the rules above: "非法的虚拟机名称: '<name>'".
    static Status CheckName(const std::string& name);

    // <root>/<name>; <root>/<name>/config; the seed image in it; the domain
    // document <root>/<name>/config/<name>.xml. Each refuses a bad name.
    Result<std::string> GuestDir(const std::string& name) const;
    Result<std::string> SeedDir(const std::string& name) const;
    Result<std::string> SeedIso(const std::string& name) const;
    Result<std::string> DocumentFile(const std::string& name) const;

    // Whether a file is named like a seed image (the domain document of any
    // guest may put it elsewhere).
    static bool IsSeedIso(const std::string& path);
    // The guest directory a seed image belongs to, wherever it lies: the
    // directory above the image's config directory.
    static std::string GuestDirOfSeedIso(const std::string& isoPath);

private:
    std::string root_;
};

}  // namespace vantrel::guest
