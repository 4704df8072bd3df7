#pragma once
// A guest's own disk replaced by a new one: the new disk is made first,
// under a temporary name beside the old one, by the ordinary creators (and
// their checks), and only then put in the old one's place. A failure to
// make it leaves the old disk as it was.
//
// The caller has shown the disk to be the guest's own (CheckReinstallDisks)
// and has powered the guest off.

#include "core/error.h"
#include "model/disk_requests.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

// Local: the new file is made in the same directory and renamed over the
// old one. Ceph: the new image is made in the same pool; the old one is
// removed once idle and the new one renamed to its name.
Status ReplaceSysDisk(const DiskTools& tools, const model::SystemDisk& disk);
Status ReplaceDataDisk(const DiskTools& tools, const model::DataDisk& disk);

}  // namespace vantrel::disk
