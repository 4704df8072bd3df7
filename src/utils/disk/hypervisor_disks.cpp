/*
 * Turns every domain the connection lists into disk references tagged with the guest's name,
 * reading the live XML first and the persistent XML second. Failures other than a vanished guest
 * abort the listing, so a caller does not take a partial list for a complete one.
 */
#include "utils/disk/hypervisor_disks.h"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::disk {

Result<std::vector<GuestDiskRef>> ListHypervisorGuestDisks(libvirt::Hypervisor& hypervisor) {
    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    virDomainPtr* raw = nullptr;
    const int n = virConnectListAllDomains(conn->get(), &raw, 0);
    if (n < 0) return Fail(libvirt::LastError().wrap("获取虚拟机列表失败: "));
    std::vector<libvirt::Domain> domains;
    domains.reserve(static_cast<size_t>(n));
    // The references move into wrappers before free, which releases only the array.
    for (int i = 0; i < n; ++i) domains.emplace_back(raw[i]);
    std::free(raw);

    std::vector<GuestDiskRef> refs;
    for (const auto& dom : domains) {
        const char* name = virDomainGetName(dom.get());
        const std::string guest = name ? name : "";
        // The live document lists the running chain, the persistent one
        // what the guest gets at its next start: both are in use.
        for (unsigned flags : {0u, static_cast<unsigned>(VIR_DOMAIN_XML_INACTIVE)}) {
            char* xml = virDomainGetXMLDesc(dom.get(), flags);
            if (!xml) {
                Error e = libvirt::LastError();
                // The break leaves the flags loop only: the next guest is still read, and
                // references already taken from this one's live document stay.
                if (e.kind() == ErrorKind::NotFound) break;
                return Fail(e.wrap("获取虚拟机 XML 失败: "));
            }
            auto parsed = ParseGuestDiskRefs(guest, libvirt::TakeText(xml));
            if (!parsed) return Fail(parsed.error());
            refs.insert(refs.end(), parsed->begin(), parsed->end());
        }
    }
    return refs;
}

}  // namespace vantrel::disk
