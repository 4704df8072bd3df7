// Disk resize as a background task: checked at once, then grown within
// its deadline in one of the shared work slots, cancellable by task id.

#include <stop_token>

#include "core/log.h"
#include "core/op_context.h"
#include "service/vm_service.h"
#include "utils/disk/disk_resize.h"

namespace vantrel::service {

Result<std::string> VmService::ExpandVmDisk(model::DiskResizeDiskReq req) {
    // A request that cannot succeed (no such disk, a shrink, a size that
    // overflows) is refused before any task exists.
    if (auto t = disk::CheckResize(hypervisor_, disks_, req); !t) return Fail(t.error());
    auto ticket = general_.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::TaskInfo task(*id, model::kTaskPending, general_.Now());
    general_.SaveTask(task.TaskID, task);

    // The handle is filed at once, so that a task still waiting for its
    // slot can be cancelled too (it then ends before its first step).
    std::stop_source stop;
    cancels_.Add(task.TaskID, [stop]() mutable { stop.request_stop(); });
    auto onThrow = general_.FailOnThrow(task, "磁盘扩容时发生内部错误: ");
    general_.Executor().SubmitGated(
        std::move(*ticket), workerChan_,
        [this, task, req = std::move(req), stop, hold = scope_.Hold()](FifoSemaphore::Permit permit) mutable {
            struct Unfile {
                CancelRegistry& registry;
                std::string id;
                ~Unfile() { registry.Remove(id); }
            } unfile{cancels_, task.TaskID};
            task.Status = model::kTaskRunning;
            general_.SaveTask(task.TaskID, task);
            const OpContext ctx(stop.get_token(), OpContext::Clock::now() + options_.resizeDeadline);
            auto st = disk::ExecuteResizeDiskRoutine(ctx, hypervisor_, disks_, req);
            if (!st) {
                log::Printf("❌ 磁盘扩容任务 [{}] 失败: {}", task.TaskID, st.error().text());
                task.Status = model::kTaskFailed;
                task.ErrorMsg = st.error().text();
            } else {
                task.Status = model::kTaskSuccess;
            }
            general_.SaveTask(task.TaskID, task);
            if (st) log::Printf("🎉 磁盘扩容任务 [{}] 完美成功！", task.TaskID);
            permit.Release();
        },
        std::move(onThrow));
    return *id;
}

}  // namespace vantrel::service
