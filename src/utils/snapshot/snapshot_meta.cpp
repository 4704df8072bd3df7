/*
 * Reads a guest's snapshot metadata from libvirt and rewrites the disk files recorded in it. The
 * readers turn libvirt handles into parsed descriptions and treat a snapshot that does not exist
 * as an ordinary answer, apart from real errors. The repair compares a description read earlier
 * with what libvirt holds now, edits the embedded domain document and hands it back as a
 * redefinition, which changes metadata only and no disk. That comparison needs the earlier
 * descriptions to be read before the deletion, since afterwards the old file names are gone.
 */
#include "utils/snapshot/snapshot_meta.h"

#include <cstdlib>
#include <vector>

#include <libvirt/virterror.h>
#include <pugixml.hpp>

#include <sstream>

#include "utils/libvirt/error.h"

namespace vantrel::snapshot {

Result<GuestHandle> LookupGuest(libvirt::Hypervisor& hypervisor, const std::string& guest) {
    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return Fail(conn.error().wrap("连接 libvirt 失败: "));
    virDomainPtr p = virDomainLookupByName(conn->get(), guest.c_str());
    if (!p) return Fail(libvirt::LastError().wrap("找不到虚拟机 " + guest + ": "));
    // The connection moves into the handle together with the domain, so it stays open as long as
    // the caller uses the domain. Callers must keep the GuestHandle alive while they hold the raw
    // pointer from it.
    return GuestHandle{std::move(*conn), libvirt::Domain(p)};
}

Result<std::string> CurrentSnapshotName(virDomainPtr dom) {
    const int has = virDomainHasCurrentSnapshot(dom, 0);
    if (has < 0) return Fail(libvirt::LastError().wrap("读取当前快照失败: "));
    if (has == 0) return std::string();
    SnapshotHandle snap(virDomainSnapshotCurrent(dom, 0));
    if (!snap) {
        // Gone between the two calls.
        if (virGetLastErrorCode() == VIR_ERR_NO_DOMAIN_SNAPSHOT) return std::string();
        return Fail(libvirt::LastError().wrap("读取当前快照失败: "));
    }
    // The name belongs to the snapshot object, so it is copied into a string before the handle
    // frees that object.
    const char* name = virDomainSnapshotGetName(snap.get());
    return std::string(name ? name : "");
}

namespace {

Result<SnapshotXML> describe(virDomainSnapshotPtr snap) {
    char* raw = virDomainSnapshotGetXMLDesc(snap, 0);
    if (!raw) return Fail(libvirt::LastError().wrap("读取快照描述失败: "));
    return ParseSnapshotXml(libvirt::TakeText(raw));
}

}  // namespace

// There are three outcomes: an error, a success holding nullopt when libvirt reports no such
// snapshot, and a success holding the description. Callers have to test both layers.
Result<std::optional<SnapshotXML>> ReadSnapshot(virDomainPtr dom, const std::string& name) {
    SnapshotHandle snap(virDomainSnapshotLookupByName(dom, name.c_str(), 0));
    if (!snap) {
        if (virGetLastErrorCode() == VIR_ERR_NO_DOMAIN_SNAPSHOT) return std::optional<SnapshotXML>();
        return Fail(libvirt::LastError().wrap("读取快照 " + name + " 失败: "));
    }
    auto d = describe(snap.get());
    if (!d) return Fail(d.error());
    return std::optional<SnapshotXML>(std::move(*d));
}

Result<std::vector<SnapshotHandle>> ListSnapshotHandles(virDomainPtr dom) {
    virDomainSnapshotPtr* raw = nullptr;
    const int n = virDomainListAllSnapshots(dom, &raw, 0);
    if (n < 0) return Fail(libvirt::LastError().wrap("获取快照列表失败: "));
    std::vector<SnapshotHandle> snaps;
    // Each handle takes over one snapshot reference; the array that carried them is a separate
    // allocation and is freed on its own.
    for (int i = 0; i < n; ++i) snaps.emplace_back(raw[i]);
    std::free(raw);
    return snaps;
}

Result<std::map<std::string, SnapshotXML>> ReadAllSnapshots(virDomainPtr dom) {
    auto snaps = ListSnapshotHandles(dom);
    if (!snaps) return Fail(snaps.error());
    std::map<std::string, SnapshotXML> out;
    for (const auto& s : *snaps) {
        auto d = describe(s.get());
        // A single unreadable description fails the whole call, where ListVMSnapshots would skip
        // it: a gap here would leave that snapshot unrepaired after a deletion.
        if (!d) return Fail(d.error());
        out[d->name] = std::move(*d);
    }
    return out;
}

namespace {

// The description of `snap` with the embedded domain's file disks pointed
// back at `files` (target device -> file); nullopt when nothing differs.
Result<std::optional<std::string>> withStateFiles(virDomainSnapshotPtr snap,
                                                  const std::map<std::string, std::string>& files) {
    // The text goes back to libvirt as the new definition, so it must include the secrets that
    // libvirt leaves out without this flag.
    char* raw = virDomainSnapshotGetXMLDesc(snap, VIR_DOMAIN_SNAPSHOT_XML_SECURE);
    if (!raw) return Fail(libvirt::LastError().wrap("读取快照描述失败: "));
    const std::string xml = libvirt::TakeText(raw);
    pugi::xml_document doc;
    if (auto r = doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_comments); !r)
        return Failf("XML 解析失败: {}", r.description());
    bool changed = false;
    for (auto disk : doc.child("domainsnapshot").child("domain").child("devices").children("disk")) {
        if (std::string(disk.attribute("type").value()) != "file") continue;
        auto it = files.find(disk.child("target").attribute("dev").value());
        auto file = disk.child("source").attribute("file");
        // Only a disk with a recorded file that differs is touched. If vda now names web.qcow2 but
        // web@snap-1.qcow2 was recorded, the latter is written back; a disk absent from `files`
        // keeps its source.
        if (it == files.end() || !file || it->second == file.value()) continue;
        file.set_value(it->second.c_str());
        // The chain below the old file says nothing about this one.
        while (auto bs = disk.child("backingStore")) disk.remove_child(bs);
        changed = true;
    }
    if (!changed) return std::optional<std::string>();
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
    return std::optional<std::string>(out.str());
}

}  // namespace

Status RestoreStateFiles(virDomainPtr dom, const std::map<std::string, SnapshotXML>& before,
                         const std::string& current) {
    for (const auto& [name, was] : before) {
        SnapshotHandle snap(virDomainSnapshotLookupByName(dom, name.c_str(), 0));
        if (!snap) {
            if (virGetLastErrorCode() == VIR_ERR_NO_DOMAIN_SNAPSHOT) continue;  // the deleted one
            return Fail(libvirt::LastError().wrap("读取快照 " + name + " 失败: "));
        }
        auto xml = withStateFiles(snap.get(), was.stateFiles);
        if (!xml) return Fail(xml.error().wrap("快照 " + name + ": "));
        if (!xml->has_value()) continue;
        unsigned flags = VIR_DOMAIN_SNAPSHOT_CREATE_REDEFINE;
        // Redefining replaces the description without taking a snapshot. The current flag goes to
        // this one name only, so repairing another snapshot does not make that one current.
        if (name == current) flags |= VIR_DOMAIN_SNAPSHOT_CREATE_CURRENT;
        SnapshotHandle redefined(virDomainSnapshotCreateXML(dom, (*xml)->c_str(), flags));
        if (!redefined) return Fail(libvirt::LastError().wrap("恢复快照 " + name + " 的磁盘状态文件失败: "));
    }
    return {};
}

Status MoveStateFile(virDomainPtr dom, const std::string& snap, const std::string& targetDev, const std::string& file) {
    auto current = CurrentSnapshotName(dom);
    if (!current) return Fail(current.error());
    // A description with just a name and one state file is enough, because RestoreStateFiles
    // visits only the names in the map and withStateFiles leaves unlisted disks alone.
    SnapshotXML moved;
    moved.name = snap;
    moved.stateFiles[targetDev] = file;
    return RestoreStateFiles(dom, {{snap, moved}}, *current);
}

}  // namespace vantrel::snapshot
