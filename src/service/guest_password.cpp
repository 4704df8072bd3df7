/*
 * Changes root's password in up to two places: inside the guest while it runs, and in its seed in
 * every case. The order is check, claim, lookup, live change, seed, and the first error ends the
 * call.
 */
#include "core/log.h"
#include "service/guest_ops_service.h"
#include "utils/libvirt/guest_password.h"
#include "utils/libvirt/lookup.h"
#include "utils/seed/seed_password.h"

namespace vantrel::service {

namespace {

// A paused guest, or one whose state cannot be read, counts as not running, so the live change is
// skipped for it.
bool isRunning(virDomainPtr dom) {
    int state = 0, reason = 0;
    return virDomainGetState(dom, &state, &reason, 0) == 0 && state == VIR_DOMAIN_RUNNING;
}

}  // namespace

Status GuestOpsService::ReSpawnPass(const std::string& name, const std::string& password) {
    return deps_.seeds.ReSpawnPass(name, password);
}

Status GuestOpsService::ChangeVmPasswd(const model::ChangeVmPassReq& req) {
    // Refused before the guest or its seed is touched: a password the seed
    // cannot hold must not reach the guest either (they would differ).
    if (auto st = seed::CheckPassword(req.Passwd); !st) return st;
    // Held in a local until the function returns, so no other claiming operation can come between
    // the live change and the seed refresh.
    auto claim = deps_.claims.Take(req.VmName, "修改密码");
    if (!claim) return Fail(claim.error().text(), ErrorKind::Conflict);

    auto ref = libvirt::GetDomPtr(deps_.hypervisor, req.VmName);
    if (!ref) return Fail(ref.error());
    if (isRunning(ref->dom.get())) {
        if (auto st = libvirt::SetGuestUserPassword(ref->dom.get(), "root", req.Passwd, deps_.agentTimeout); !st)
            return Failf("修改密码失败 (请检查虚拟机内是否安装并运行了 qemu-guest-agent): {}", st.error().text());
        log::Printf("✅ 虚拟机 [{}] 的 root 密码已在线修改", req.VmName);
    }
    if (auto st = ReSpawnPass(req.VmName, req.Passwd); !st) return st;
    log::Printf("✅ 虚拟机 [{}] 的用户密码已成功持久化到Cloud-Init.iso ", req.VmName);
    return {};
}

}  // namespace vantrel::service
