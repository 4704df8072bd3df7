#pragma once
// Checks the disk operations make before they hand a request's values to a
// program or replace an existing disk.

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::disk {

class DiskTools;

// Refuses a path or image name that a program would read as an option
// (beginning with "-"). `what` names the value in the error text.
Status CheckNotOption(const std::string& value, const std::string& what);

// One storage reference found in a guest's definition: a file (or block
// device) path, or a Ceph pool/image.
struct GuestDiskRef {
    std::string guest;
    std::string source;  // file path, or pool/image (Ceph)
    bool ceph = false;
};

// Every disk, CD-ROM and backing file the defined guests reference (the
// agent lists them through the hypervisor, ListHypervisorGuestDisks; tests
// give their own).
using GuestDiskLister = std::function<Result<std::vector<GuestDiskRef>>()>;

// Refuses to replace `path` when a defined guest (tools' lister) uses it. `ceph` selects how
// names compare: local paths after resolving ".", ".." and symbolic links;
// image names ("pool/image") with the default pool "rbd" filled in and any
// "@snapshot" dropped. (Local files are never replaced at all and their
// removal is checked with GuestFileUse; this serves the Ceph images.) When the guests cannot be read the replacement is
// refused too, since it cannot be shown to be harmless. The references of
// `exceptGuest` (when given) do not count.
// `action` names what is refused ("覆盖", "删除").
Status CheckNotGuestDisk(const DiskTools& tools, const std::string& path, bool ceph,
                         const std::string& exceptGuest = {}, const std::string& action = "覆盖");

// The domain document's storage references (disk and backing-store sources),
// for a lister built on the hypervisor.
Result<std::vector<GuestDiskRef>> ParseGuestDiskRefs(const std::string& guest, const std::string& domainXml);

}  // namespace vantrel::disk
