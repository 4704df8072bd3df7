#include "service/vm_service.h"
#include "utils/libvirt/bandwidth.h"
#include "utils/libvirt/lookup.h"

namespace vantrel::service {

Status VmService::SetVmNetworkBandwidth(const model::SetInterfaceParameters& req) {
    // Checked before the guest is looked up: nothing is touched for a rate
    // that cannot be set.
    if (auto p = libvirt::ComputeBandwidth(req.LimitUpload, req.LimitDownload); !p)
        return Fail(p.error().text(), ErrorKind::Invalid);
    auto ref = libvirt::GetDomPtr(hypervisor_, req.VmName);
    if (!ref) return Fail(ref.error());
    return libvirt::SetVmNetworkBandwidth(ref->dom.get(), req.Mac, req.LimitUpload, req.LimitDownload);
}

}  // namespace vantrel::service
