#pragma once
// Disk backup, restore and backup deletion.
//
// A backup copies one disk of a running guest while it keeps running: a
// local disk by a libvirt block copy into a new flat qcow2 file, a Ceph disk
// through a temporary snapshot that is cloned and flattened into an
// independent image. The guest's file systems are frozen through its agent
// up to the point of copy and thawed on every way out. The target must not
// exist and be no guest's disk; once the copy has begun, every failure,
// cancellation or deadline removes what the backup made.
//
// A restore checks everything it can before it touches the guest (kind,
// paths, the guest's ownership of the disk, the backup), powers the guest
// off, copies the backup beside the disk under a temporary name, swaps it
// in (the former disk kept as "<disk>.old" until then) and boots the guest.
// A copy that fails leaves the former disk in place and the guest shut off.

#include <string>

#include "core/error.h"
#include "core/op_context.h"
#include "model/backup_requests.h"
#include "utils/backup/backup_tools.h"

namespace vantrel::backup {

// The fixed snapshot a Ceph backup copies from: "<image>@backup_point".
std::string BackupPointName(const std::string& rbdName);

Status executeBackup(const BackupTools& tools, const OpContext& ctx, const model::DiskBackupReq& req);
Status executeRestoreBackup(const BackupTools& tools, const OpContext& ctx, const model::RestoreBackupDiskReq& req);
// Synchronous: removes one backup file or RBD image.
Status DeleteDiskBackup(const BackupTools& tools, const model::DeleteBackupReq& req);

}  // namespace vantrel::backup
