// The background guest operations: claim, PENDING record, task.

#include "core/log.h"
#include "service/guarded.h"
#include "service/guest_ops_service.h"
#include "utils/seed/seed_password.h"

namespace vantrel::service {

template <typename Work>
Result<std::string> GuestOpsService::startTask(const std::string& guest, const std::string& verb, Work work) {
    auto claim = deps_.claims.Take(guest, verb);
    if (!claim) return Fail(claim.error().text(), ErrorKind::Conflict);
    auto ticket = deps_.general.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::TaskInfo task(*id, model::kTaskPending, deps_.general.Now());
    // Saved before the id is returned: an immediate poll finds it.
    deps_.general.SaveTask(task.TaskID, task);
    deps_.general.Executor().Submit(
        std::move(*ticket),
        {[this, task, guest, verb, work = std::move(work), claim = std::move(*claim), hold = scope_.Hold()]() mutable {
             task.Status = model::kTaskRunning;
             deps_.general.SaveTask(task.TaskID, task);
             Status st = Guarded(work);
             if (st) {
                 task.Status = model::kTaskSuccess;
                 log::Printf("✅ [任务 {}] 虚拟机 {} {}成功", task.TaskID, guest, verb);
             } else {
                 task.Status = model::kTaskFailed;
                 task.ErrorMsg = st.error().text();
                 log::Printf("❌ [任务 {}] 虚拟机 {} {}失败: {}", task.TaskID, guest, verb, task.ErrorMsg);
             }
             // Free before the final record shows: a caller that sees it
             // may start the next operation.
             claim = GuestClaims::Claim{};
             deps_.general.SaveTask(task.TaskID, task);
         },
         deps_.general.FailOnThrow(task, "系统内部异常: ")});
    return *id;
}

Result<std::string> GuestOpsService::AsyncReInstallSys(const model::ReInstallReq& req) {
    if (auto st = seed::CheckPassword(req.Passwd); !st) return Fail(st.error());
    if (auto st = guest::GuestLayout::CheckName(req.Name); !st) return Fail(st.error());
    return startTask(req.Name, "重装", [this, req] { return ReinstallVMSystem(req); });
}

Result<std::string> GuestOpsService::AsyncRescueSystem(const model::RescueSystemReq& req) {
    if (auto st = seed::CheckPassword(req.Passwd); !st) return Fail(st.error());
    if (auto st = guest::GuestLayout::CheckName(req.VmName); !st) return Fail(st.error());
    return startTask(req.VmName, "进入救援系统",
                     [this, req] { return RescueSystem(req.VmName, req.Passwd, req.RescueSystem); });
}

Result<std::string> GuestOpsService::AsyncExitRescueSystem(const model::RescueSystemReq& req) {
    if (auto st = seed::CheckPassword(req.Passwd); !st) return Fail(st.error());
    if (auto st = guest::GuestLayout::CheckName(req.VmName); !st) return Fail(st.error());
    return startTask(req.VmName, "退出救援系统",
                     [this, req] { return ExitRescueSystem(req.VmName, req.Passwd, req.RescueSystem); });
}

}  // namespace vantrel::service
