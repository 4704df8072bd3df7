/*
 * Works out which files, images and directories go away with a guest, and removes the files and
 * directories. PlanGuestStorage gathers XML, snapshots and layout paths; Planner sorts what it
 * finds into items to remove, entries kept with a reason, and paths that hold their directory in
 * place. RecheckOwnedStorage tests a plan again against current file use and demotes items.
 * RemoveOwnedFile and RemoveOwnedDirectories then act on it, with the plan carrying all state
 * between the steps.
 */
#include "utils/disk/owned_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "utils/disk/backing_chain.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/guest_file_use.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/rbd_tool.h"
#include "utils/guest/guest_layout.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/snapshot/snapshot_naming.h"

namespace vantrel::disk {
namespace {

namespace fs = std::filesystem;
using Kind = vmxml::StorageElement::Kind;

// A chain deeper than this is not walked further (CheckSourceChain's limit).
constexpr size_t kMaxLayers = 64;

std::string sysText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Resolves links in the part of the path that exists and normalizes the rest, so files already
// gone can still be compared; on an error only the text is normalized.
fs::path realOf(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

// Whether `file` lies in `dir` or below it, links resolved, element by
// element (root/kvm10 is not inside root/kvm1).
bool insideDir(const std::string& file, const std::string& dir) {
    if (dir.empty()) return false;
    // Only the file's parent is resolved, so a link lying in dir counts as inside wherever it
    // points.
    const fs::path d = realOf(dir), f = realOf(fs::path(file).parent_path());
    auto di = d.begin(), fi = f.begin();
    // For dir /r/kvm1 and file /r/a.img, the parent /r runs out of elements at kvm1 and the answer
    // is false.
    for (; di != d.end(); ++di, ++fi)
        if (fi == f.end() || *di != *fi) return false;
    return true;
}

bool sameDir(const std::string& a, const std::string& b) {
    return realOf(fs::path(a).parent_path()) == realOf(fs::path(b).parent_path());
}

// Device and inode also match hard links, which realOf cannot see; a path that cannot be read
// matches nothing.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool present(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether `layer`, the backing file of `above`, was made for the guest: it
// lies in the guest's own directory, or `above` is a snapshot overlay and
// `layer` the file it was taken of (same directory, same stem).
bool madeForGuest(const std::string& layer, const std::string& above, const std::string& guestDir) {
    // With an empty guestDir this is false and only the snapshot naming rule below can claim a
    // layer.
    if (insideDir(layer, guestDir)) return true;
    return !snapshot::PhysicalSnapshotName(above).empty() && sameDir(layer, above) &&
           snapshot::DiskStem(layer) == snapshot::DiskStem(above);
}

// Collects one plan for one request. It holds references to its arguments, which must outlive it,
// and Run moves the plan out, so an instance serves a single Run.
class Planner {
public:
    Planner(const DiskTools& tools, const StorageRoots& roots, const OwnedStorageInput& in)
        : tools_(tools), roots_(roots), in_(in) {}

    Result<OwnedStorage> Run() {
        // others_ stays empty otherwise, so needsFileUse must be true for each case below that
        // reaches CheckRemovable.
        if (needsFileUse()) {
            auto use = GuestFileUse::Collect(tools_, in_.guest);
            if (!use) return Fail(use.error());
            others_ = std::move(*use);
        }
        for (const auto& e : in_.storage.elements) {
            if (!wanted(e)) continue;
            switch (e.kind) {
                case Kind::SeedIso:
                    if (!in_.seed) break;
                    if (auto st = checkNamed(e.source); !st) return Fail(st.error());
                    plan_.items.push_back({OwnedItem::Kind::SeedIso, e.source, e.target, {}});
                    addDir(guest::GuestLayout::GuestDirOfSeedIso(e.source));
                    break;
                case Kind::LocalDisk:
                    if (auto st = checkNamed(e.source); !st) return Fail(st.error());
                    // A disk file that is already missing passes checkNamed and is planned too;
                    // RemoveOwnedFile decides later whether its absence is an error.
                    plan_.items.push_back({OwnedItem::Kind::Disk, e.source, e.target, {}});
                    addDir(fs::path(e.source).parent_path().string());
                    // The disk is pushed before its layers, an order RecheckOwnedStorage relies
                    // on.
                    walkLayers(e.source, e.target);
                    break;
                case Kind::CephDisk:
                    if (!in_.images) break;
                    // An error here refuses the whole plan, while a false answer leaves the image
                    // out without an entry in kept.
                    if (auto exists = CheckGuestImageRemovable(tools_, e.source, in_.guest); !exists)
                        return Fail(exists.error());
                    else if (!*exists)
                        break;
                    // A failed clone check is milder: the image is kept with the reason and
                    // planning goes on.
                    if (auto clones = CheckNoClones(tools_, e.source, "删除"); !clones)
                        plan_.kept.push_back({e.source, clones.error().text()});
                    else
                        plan_.items.push_back({OwnedItem::Kind::Image, e.source, e.target, {}});
                    break;
                case Kind::OtherMedia:
                    // Not removed, but recorded so that the directory holding it is not cleared
                    // away.
                    plan_.mustStay.push_back(e.source);
                    break;
                case Kind::Other:
                    break;
            }
        }
        // The memory images belong to the whole guest, not to some of its
        // disks.
        for (const auto& [snap, file] : in_.targets.empty() ? in_.memoryImages : decltype(in_.memoryImages){}) {
            // Nothing in this loop is fatal: a missing memory image is skipped, and one that may
            // not be removed is kept with its reason.
            if (file.empty() || !present(file)) continue;
            if (auto r = CheckRemovable(roots_, others_, file, "快照 " + snap + " 的内存镜像"); !r) {
                plan_.kept.push_back({file, r.error().text()});
                continue;
            }
            plan_.items.push_back({OwnedItem::Kind::MemoryImage, file, {}, snap});
            addDir(fs::path(file).parent_path().string());
        }
        // Must come last, since it reads the items, kept entries and file directories gathered
        // above.
        finishDirs();
        return std::move(plan_);
    }

private:
    bool wanted(const vmxml::StorageElement& e) const {
        // No targets means the whole guest; with targets {"vdb"} only the element at vdb is
        // planned.
        if (in_.targets.empty()) return true;
        return std::find(in_.targets.begin(), in_.targets.end(), e.target) != in_.targets.end();
    }
    bool needsFileUse() const {
        if (in_.targets.empty() && !in_.memoryImages.empty()) return true;
        for (const auto& e : in_.storage.elements)
            if (wanted(e) && (e.kind == Kind::LocalDisk || (in_.seed && e.kind == Kind::SeedIso))) return true;
        return false;
    }

    // A file the definition names: removable, or the whole operation is
    // refused.
    Status checkNamed(const std::string& path) {
        if (auto r = CheckRemovable(roots_, others_, path, "虚拟机磁盘文件"); !r) return Fail(r.error());
        return {};
    }

    // The layers below `top` that were made for the guest, top down.
    void walkLayers(const std::string& top, const std::string& target) {
        struct stat st {};
        if (::stat(top.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !MayNameBackingFile(top)) return;
        // Resolved paths of visited layers, so a chain that loops back ends the walk.
        std::set<fs::path> seen{realOf(top)};
        std::string above = top, keptAbove;
        for (size_t depth = 0; depth < kMaxLayers; ++depth) {
            auto backing = ReadBackingFile(tools_, above);
            if (!backing) {
                // What lies below cannot be told: nothing of it is removed.
                plan_.kept.push_back(
                    {above + " 的后备层", "无法读取后备链，其下的文件未删除: " + backing.error().text()});
                return;
            }
            const std::string layer = *backing;
            // Network images and other protocols are no files of ours.
            if (layer.empty() || layer.front() != '/') return;
            // The first foreign layer ends the walk, and nothing below it is considered. With
            // guestDir /r/kvm1 and the chain /r/kvm1/b over /r/kvm1/a over /tmpl/base, a is
            // planned and the walk stops at base.
            if (!madeForGuest(layer, above, in_.guestDir)) return;
            if (!seen.insert(realOf(layer)).second) return;
            // An overlay is unreadable without its backing file, so everything under a kept layer
            // is kept as well; the walk goes on to list those layers by name.
            if (!keptAbove.empty()) {
                plan_.kept.push_back({layer, fmt::format("被保留的上层 {} 仍需要它", keptAbove)});
            } else if (auto r = CheckRemovable(roots_, others_, layer, "磁盘 " + target + " 的后备层"); !r) {
                plan_.kept.push_back({layer, r.error().text()});
                keptAbove = layer;
            } else if (!r->exists) {
                // A missing layer has no header left to name the next one.
                return;
            } else {
                plan_.items.push_back({OwnedItem::Kind::Layer, layer, target, {}});
                addDir(fs::path(layer).parent_path().string());
            }
            above = layer;
        }
    }

    void addDir(const std::string& dir) {
        // Being a set, it holds a directory shared by several disks once.
        if (!dir.empty()) fileDirs_.insert(dir);
    }

    void finishDirs() {
        // The config directory goes even when the guest's directory stays.
        std::vector<std::string> dirs;
        for (const auto& d : {in_.seedDir, in_.guestDir})
            if (!d.empty() && present(d)) dirs.push_back(d);
        // Copied before the file directories are appended, because RemoveOwnedDirectories reports
        // problems to the caller for these only.
        plan_.ownDirs = dirs;
        for (const auto& d : fileDirs_)
            if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
        plan_.dirs = std::move(dirs);

        for (const auto& k : plan_.kept) plan_.mustStay.push_back(k.path);
        for (const auto& use : others_.Uses()) plan_.mustStay.push_back(use.path);
        // Backing files the definition names that are not the guest's own
        // (a template beside its disks).
        for (const auto& b : in_.storage.backingFiles) {
            // The resolved path still matches a file that is gone, the inode matches hard links.
            // Images are left out because their path is an RBD name, not a file.
            const bool own = std::any_of(plan_.items.begin(), plan_.items.end(), [&](const OwnedItem& i) {
                return i.kind != OwnedItem::Kind::Image && (realOf(i.path) == realOf(b) || sameFile(i.path, b));
            });
            if (!own) plan_.mustStay.push_back(b);
        }
    }

    const DiskTools& tools_;
    const StorageRoots& roots_;
    const OwnedStorageInput& in_;
    GuestFileUse others_;
    OwnedStorage plan_;
    std::set<std::string> fileDirs_;
};

}  // namespace

std::string OwnedStorage::KeptText() const {
    // Entries read "path: reason" joined by "; ", and the text is empty when nothing was kept.
    std::string out;
    for (const auto& k : kept) {
        if (!out.empty()) out += "; ";
        out += k.path + ": " + k.why;
    }
    return out;
}

Result<OwnedStorage> PlanOwnedStorage(const DiskTools& tools, const StorageRoots& roots, const OwnedStorageInput& in) {
    return Planner(tools, roots, in).Run();
}

Result<OwnedStorage> PlanGuestStorage(const DiskTools& tools, const StorageRoots& roots,
                                      const guest::GuestLayout& layout, virDomainPtr dom, const std::string& guest,
                                      const std::string& domainXml, OwnedStorageInput scope) {
    auto storage = vmxml::ParseGuestStorage(domainXml);
    if (!storage) return Failf("解析虚拟机 XML 失败: {}", storage.error().text());
    auto snaps = snapshot::ReadAllSnapshots(dom);
    if (!snaps) return Failf("读取虚拟机 {} 的快照失败: {}", guest, snaps.error().text());
    // The caller's scope supplies only targets, seed and images; the remaining fields are filled
    // in from here on, replacing what they held.
    scope.guest = guest;
    scope.storage = std::move(*storage);
    scope.memoryImages.clear();
    for (const auto& [name, snap] : *snaps)
        if (!snap.memoryFile.empty()) scope.memoryImages.emplace_back(name, snap.memoryFile);
    // A name the layout refuses has no directory of its own.
    auto dir = layout.GuestDir(guest);
    auto seedDir = layout.SeedDir(guest);
    // An empty directory claims no layers in insideDir and is skipped by finishDirs.
    scope.guestDir = dir ? *dir : std::string();
    scope.seedDir = seedDir ? *seedDir : std::string();
    return PlanOwnedStorage(tools, roots, scope);
}

Status RecheckOwnedStorage(const DiskTools& tools, const StorageRoots& roots, const std::string& guest,
                           OwnedStorage& plan) {
    auto use = GuestFileUse::Collect(tools, guest);
    // Returns before the plan is touched, so a failed collection leaves it as it was.
    if (!use) return Fail(use.error());
    std::vector<OwnedItem> keep;
    std::map<std::string, std::string> keptAbove;  // target -> the kept layer above
    for (auto& item : plan.items) {
        // File use says nothing about RBD images, so they pass through unchanged.
        if (item.kind == OwnedItem::Kind::Image) {
            keep.push_back(std::move(item));
            continue;
        }
        // If the disk at vda is now in use, keptAbove["vda"] is set and each later layer of vda is
        // kept too. This needs upper layers to come before lower ones in items.
        if (auto above = keptAbove.find(item.target); item.kind == OwnedItem::Kind::Layer && above != keptAbove.end()) {
            plan.kept.push_back({item.path, fmt::format("被保留的上层 {} 仍需要它", above->second)});
        } else if (auto r = CheckRemovable(roots, *use, item.path, "文件"); !r) {
            plan.kept.push_back({item.path, r.error().text()});
            if (item.kind == OwnedItem::Kind::Disk || item.kind == OwnedItem::Kind::Layer)
                keptAbove[item.target] = item.path;
        } else {
            keep.push_back(std::move(item));
            continue;
        }
        // Only branches that have just appended to kept get here, so back() is the current item.
        plan.mustStay.push_back(plan.kept.back().path);
    }
    plan.items = std::move(keep);
    for (const auto& u : use->Uses()) plan.mustStay.push_back(u.path);
    return {};
}

std::optional<KeptItem> HeldDirectory(const OwnedStorage& plan, const std::string& guest) {
    for (const auto& dir : plan.dirs) {
        // Directories without the guest's name in their path are passed over: for guest kvm1, a
        // template in /data/images is not reported as holding that directory.
        if (guest.empty() || dir.find(guest) == std::string::npos) continue;
        for (const auto& file : plan.mustStay)
            if (!file.empty() && insideDir(file, dir)) return KeptItem{dir, file};
    }
    return std::nullopt;
}

Status RemoveOwnedFile(const OwnedItem& item, bool namedMustExist) {
    if (::unlink(item.path.c_str()) == 0) return {};
    // Saved at once, before a later call can overwrite errno.
    const int err = errno;
    const bool named = namedMustExist && (item.kind == OwnedItem::Kind::Disk || item.kind == OwnedItem::Kind::SeedIso);
    // Missing layers and memory images count as removed; a missing disk or seed ISO is an error
    // only when the caller sets namedMustExist. Image items do not belong here, as their path is
    // no file.
    if (err == ENOENT && !named) return {};
    return Fail(fmt::format("remove {}: {}", item.path, sysText(err)));
}

GuestDirPolicy OwnedDirPolicy(const OwnedStorage& plan, std::vector<std::string> protectedDirs,
                              const StorageRoots& roots) {
    GuestDirPolicy policy;
    policy.protectedDirs = std::move(protectedDirs);
    // This is a copy, so build the policy after RecheckOwnedStorage, or the paths it adds to
    // mustStay are not protected.
    policy.keptFiles = plan.mustStay;
    policy.roots = roots.Dirs();
    return policy;
}

std::vector<std::string> RemoveOwnedDirectories(const std::string& guest, const OwnedStorage& plan,
                                                const GuestDirPolicy& policy) {
    using O = GuestDirOutcome;
    std::vector<std::string> notes;
    for (const auto& dir : plan.dirs) {
        // No outcome stops the loop; a directory that stays does not prevent the next from being
        // tried.
        auto r = RemoveGuestDirectory(dir, guest, policy);
        const bool own = std::find(plan.ownDirs.begin(), plan.ownDirs.end(), dir) != plan.ownDirs.end();
        switch (r.outcome) {
            case O::Removed:
                log::Printf("成功清理虚拟机 [{}] 的专属目录: {}\n", guest, dir);
                break;
            // This outcome and the two after it are only logged, even for the guest's own
            // directories.
            case O::NotOwned:
                log::Printf("提示: 目录 [{}] 不被认定为虚拟机 [{}] 的专属目录，跳过目录清理，仅删除硬盘文件\n", dir,
                            guest);
                break;
            case O::Protected:
                log::Printf("警告: 目录 [{}] 是受保护的目录或其上级目录，不作为虚拟机 [{}] 的专属目录删除\n", dir,
                            guest);
                break;
            case O::Outside:
                log::Printf("警告: 目录 [{}] ({}) 不在存储目录内，不作为虚拟机 [{}] 的专属目录删除\n", dir, r.detail,
                            guest);
                break;
            case O::Kept:
                log::Printf("提示: 目录 [{}] 中仍有需要保留的文件 ({})，跳过虚拟机 [{}] 的目录清理\n", dir, r.detail,
                            guest);
                // A shared directory that stays because of other files is expected, so only the
                // guest's own directories produce a note.
                if (own) notes.push_back(fmt::format("目录 {} 保留: 其中有需要保留的文件 {}", dir, r.detail));
                break;
            case O::Failed:
                log::Printf("警告: 无法清理虚拟机 [{}] 的专属目录 [{}]: {}\n", guest, dir, r.detail);
                if (own) notes.push_back(fmt::format("目录 {} 未能删除: {}", dir, r.detail));
                break;
        }
    }
    return notes;
}

}  // namespace vantrel::disk
