#pragma once
// Ceph RBD disks through the rbd program (RunRbd): system disks cloned
// from a protected snapshot, empty data disks, and their removal.
//
// rbd is told the configured cluster (CephClient) explicitly, so the
// agent's own environment does not decide which cluster it reaches. Image specifications beginning with "-" are
// refused, and so are images outside the configured pools (CheckCephPool). An existing image is never replaced: the
// creators refuse it. An image is only removed, and its snapshots only touched, when no defined guest of this host
// uses it (CheckNotGuestDisk), no clone needs one of its snapshots (CheckNoClones) and no client anywhere has it open
// or locked (CheckImageIdle). Errors of rbd carry the process error and rbd's own message.

#include <string>

#include "core/error.h"
#include "model/disk_requests.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

// True when `rbd info` positively reports the image; any failure (missing,
// cluster unreachable) is false.
bool CephImageExists(const DiskTools& tools, const std::string& imageName);

// A clone of BackingFile (pool/image@snap) named Path, grown to SizeGB; a
// failed grow fails the operation ("系统盘扩容失败:<cause>") and leaves the
// clone in place. An existing image of that name is refused and stays:
// "Ceph 磁盘 <image> 已存在，拒绝覆盖" (a guest's: "拒绝覆盖磁盘 <image>: 它是虚拟机 <guest> 正在使用的磁盘").
Status CreateCephSysDisk(const DiskTools& tools, const model::SystemDisk& disk);

// An empty image named Path of SizeGB GiB; an existing one is refused as
// above.
Status CreateCephDataDisk(const DiskTools& tools, const model::DataDisk& disk);

// Removes the image if `rbd info` sees it; an image it cannot see (missing,
// cluster unreachable) is success. An image outside the allowed pools, one
// a defined guest uses, a clone's parent and one in use are refused and stay.
// Its snapshots are not touched: rbd refuses an image that has any.
Status DelCephDisk(const DiskTools& tools, const std::string& imageName);

// The checks before guest `guest`'s own image is removed with its
// snapshots, short of its clones (the caller keeps a clone's parent):
// a plain name in an allowed pool, no other defined guest names it, nobody
// has it open or locked. False when `rbd info` cannot see the image (there
// is nothing to remove).
Result<bool> CheckGuestImageRemovable(const DiskTools& tools, const std::string& imageName, const std::string& guest);

// Removes an image checked as above: its snapshots (`snap purge`), then the
// image.
Status RemoveImageWithSnapshots(const DiskTools& tools, const std::string& imageName);

}  // namespace vantrel::disk
