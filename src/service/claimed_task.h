#pragma once
// A background operation on one guest: the guest claimed for it, its task
// record, and its run on the agent's executor.

#include <string>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/task_executor.h"
#include "model/task.h"
#include "service/general_service.h"
#include "service/guarded.h"
#include "service/guest_claims.h"

namespace vantrel::service {

// Claims `guest` for `what` (another operation on it: a Conflict error, no
// task), records a PENDING `Task` filled by `prepare` (saved before the id is
// returned, so an immediate poll finds it) and runs `work(task, claim)` on
// the executor under `scope`: RUNNING, then SUCCESS or FAILED with the error
// text; an escaping exception fails the task. `label` names the operation
// in the log. The claim is released before the final record shows (a caller
// that sees it may start the next operation), unless `work` handed it on to
// follow-up jobs.
template <typename Task, typename Prepare, typename Work>
Result<std::string> StartClaimedTask(GeneralService& general, GuestClaims& claims, TaskScope& scope,
                                     const std::string& guest, const std::string& what, std::string label,
                                     Prepare&& prepare, Work work) {
    auto claim = claims.Take(guest, what);
    if (!claim) return Fail(claim.error());
    auto ticket = general.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    Task task(*id, model::kTaskPending, general.Now());
    prepare(task);
    general.SaveTask(task.TaskID, task);
    general.Executor().Submit(
        std::move(*ticket),
        {[&general, task, label = std::move(label), work = std::move(work), claim = std::move(*claim),
          hold = scope.Hold()]() mutable {
             task.Status = model::kTaskRunning;
             general.SaveTask(task.TaskID, task);
             Status st = Guarded([&] { return work(task, claim); });
             if (st) {
                 task.Status = model::kTaskSuccess;
                 log::Printf("✅ [任务 {}] {}成功", task.TaskID, label);
             } else {
                 task.Status = model::kTaskFailed;
                 task.ErrorMsg = st.error().text();
                 log::Printf("❌ [任务 {}] {}失败: {}", task.TaskID, label, task.ErrorMsg);
             }
             claim = GuestClaims::Claim{};
             general.SaveTask(task.TaskID, task);
         },
         general.FailOnThrow(task, "系统内部异常: ")});
    return *id;
}

}  // namespace vantrel::service
