#pragma once
// The storage a guest owns, decided in one place for every operation that
// takes a guest's storage away: its deletion, the clean-up after it moved to
// a peer, the disks a reinstall replaces and the rescue disk at the rescue
// system's exit.
//
// A guest owns:
// - per disk of its definition, the file the definition names and, down
//   that file's backing chain, every layer made for it: a layer inside the
//   guest's own directory, or a snapshot layer beside the disk (same
//   directory and stem as the overlay above it, which is named
//   "<stem>@<snapshot>.<ext>"). The walk stops at the first layer that is
//   neither: the template, and whatever lies below it, is never the guest's;
// - its RBD images, with their snapshots;
// - the memory images its snapshots name;
// - its seed image, its own directory with the config directory (seed files,
//   domain document) and the directories its files lie in, each removed
//   under the rules of RemoveGuestDirectory.
//
// What it owns still stays when it is not the guest's alone or not the
// agent's to remove: a file another defined guest uses (directly, as media,
// or anywhere in its chain), a file outside the storage roots or not a
// regular file, an image some clone needs; with a kept layer every layer
// below it stays too, since the kept one reads them. For the files the
// definition names (and the seed image) and for the images that is not
// keeping but a refusal of the whole operation: planning fails and nothing
// is removed. Everything kept is named in the plan with the reason, for the
// task's record.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libvirt/libvirt.h>

#include "core/error.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/guest_dir.h"
#include "utils/disk/storage_roots.h"
#include "utils/vmxml/guest_storage.h"

namespace vantrel::guest {
class GuestLayout;
}

namespace vantrel::disk {

struct OwnedItem {
    enum class Kind {
        SeedIso,      // the seed image the definition inserts
        Disk,         // a file the definition names as a disk
        Layer,        // a layer below such a file
        MemoryImage,  // a snapshot's memory image
        Image,        // an RBD image, with its snapshots
    };
    Kind kind = Kind::Disk;
    std::string path;      // file path, or the image's pool/image
    std::string target;    // the disk's target device (disks, layers, images)
    std::string snapshot;  // memory images: the snapshot
};

struct KeptItem {
    std::string path;  // file, or image
    std::string why;
};

struct OwnedStorage {
    // In the definition's order: each disk's file followed by its layers top
    // down, each image; the memory images last.
    std::vector<OwnedItem> items;
    std::vector<KeptItem> kept;
    // Directories to clean afterwards: the config directory first, then the
    // guest's own directory and those its files lie in.
    std::vector<std::string> dirs;
    std::vector<std::string> ownDirs;  // of these, the guest's own directory and its config directory
    // Files that must survive in those directories: the kept ones, other
    // guests' files, media the guest had inserted, backing files that are
    // not the guest's.
    std::vector<std::string> mustStay;

    // "<path>: <why>" of each kept item, joined by "; "; empty when none.
    std::string KeptText() const;
};

struct OwnedStorageInput {
    std::string guest;
    vmxml::GuestStorage storage;                                    // the guest's definition, parsed
    std::vector<std::pair<std::string, std::string>> memoryImages;  // snapshot -> its memory image
    std::string guestDir;                                           // <root>/<guest>
    std::string seedDir;                                            // <root>/<guest>/config
    // What the operation takes: the seed image and the RBD images (a moved
    // guest keeps its images, which the peer now uses); only the disks with
    // these targets (empty: every disk, and the memory images).
    bool seed = true;
    bool images = true;
    std::vector<std::string> targets;
};

// Plans the removal under the rules above; `roots` are the storage roots
// the files must lie in (with the guest root). Failures: a refusal naming
// the file or image at fault ("拦截非法路径: 虚拟机磁盘文件 ...",
// "拒绝删除虚拟机磁盘文件 <path>: 虚拟机 <guest> 正在使用它 (...)", the
// Ceph checks of CheckGuestImageRemovable), or the guests' files that
// cannot be read.
Result<OwnedStorage> PlanOwnedStorage(const DiskTools& tools, const StorageRoots& roots, const OwnedStorageInput& in);

// The plan for guest `guest` (`dom`) whose description is `domainXml`:
// `scope` says what the operation takes (its seed, images and targets); the
// rest of the input is read here: the parsed description, the memory images
// the guest's snapshots name, and its directories in `layout`. Failures
// as above, and "解析虚拟机 XML 失败: <cause>", "读取虚拟机 <guest> 的快照失败: <cause>".
Result<OwnedStorage> PlanGuestStorage(const DiskTools& tools, const StorageRoots& roots,
                                      const guest::GuestLayout& layout, virDomainPtr dom, const std::string& guest,
                                      const std::string& domainXml, OwnedStorageInput scope);

// Checks the plan's files once more against what the guests use now, for
// a plan made a while ago: a file another guest came to use meanwhile (and
// every layer below it) moves to the kept ones.
Status RecheckOwnedStorage(const DiskTools& tools, const StorageRoots& roots, const std::string& guest,
                           OwnedStorage& plan);

// A directory of the plan that the clean-up would have to leave because a
// file that must stay lies in it (RemoveGuestDirectory's rule), as
// {directory, file}; nullopt when there is none. Only directories whose path
// holds the guest's name count: no other is ever removed.
std::optional<KeptItem> HeldDirectory(const OwnedStorage& plan, const std::string& guest);

// Removes one file of a plan. With `namedMustExist` a file the definition
// names must still be there ("remove <path>: No such file or directory"); a
// layer or memory image already gone is never an error.
Status RemoveOwnedFile(const OwnedItem& item, bool namedMustExist = true);

// The directory rules for the plan's directories: the kept and surviving
// files stay, and with them their directories.
GuestDirPolicy OwnedDirPolicy(const OwnedStorage& plan, std::vector<std::string> protectedDirs,
                              const StorageRoots& roots);

// Removes the plan's directories under `policy`, logging each outcome. What
// stays is only logged, but the guest's own directory or config directory
// kept for a file, or not removed, is also returned as a note for the
// task's record.
std::vector<std::string> RemoveOwnedDirectories(const std::string& guest, const OwnedStorage& plan,
                                                const GuestDirPolicy& policy);

}  // namespace vantrel::disk
