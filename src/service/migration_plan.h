#pragma once
// What a migration will do, decided before anything is copied: which of
// the guest's disks are copied where, and the shell lines run on the peer
// to check, prepare and take back the peer's side.

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/migrate_requests.h"
#include "utils/disk/image_shape.h"
#include "utils/disk/owned_storage.h"
#include "utils/vmxml/migration_xml.h"

namespace vantrel::service {

struct MigrationPlan {
    struct LocalDisk {
        std::string local;   // the disk's file on this host
        std::string peer;    // where it goes on the peer
        std::string target;  // vda, ...
    };
    std::vector<LocalDisk> local;               // in the request's key order
    std::vector<std::string> ceph;              // keys of shared disks: not copied
    std::map<std::string, std::string> rename;  // local path -> peer path, for the peer's document
    // What the source removes once the guest runs on the peer: the guest's
    // own files (no images: the peer uses them) under the deletion's rules.
    disk::OwnedStorage sourceFiles;
};

// Checks the request's disks against the guest's own (`disks`, its domain
// document's disk elements). Refused: a "Local" key that is not the source
// of exactly one of the guest's file or block disks; a file or block disk
// of the guest left out (it would be lost with the source's files; CD-ROMs
// are not disks here: the seed image goes with the guest's folder); a peer
// path that is not absolute, holds a ".." element or a control character,
// or is given twice.
Result<MigrationPlan> PlanMigration(const std::vector<vmxml::GuestDiskSource>& disks,
                                    const std::map<std::string, model::MigrateDisk>& infos);

// Whether the source can remove what guest `guest` owns here once it runs
// on the peer, under the deletion's rules; checked before anything is
// copied. Refused: a layer of the guest's own below one of its disks (only
// the disk files themselves reach the peer), memory images of snapshots
// (snapshots do not move), anything the removal would have to keep, and a
// directory of the guest holding a file that must stay (another guest's).
Status CheckSourceCleanup(const std::string& guest, const disk::OwnedStorage& owned);

// Every directory from the top down to each of `dirs` (absolute), each
// once, parents before children.
std::vector<std::string> DirectoryChain(const std::vector<std::string>& dirs);

// Fails (exit 3, the path on standard error) when any of `paths` exists on
// the peer, a dangling link included.
std::string PeerAbsentCommand(const std::vector<std::string>& paths);
// Makes each missing directory of `chain` (parents first) and prints the
// ones it made, one per line.
std::string PeerMakeDirsCommand(const std::vector<std::string>& chain);
// Makes `path` an empty image of `shape` with the permission bits `mode`,
// owner-only until then: the file the hypervisor's disk copy fills. The
// path is claimed exclusively first (peer::ClaimFileCommand): when anything
// is there, nothing is touched and the command exits peer::kExitExists.
std::string PeerCreateImageCommand(const std::string& path, const disk::ImageShape& shape, unsigned mode);

// `command` with its standard output between a begin and an end line that
// carry `marker`, so that what it prints can be told from whatever the
// peer's shell prints around it (a login script's banner). `marker` is a
// random token of letters and digits, new for each run.
std::string MarkedOutputCommand(const std::string& command, const std::string& marker);
// The lines `MarkedOutputCommand` put between its marks, in order; an
// error when the marks are not both there.
Result<std::vector<std::string>> MarkedLines(const std::string& output, const std::string& marker);

// Removes exactly `files`, then the directories `madeDirs` (children first;
// a directory someone else filled meanwhile stays and fails the command).
std::string PeerTakeBackCommand(const std::vector<std::string>& files, const std::vector<std::string>& madeDirs);

}  // namespace vantrel::service
