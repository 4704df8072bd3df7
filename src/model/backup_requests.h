#pragma once
// Requests of the disk backup routes under "/vm": a backup of one disk of a
// running guest, the restore of a guest's disk from a backup, and the
// deletion of a backup.

#include <cstdint>
#include <string>
#include <vector>

#include "core/bind.h"
#include "model/disk_requests.h"

namespace vantrel::model {

// A disk descriptor with the rules every storage request binds it with:
// "StorageKind", "Path" and a non-zero "SizeGB" required.
struct BackupDisk : BaseDisk {
    static const bind::Record<BackupDisk>& binding() {
        static const bind::Record<BackupDisk> r{
            bind::Field<BackupDisk, std::string>("StorageKind", &BackupDisk::StorageKind, bind::Required()),
            bind::Field<BackupDisk, std::string>("Path", &BackupDisk::Path, bind::Required()),
            bind::Field<BackupDisk, uint64_t>("SizeGB", &BackupDisk::SizeGB, bind::Required()),
            bind::Field<BackupDisk, std::vector<std::string>>("CephMonitor", &BackupDisk::CephMonitors),
            bind::Field<BackupDisk, std::string>("SecretId", &BackupDisk::SecretId),
        };
        return r;
    }
};

// POST /vm/DiskBackup: the guest, its disk (the kind selects the method)
// and where the backup goes (a file path, or an RBD image name "pool/image").
struct DiskBackupReq {
    std::string VmName;
    BackupDisk Disk;  // "base_disk"
    std::string TargetDiskPath;

    static const bind::Record<DiskBackupReq>& binding() {
        static const bind::Record<DiskBackupReq> r{
            bind::Field("vm_name", &DiskBackupReq::VmName, bind::Required()),
            bind::Field("base_disk", &DiskBackupReq::Disk, bind::Required()),
            bind::Field("target_disk_path", &DiskBackupReq::TargetDiskPath, bind::Required()),
        };
        return r;
    }
};

// POST /vm/RestoreBcakup: the guest, the backup (kind and path) and the
// guest's disk it replaces (file path or RBD image name "pool/image").
struct RestoreBackupDiskReq {
    std::string VmName;
    BackupDisk SourceBackupDisk;  // "source_backup_disk"
    std::string TargetDisk;

    static const bind::Record<RestoreBackupDiskReq>& binding() {
        static const bind::Record<RestoreBackupDiskReq> r{
            bind::Field("vm_name", &RestoreBackupDiskReq::VmName, bind::Required()),
            bind::Field("source_backup_disk", &RestoreBackupDiskReq::SourceBackupDisk, bind::Required()),
            bind::Field("target_disk", &RestoreBackupDiskReq::TargetDisk, bind::Required()),
        };
        return r;
    }
};

// DELETE /vm/DeleteDiskBackup: "vm_name" and the backup's descriptor keys
// at the top level.
struct DeleteBackupReq : BaseDisk {
    std::string VmName;

    static const bind::Record<DeleteBackupReq>& binding() {
        static const bind::Record<DeleteBackupReq> r{
            bind::Field("vm_name", &DeleteBackupReq::VmName, bind::Required()),
            bind::Field<DeleteBackupReq, std::string>("StorageKind", &DeleteBackupReq::StorageKind, bind::Required()),
            bind::Field<DeleteBackupReq, std::string>("Path", &DeleteBackupReq::Path, bind::Required()),
            bind::Field<DeleteBackupReq, uint64_t>("SizeGB", &DeleteBackupReq::SizeGB, bind::Required()),
            bind::Field<DeleteBackupReq, std::vector<std::string>>("CephMonitor", &DeleteBackupReq::CephMonitors),
            bind::Field<DeleteBackupReq, std::string>("SecretId", &DeleteBackupReq::SecretId),
        };
        return r;
    }
};

}  // namespace vantrel::model
