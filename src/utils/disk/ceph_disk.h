#pragma once
// Ceph RBD disks through the rbd program (RunRbd): system disks cloned
// from a protected snapshot, empty data disks, and their removal.
//
// rbd is told the configured cluster (CephClient) explicitly, so the
// agent's own environment does not decide which cluster it reaches. Image specifications beginning with "-" are
// refused, and so are images outside the configured pools (CheckCephPool). An existing image is only replaced or
// removed when no defined guest of this host uses it (CheckNotGuestDisk) and no client anywhere has it open or locked
// (CheckImageIdle). Errors of rbd carry the process error and rbd's own
// message.

#include <string>

#include "core/error.h"
#include "model/disk_requests.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

// True when `rbd info` positively reports the image; any failure (missing,
// cluster unreachable) is false.
bool CephImageExists(const DiskTools& tools, const std::string& imageName);

// Replaces an unused image named Path by a clone of BackingFile
// (pool/image@snap), then grows it to SizeGB; a failed grow fails the
// operation ("系统盘扩容失败:<cause>") and leaves the clone in place.
Status CreateCephSysDisk(const DiskTools& tools, const model::SystemDisk& disk);

// Replaces an unused image named Path by an empty one of SizeGB GiB.
Status CreateCephDataDisk(const DiskTools& tools, const model::DataDisk& disk);

// Removes the image if `rbd info` sees it; an image it cannot see (missing,
// cluster unreachable) is success. An image outside the allowed pools, or
// one in use, is refused and stays.
Status DelCephDisk(const DiskTools& tools, const std::string& imageName);

}  // namespace vantrel::disk
