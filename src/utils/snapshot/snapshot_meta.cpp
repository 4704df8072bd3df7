#include "utils/snapshot/snapshot_meta.h"

#include <cstdlib>
#include <vector>

#include <libvirt/virterror.h>

#include "utils/libvirt/error.h"

namespace vantrel::snapshot {

Result<GuestHandle> LookupGuest(libvirt::Hypervisor& hypervisor, const std::string& guest) {
    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return Fail(conn.error().wrap("连接 libvirt 失败: "));
    virDomainPtr p = virDomainLookupByName(conn->get(), guest.c_str());
    if (!p) return Fail(libvirt::LastError().wrap("找不到虚拟机 " + guest + ": "));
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

Result<std::map<std::string, SnapshotXML>> ReadAllSnapshots(virDomainPtr dom) {
    virDomainSnapshotPtr* raw = nullptr;
    const int n = virDomainListAllSnapshots(dom, &raw, 0);
    if (n < 0) return Fail(libvirt::LastError().wrap("获取快照列表失败: "));
    std::vector<SnapshotHandle> snaps;
    for (int i = 0; i < n; ++i) snaps.emplace_back(raw[i]);
    std::free(raw);
    std::map<std::string, SnapshotXML> out;
    for (const auto& s : snaps) {
        auto d = describe(s.get());
        if (!d) return Fail(d.error());
        out[d->name] = std::move(*d);
    }
    return out;
}

}  // namespace vantrel::snapshot
