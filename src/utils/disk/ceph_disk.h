#pragma once
// Ceph RBD disks through the rbd program (DiskTools): system disks cloned
// from a protected snapshot, empty data disks, and their removal.
//
// rbd gets no cluster, user or configuration option: the host's default
// client configuration applies (CEPH_CONF when set). Image specifications
// beginning with "-" are refused. An existing image is only replaced when no
// defined guest uses it (CheckNotGuestDisk). Errors of rbd carry the process
// error only; its output goes to the log.

#include <string>

#include "core/error.h"
#include "model/disk_requests.h"

namespace vantrel::disk {

// Replaces an unused image named Path by a clone of BackingFile
// (pool/image@snap), then grows it to SizeGB; a failed grow fails the
// operation ("系统盘扩容失败:<cause>") and leaves the clone in place.
Status CreateCephSysDisk(const model::SystemDisk& disk);

// Replaces an unused image named Path by an empty one of SizeGB GiB.
Status CreateCephDataDisk(const model::DataDisk& disk);

// Removes the image if `rbd info` sees it; an image it cannot see (missing,
// cluster unreachable) is success.
Status DelCephDisk(const std::string& imageName);

}  // namespace vantrel::disk
