/*
 * Changes a guest's size, CPU limit, boot order and ISO drive within the request. The boot preset
 * and the target device are checked here, before the service is called.
 */
#include "handler/vm_handler.h"
#include "utils/libvirt/resource_settings.h"

namespace vantrel::handler {

namespace {
Outcome done(const Status& st) {
    if (!st) return Fail(st.error());
    return Done();
}
}  // namespace

Outcome VmHandler::ResizeVmConfig(model::ResizeVmRequest req) { return done(vmService_.ResizeVmConfig(req)); }

Outcome VmHandler::SetCpuRate(model::SetCpuRateReq req) {
    // A request without LimitPer is passed on as 0, the same as an explicit 0.
    return done(vmService_.SetCpuRate(req.Name, req.LimitPer.value_or(0), req.CpuCores));
}

Outcome VmHandler::ChangeBootOrder(model::UpdateBootOrderReq req) {
    if (!libvirt::IsBootPreset(req.BootOrder)) return Fail("boot_order参数非法只能为预设选项");
    return done(vmService_.UpdateVmBootOrder(req.VmName, req.BootOrder));
}

Outcome VmHandler::ChangeIsoDevice(model::MountIsoReq req) {
    // The comparison is exact, so "hda" and "HDB" are both refused.
    if (req.TargetDev != "hdb" && req.TargetDev != "hdc") return Fail("target_dev参数不合法只能为hdb或hdc");
    return done(vmService_.MountIsoMedia(req));
}

}  // namespace vantrel::handler
