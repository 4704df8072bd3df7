/*
 * Finds guests by name or by listing, and reads their basic facts, their disk sources and the
 * number in their name. Calls start from the connection the Hypervisor hands out, and the XML and
 * info queries then run on domain handles. A guest can be undefined between getting its handle and
 * querying it, which shows up as NotFound: the listings that query each guest skip it, while a
 * lookup of one guest reports it as missing.
 */
#include "utils/libvirt/lookup.h"

#include <libvirt/virterror.h>

#include <charconv>

#include <pugixml.hpp>

#include "core/coalesced_call.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {
namespace {

// "/data/a.qcow2" gives "a.qcow2". A name without a slash comes back whole, and a path ending in a
// slash gives an empty string.
std::string lastElement(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<DomainRef> GetDomPtr(Hypervisor& hypervisor, const std::string& name) {
    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    virDomainPtr p = virDomainLookupByName(conn->get(), name.c_str());
    if (!p) return Fail(LastError());
    // The connection is handed over with the domain, so the caller keeps its own reference even if
    // the process-wide connection is replaced meanwhile.
    return DomainRef{std::move(*conn), Domain(p)};
}

Result<RawVmInfo> GetVmByKvmId(Hypervisor& hypervisor, const std::string& name) {
    auto ref = GetDomPtr(hypervisor, name);
    if (!ref) {
        // Only a missing guest gets this text; a broken connection and other failures keep their
        // own message and kind.
        if (ref.error().kind() == ErrorKind::NotFound) return Fail("找不到指定的虚拟机: " + name, ErrorKind::NotFound);
        return Fail(ref.error());
    }
    return extractRawVmInfo(ref->dom.get());
}

Result<int64_t> GetKvmIdFromName(const std::string& name) {
    // Tries each "kvm" until one is directly followed by a digit. "kvm-kvm12" fails at the first,
    // where a dash follows, and gives 12 at the second. Leading zeros and trailing text are
    // accepted here, so "vmkvm007x" gives 7.
    for (size_t pos = name.find("kvm"); pos != std::string::npos; pos = name.find("kvm", pos + 1)) {
        size_t begin = pos + 3, end = begin;
        while (end < name.size() && isDigit(name[end])) ++end;
        if (end == begin) continue;
        int64_t id = 0;
        auto [ptr, ec] = std::from_chars(name.data() + begin, name.data() + end, id);
        // A number too large for int64_t ends the search with an error; a later "kvm" in the name
        // is not tried.
        if (ec != std::errc() || ptr != name.data() + end)
            return Failf("解析 KVM ID 失败: 数值 {} 超出范围", name.substr(begin, end - begin));
        return id;
    }
    return Failf("无法从名称 {} 中解析 KVM ID", name);
}

Result<int64_t> OwnKvmId(const std::string& name) {
    auto id = GetKvmIdFromName(name);
    if (!id) return id;
    // Rebuilding the name from the number admits just one spelling: "kvm7" passes, while "kvm007"
    // and "kvm7-old" also parse to 7 but are refused. Two different names can therefore not claim
    // the same number.
    if (name != "kvm" + std::to_string(*id)) return Failf("名称 {} 不是编号 {} 的虚拟机名称 (kvm{})", name, *id, *id);
    // Records of number 0 are the base pipelines'.
    if (*id == 0) return Failf("名称 {} 的编号 0 为基础流表保留", name);
    return id;
}

Result<RawVmInfo> extractRawVmInfo(virDomainPtr dom) {
    RawVmInfo info;
    const char* name = virDomainGetName(dom);
    if (!name) return Fail(LastError());
    info.Name = name;
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    if (virDomainGetUUIDString(dom, uuid) < 0) return Fail(LastError());
    info.UUID = uuid;
    virDomainInfo di{};
    if (virDomainGetInfo(dom, &di) < 0) return Fail(LastError());
    info.State = di.state;
    info.CPU = di.nrVirtCpu;
    // maxMem is the guest's maximum memory in KiB, not the amount it currently holds, which
    // libvirt reports separately.
    info.MemoryKB = di.maxMem;
    return info;
}

Result<std::vector<RawDiskInfo>> ParseDiskSources(const std::string& domainXml) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(domainXml.data(), domainXml.size());
    if (!parsed) return Failf("解析虚拟机 XML 失败: {}", parsed.description());
    std::vector<RawDiskInfo> out;
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        // A disk element without a device attribute is a plain disk by libvirt's default; CD-ROM
        // and floppy drives are skipped.
        const std::string device = disk.attribute("device").as_string("disk");
        if (device != "disk") continue;
        RawDiskInfo d;
        d.TargetDev = disk.child("target").attribute("dev").as_string();
        const std::string type = disk.attribute("type").as_string();
        auto source = disk.child("source");
        // A network disk is known by its image name, such as "pool/image", and a file disk by its
        // path.
        if (type == "network" && source.attribute("name")) {
            d.SourcePath = source.attribute("name").as_string();
        } else if (type == "file" && source.attribute("file")) {
            d.SourcePath = source.attribute("file").as_string();
        } else {
            // Other types, such as block devices, and disks without a source are left out of the
            // result.
            continue;
        }
        d.FileName = lastElement(d.SourcePath);
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::vector<RawDiskInfo>> ExtractRawDiskInfo(virDomainPtr dom) {
    char* xml = virDomainGetXMLDesc(dom, 0);
    if (!xml) {
        Error e = LastError();
        return Fail(Error("获取虚拟机 XML 失败: " + e.text(), e.kind()));
    }
    auto disks = ParseDiskSources(TakeText(xml));
    if (!disks) return disks;
    for (auto& d : *disks) {
        virDomainBlockInfo bi{};
        // A disk whose size cannot be read stays in the list without a capacity; only the loss of
        // the guest itself ends the call.
        if (virDomainGetBlockInfo(dom, d.TargetDev.c_str(), &bi, 0) == 0) {
            // Shifting by 30 turns bytes into whole GiB, rounded down: 10737418240 gives 10, one
            // byte less gives 9.
            d.CapacityGB = bi.capacity >> 30;
        } else if (virGetLastErrorCode() == VIR_ERR_NO_DOMAIN) {
            return Fail(LastError());
        }
    }
    return disks;
}

namespace {

Result<std::vector<Domain>> listDomains(Hypervisor& hypervisor) {
    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    virDomainPtr* doms = nullptr;
    // Flags of 0 filter nothing, so running and shut-off guests are both returned.
    int n = virConnectListAllDomains(conn->get(), &doms, 0);
    if (n < 0) return Fail("获取虚拟机列表失败");
    std::vector<Domain> owned;
    owned.reserve(static_cast<size_t>(n));
    // Each handle gets an owner that frees it, which leaves only the array itself to be freed
    // below.
    for (int i = 0; i < n; ++i) owned.emplace_back(doms[i]);
    std::free(doms);
    return owned;
}

}  // namespace

Result<std::set<uint64_t>> DefinedGuestNumbers(Hypervisor& hypervisor) {
    auto doms = listDomains(hypervisor);
    if (!doms) return Fail(doms.error());
    std::set<uint64_t> out;
    for (auto& d : *doms) {
        const char* name = virDomainGetName(d.get());
        if (!name) continue;
        // Guests with other names are left out without an error. OwnKvmId yields only positive
        // numbers, so the cast changes no value.
        if (auto id = OwnKvmId(name); id) out.insert(static_cast<uint64_t>(*id));
    }
    return out;
}

namespace {

Result<GuestInventory> inventoryOf(virDomainPtr dom) {
    auto info = extractRawVmInfo(dom);
    if (!info) return Fail(info.error());
    auto disks = ExtractRawDiskInfo(dom);
    if (!disks) return Fail(disks.error());
    return GuestInventory{std::move(*info), std::move(*disks)};
}

}  // namespace

namespace {

Result<std::vector<GuestInventory>> listGuestInventoryOnce(Hypervisor& hypervisor) {
    auto doms = listDomains(hypervisor);
    if (!doms) return Fail(doms.error());
    std::vector<GuestInventory> out;
    out.reserve(doms->size());
    for (auto& d : *doms) {
        auto inv = inventoryOf(d.get());
        if (!inv) {
            // The guest went away after the listing, so it is dropped; any other error fails the
            // whole listing, so callers never take a partial one for complete.
            if (inv.error().kind() == ErrorKind::NotFound) continue;
            return Fail(inv.error());
        }
        out.push_back(std::move(*inv));
    }
    return out;
}

}  // namespace

Result<std::vector<GuestInventory>> ListGuestInventory(Hypervisor& hypervisor) {
    // Inventory readers poll. Each listing walks every guest over the one
    // hypervisor connection, and many at once starved the workflows' own
    // calls on it (a guest start waited over a minute under 250 listings a
    // second): concurrent callers share listings instead.
    static CoalescedCall<Result<std::vector<GuestInventory>>> shared;
    return shared.Run([&hypervisor] { return listGuestInventoryOnce(hypervisor); });
}

Result<GuestInventory> GetGuestInventory(Hypervisor& hypervisor, const std::string& name) {
    auto ref = GetDomPtr(hypervisor, name);
    if (!ref) {
        if (ref.error().kind() == ErrorKind::NotFound) return Fail("找不到指定的虚拟机: " + name, ErrorKind::NotFound);
        return Fail(ref.error());
    }
    auto inv = inventoryOf(ref->dom.get());
    if (!inv && inv.error().kind() == ErrorKind::NotFound)
        return Fail("找不到指定的虚拟机: " + name, ErrorKind::NotFound);
    return inv;
}

// Reads no disks and does not share its work: each call walks the guests itself.
Result<std::vector<RawVmInfo>> GetLocalVms(Hypervisor& hypervisor) {
    auto owned = listDomains(hypervisor);
    if (!owned) return Fail(owned.error());
    std::vector<RawVmInfo> out;
    for (auto& d : *owned) {
        auto info = extractRawVmInfo(d.get());
        if (!info) {
            if (info.error().kind() == ErrorKind::NotFound) continue;
            return Fail(info.error());
        }
        out.push_back(std::move(*info));
    }
    return out;
}

// The numbers are libvirt's virDomainState values, as extractRawVmInfo stores them in State.
std::string StateName(int state) {
    switch (state) {
        case 0:
            return "nostate";
        case 1:
            return "running";
        case 2:
            return "blocked";
        case 3:
            return "paused";
        case 4:
            return "shutting down";
        case 5:
            return "shut off";
        case 6:
            return "crashed";
        case 7:
            return "pm suspended";
        default:
            return "unknown";
    }
}

}  // namespace vantrel::libvirt
