// The background guest operations: claim, PENDING record, task.

#include "core/log.h"
#include "service/claimed_task.h"
#include "service/guest_ops_service.h"
#include "utils/seed/seed_password.h"

namespace vantrel::service {

// Wraps `work` in a task body that gives it an empty list to fill and turns that list into the
// record's text. The list lives on the body's stack, so `work` must not keep its address after
// returning.
template <typename Work>
Result<std::string> GuestOpsService::startTask(const std::string& guest, const std::string& verb, Work work) {
    return StartClaimedTask<model::TaskInfo>(
        deps_.general, deps_.claims, scope_, guest, verb, fmt::format("虚拟机 {} {}", guest, verb),
        [](model::TaskInfo&) {},
        [work = std::move(work)](model::TaskInfo& task, GuestClaims::Claim&) {
            std::vector<std::string> kept;
            Status st = work(kept);
            // Only a success is annotated; after a failure the list is dropped and the status
            // alone is returned.
            if (st && !kept.empty()) {
                task.ErrorMsg = "操作已完成，以下内容被保留: ";
                // Two entries "a: x" and "b: y" end up as "a: x; b: y" after the introduction.
                for (size_t i = 0; i < kept.size(); ++i) task.ErrorMsg += (i ? "; " : "") + kept[i];
            }
            return st;
        });
}

Result<std::string> GuestOpsService::AsyncReInstallSys(const model::ReInstallReq& req) {
    if (auto st = seed::CheckPassword(req.Passwd); !st) return Fail(st.error());
    // The name is checked before it becomes the key of a claim.
    if (auto st = guest::GuestLayout::CheckName(req.Name); !st) return Fail(st.error());
    // The request is captured by value because the body runs after this call has returned; `this`
    // stays valid because the destructor waits for the scope.
    return startTask(req.Name, "重装",
                     [this, req](std::vector<std::string>& kept) { return ReinstallVMSystem(req, &kept); });
}

Result<std::string> GuestOpsService::AsyncRescueSystem(const model::RescueSystemReq& req) {
    if (auto st = seed::CheckPassword(req.Passwd); !st) return Fail(st.error());
    if (auto st = guest::GuestLayout::CheckName(req.VmName); !st) return Fail(st.error());
    // The list stays unused here, since entering rescue mode reports no kept files.
    return startTask(req.VmName, "进入救援系统", [this, req](std::vector<std::string>&) {
        return RescueSystem(req.VmName, req.Passwd, req.RescueSystem);
    });
}

Result<std::string> GuestOpsService::AsyncExitRescueSystem(const model::RescueSystemReq& req) {
    if (auto st = seed::CheckPassword(req.Passwd); !st) return Fail(st.error());
    if (auto st = guest::GuestLayout::CheckName(req.VmName); !st) return Fail(st.error());
    return startTask(req.VmName, "退出救援系统", [this, req](std::vector<std::string>& kept) {
        return ExitRescueSystem(req.VmName, req.Passwd, req.RescueSystem, &kept);
    });
}

}  // namespace vantrel::service
