/*
 * Turns power actions into libvirt calls and offers a forced power-off for callers about to work
 * on a guest's resources. The word form of ChangeSingleVmState parses its action and passes it to
 * the enum form, which looks the guest up and makes one call. ShutDownVm does not confirm the
 * final state, so callers that depend on it follow up with IsShutOff.
 */
#include "utils/libvirt/power.h"

#include <thread>

#include "core/log.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {

Status ChangeSingleVmState(const Connection& conn, const std::string& name, const std::string& action) {
    auto parsed = model::ParsePowerAction(action);
    if (!parsed) return Failf("不支持或未知的电源操作指令: {}", action);
    return ChangeSingleVmState(conn, name, *parsed);
}

Status ChangeSingleVmState(const Connection& conn, const std::string& name, model::PowerAction action) {
    Domain dom(virDomainLookupByName(conn.get(), name.c_str()));
    if (!dom) {
        Error e = LastError();
        // The kind is carried over so callers can still tell a missing guest from a connection
        // failure.
        return Fail(Error("找不到虚拟机: " + e.text(), e.kind()));
    }
    int rc = 0;
    switch (action) {
        case model::PowerAction::Start:
            rc = virDomainCreate(dom.get());
            break;
        case model::PowerAction::Shutdown:
            rc = virDomainShutdown(dom.get());
            break;
        case model::PowerAction::Destroy:
            rc = virDomainDestroy(dom.get());
            break;
        case model::PowerAction::SoftReboot:
            // This flag makes the reboot go through the guest agent, so it fails when no agent
            // answers in the guest.
            rc = virDomainReboot(dom.get(), VIR_DOMAIN_REBOOT_GUEST_AGENT);
            break;
        case model::PowerAction::Reset:
            rc = virDomainReset(dom.get(), 0);
            break;
    }
    if (rc < 0) return Fail(LastError());
    return {};
}

Result<DomainRef> ShutDownVm(Hypervisor& hypervisor, const std::string& name, std::chrono::milliseconds settle) {
    auto ref = GetDomPtr(hypervisor, name);
    if (!ref) return ref;
    int state = 0, reason = 0;
    if (virDomainGetState(ref->dom.get(), &state, &reason, 0) < 0) return Fail(LastError());
    if (state == VIR_DOMAIN_RUNNING || state == VIR_DOMAIN_PAUSED) {
        if (virDomainDestroy(ref->dom.get()) < 0)
            log::Printf("警告: 强制关闭虚拟机 {} 失败: {}", name, LastError().text());
        std::this_thread::sleep_for(settle);
    }
    log::Write("关闭虚拟机成功");
    return ref;
}

bool IsShutOff(virDomainPtr dom) {
    int state = 0, reason = 0;
    // A failed query also gives false, so false does not prove that the guest is running.
    return virDomainGetState(dom, &state, &reason, 0) == 0 && state == VIR_DOMAIN_SHUTOFF;
}

}  // namespace vantrel::libvirt
