#pragma once
// The local files the defined guests use, for the removers: a file that a
// guest reads, directly or anywhere below its disks, is never unlinked.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

class GuestFileUse {
public:
    struct Use {
        std::string guest;
        std::string path;  // as the guest's document or the chain names it
    };

    // Every local file the guests (all but `exceptGuest`) name through the
    // tools' guest-disk lister (disks, CD-ROM media, backing stores), plus the
    // backing chain of each existing image among them that is in a format
    // able to name a backing file (qcow2, QED, VMDK; ReadBackingChain, one
    // qemu-img run per distinct image).
    // Fails when the guests or a chain cannot be read: then no removal can
    // be shown harmless.
    static Result<GuestFileUse> Collect(const DiskTools& tools, const std::string& exceptGuest = {});

    // The use of the file at `path`, compared by device and inode (links
    // followed on the guests' side, as the hypervisor follows them).
    std::optional<Use> UserOf(const std::string& path) const;

    // Refuses (`what` names the file) when a guest uses `path`.
    Status CheckUnused(const std::string& path, const std::string& what) const;

    const std::vector<Use>& Uses() const { return uses_; }

private:
    std::vector<Use> uses_;
};

}  // namespace vantrel::disk
