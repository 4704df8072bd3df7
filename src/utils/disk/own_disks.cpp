/*
 * Decides from a guest's domain XML whether the disks a reinstall names are its own.
 * ParseDomainDisks flattens the XML and findDisk matches each requested disk against that list.
 * CheckReinstallDisks then looks for other users, through file use for local disks and through the
 * guests' references for RBD images, and last compares the template with the guest's disks. The
 * first check that fails ends the call with its message.
 */
#include "utils/disk/own_disks.h"

#include <sys/stat.h>

#include <optional>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "utils/disk/backing_chain.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/guest_file_use.h"
#include "utils/disk/rbd_tool.h"

namespace vantrel::disk {
namespace {

// Links and different spellings of one file compare equal. If either path cannot be read the
// answer is false, so a missing file matches nothing and its disk is refused.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The guest's disk that `disk` names, by kind: the same file, or the same
// image.
std::optional<DomainDisk> findDisk(const std::vector<DomainDisk>& disks, const model::BaseDisk& disk) {
    const bool ceph = disk.StorageKind == model::kStorageCeph;
    for (const auto& d : disks) {
        // A disk element without a usable source has an empty one and must not match a request.
        if (d.ceph != ceph || d.source.empty()) continue;
        if (ceph ? CanonicalRbdName(d.source) == CanonicalRbdName(disk.Path) : sameFile(d.source, disk.Path)) return d;
    }
    return std::nullopt;
}

// Another guest of this host that uses the image.
Status checkCephNotOthers(const std::vector<GuestDiskRef>& refs, const std::string& guest, const std::string& image,
                          const std::string& what) {
    // References under the guest's own name are skipped, as it naturally lists the image it is
    // about to replace.
    for (const auto& ref : refs)
        if (ref.ceph && ref.guest != guest && CanonicalRbdName(ref.source) == CanonicalRbdName(image))
            return Failf("拒绝操作{} {}: 虚拟机 {} 正在使用它", what, image, ref.guest);
    return {};
}

}  // namespace

Result<std::vector<DomainDisk>> ParseDomainDisks(const std::string& domainXml) {
    pugi::xml_document doc;
    auto parsed = doc.load_string(domainXml.c_str());
    if (!parsed) return Fail(parsed.description());
    std::vector<DomainDisk> disks;
    for (const auto& disk : doc.child("domain").child("devices").children("disk")) {
        // A missing device attribute counts as "disk", libvirt's default; CD-ROM and floppy drives
        // are left out.
        if (std::string(disk.attribute("device").as_string("disk")) != "disk") continue;
        DomainDisk d;
        d.target = disk.child("target").attribute("dev").as_string();
        const auto source = disk.child("source");
        if (std::string(disk.attribute("type").as_string()) == "network") {
            d.ceph = std::string(source.attribute("protocol").as_string()) == "rbd";
            d.source = source.attribute("name").as_string();
        } else {
            d.source = source.attribute("file").as_string();
            // File-backed disks carry their path in file, block devices in dev.
            if (d.source.empty()) d.source = source.attribute("dev").as_string();
        }
        disks.push_back(std::move(d));
    }
    return disks;
}

std::string CanonicalRbdName(const std::string& rbdName) {
    // "img@s1" is cut to "img" and becomes "rbd/img"; "pool/img@s1" becomes "pool/img". Without an
    // '@' find returns npos and substr keeps the whole name.
    std::string name = rbdName.substr(0, rbdName.find('@'));
    if (name.find('/') == std::string::npos) name = "rbd/" + name;
    return name;
}

Result<bool> CephImageHasSnapshots(const DiskTools& tools, const std::string& rbdName) {
    auto out = RunRbd(tools, {"snap", "ls", "--format", "json", rbdName});
    if (!out) return Fail(out.error());
    auto list = nlohmann::json::parse(*out, nullptr, false);
    // Output that is not a JSON array is an error, so it cannot pass for an image without
    // snapshots.
    if (!list.is_array()) return Failf("无法读取 {} 的快照列表", rbdName);
    return !list.empty();
}

Status CheckReinstallDisks(const DiskTools& tools, const std::string& guest, const std::string& domainXml,
                           const model::SystemDisk& sys, const std::vector<model::DataDisk>& dataDisks) {
    auto disks = ParseDomainDisks(domainXml);
    if (!disks) return Failf("解析虚拟机XML失败: {}", disks.error().text());
    std::optional<DomainDisk> vda;
    for (const auto& d : *disks)
        if (d.target == "vda") vda = d;
    if (!vda) return Failf("虚拟机 {} 没有系统盘 vda", guest);

    const bool sysLocal = sys.StorageKind == model::kStorageLocal, sysCeph = sys.StorageKind == model::kStorageCeph;
    std::vector<const model::BaseDisk*> toReplace;
    if (sysLocal || sysCeph) {
        // Only vda is offered for the match, so naming another of the guest's disks as the system
        // disk is refused.
        auto own = findDisk({*vda}, sys);
        if (!own) return Failf("系统盘 {} 不是虚拟机 {} 的系统盘 vda 当前使用的磁盘", sys.Path, guest);
        toReplace.push_back(&sys);
    }
    for (const auto& d : dataDisks) {
        if (d.StorageKind != model::kStorageLocal && d.StorageKind != model::kStorageCeph) continue;
        auto own = findDisk(*disks, d);
        // A data disk request that names the file or image behind vda does find a match, but is
        // refused, or formatting it would hit the system disk.
        if (!own || own->target == "vda") return Failf("数据盘 {} 不是虚拟机 {} 的数据盘", d.Path, guest);
        toReplace.push_back(&d);
    }

    // Nobody else may use what is replaced: local files by their use in any
    // other guest's disks or chains, images by the other guests' documents.
    bool anyLocal = false, anyCeph = false;
    // The conditional picks which flag to set. Only the two kinds got into toReplace, and a query
    // below is skipped when no disk of its kind is there.
    for (const auto* d : toReplace) (d->StorageKind == model::kStorageCeph ? anyCeph : anyLocal) = true;
    if (anyLocal) {
        auto use = GuestFileUse::Collect(tools, guest);
        if (!use) return Fail(use.error());
        for (const auto* d : toReplace) {
            if (d->StorageKind != model::kStorageLocal) continue;
            auto resolved = tools.Roots().Resolve(d->Path, "磁盘路径");
            if (!resolved) return Fail(resolved.error());
            if (!S_ISREG(resolved->mode)) return Failf("磁盘 {} 不是普通文件", d->Path);
            if (auto st = use->CheckUnused(d->Path, "磁盘"); !st) return st;
        }
    }
    if (anyCeph) {
        auto refs = tools.ListGuestDisks();
        if (!refs) return Fail(refs.error());
        for (const auto* d : toReplace) {
            if (d->StorageKind != model::kStorageCeph) continue;
            // The name is checked before CephImageHasSnapshots hands it to rbd as a command line
            // argument.
            if (auto st = CheckNotOption(d->Path, "镜像名"); !st) return st;
            if (auto st = CheckCephPool(tools, d->Path); !st) return st;
            if (auto st = checkCephNotOthers(*refs, guest, d->Path, "镜像"); !st) return st;
            auto snaps = CephImageHasSnapshots(tools, d->Path);
            if (!snaps) return Failf("无法读取镜像 {} 的快照: {}", d->Path, snaps.error().text());
            if (*snaps) return Failf("镜像 {} 有快照，不能重装", d->Path);
        }
    }

    // The template exists and is none of the guest's disks.
    if (sysLocal) {
        auto tmpl = tools.Roots().SourceFile(sys.BackingFile, "母盘路径");
        if (!tmpl) return Fail(tmpl.error());
        if (auto st = CheckSourceChain(tools, sys.BackingFile, "母盘路径"); !st) return st;
        auto chain = ReadBackingChain(tools, sys.BackingFile);
        if (!chain) return Fail(chain.error());
        // Each layer of the template's chain is compared, not just its top file: if a guest disk
        // lay beneath the template, replacing that disk would destroy the template's contents.
        for (const auto& file : *chain)
            for (const auto& d : *disks)
                if (!d.ceph && !d.source.empty() && sameFile(file, d.source))
                    return Failf("母盘 {} 是虚拟机 {} 自己的磁盘 {}", sys.BackingFile, guest, d.target);
    } else if (sysCeph) {
        if (auto st = CheckNotOption(sys.BackingFile, "母盘快照"); !st) return st;
        // rbd info accepts a plain image as well, so this test is what insists on a snapshot.
        if (sys.BackingFile.find('@') == std::string::npos)
            return Failf("母盘快照 {} 不是 pool/image@snap 的形式", sys.BackingFile);
        if (auto info = RunRbd(tools, {"info", sys.BackingFile}); !info)
            return Failf("母盘快照 {} 不存在: {}", sys.BackingFile, info.error().text());
        for (const auto& d : *disks)
            if (d.ceph && CanonicalRbdName(d.source) == CanonicalRbdName(sys.BackingFile))
                return Failf("母盘 {} 是虚拟机 {} 自己的磁盘 {}", sys.BackingFile, guest, d.target);
    }
    return {};
}

}  // namespace vantrel::disk
