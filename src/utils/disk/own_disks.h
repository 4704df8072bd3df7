#pragma once
// Whether the disks a reinstall is about to replace are the guest's own.
//
// Checked before the guest is touched: the system disk must be the active
// source of the guest's vda (a local file, compared by device and inode, or
// its RBD image); every data disk to be formatted must be another disk of
// the same guest; none of them may be used by another guest (directly or,
// for local files, anywhere in a backing chain); the template must exist
// and must not be one of the guest's disks. Anything else (another guest's
// disk, a frozen layer under an overlay, a host file) is refused and
// nothing changes.

#include <string>
#include <vector>

#include "core/error.h"
#include "model/disk_requests.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

// One disk element ("disk" devices only) of a domain document.
struct DomainDisk {
    std::string target;  // vda, vdb, ...
    std::string source;  // file path, or pool/image of an RBD disk
    bool ceph = false;
};

// The disk devices of a domain document in document order. Failure: the
// parser's description.
Result<std::vector<DomainDisk>> ParseDomainDisks(const std::string& domainXml);

// The image name with the default pool filled in ("img" is
// "rbd/img") and any "@snapshot" dropped.
std::string CanonicalRbdName(const std::string& rbdName);

// The checks above for guest `guest` whose persistent document is
// `domainXml`. `dataDisks` are the data disks that will be formatted (empty
// when none). Disks of another storage kind are not replaced and not
// checked. Errors name the disk at fault.
Status CheckReinstallDisks(const DiskTools& tools, const std::string& guest, const std::string& domainXml,
                           const model::SystemDisk& sys, const std::vector<model::DataDisk>& dataDisks);

// Whether the RBD image has snapshots (a reinstall would lose them, and rbd
// cannot remove it). An image that cannot be read is reported as an error.
Result<bool> CephImageHasSnapshots(const DiskTools& tools, const std::string& rbdName);

}  // namespace vantrel::disk
