/*
 * Runs disk backups and restores as background tasks and keeps the two from overlapping on one
 * guest. A restore takes the guest's claim, a backup is counted in backingUp_, and each checks for
 * the other under mutex_. Both then go through startTask, which records a pending task, queues it
 * for a slot and returns its id; the final state is written to the task record. The cancel methods
 * only ask a running task to stop.
 */
#include "service/backup_service.h"

#include <type_traits>

#include "core/log.h"
#include "core/op_context.h"
#include "service/guarded.h"
#include "utils/backup/backup_checks.h"
#include "utils/backup/backup_ops.h"

namespace vantrel::service {

// A slot count of 0 is raised to 1, since no task could ever start without a slot. In each kind
// the failure text takes the guest and the error, the other two texts only the guest.
BackupService::BackupService(GeneralService& general, GuestClaims& claims, backup::BackupTools tools,
                             BackupServiceOptions options)
    : general_(general),
      claims_(claims),
      tools_(std::move(tools)),
      options_(options),
      backupSlots_(options.backupSlots == 0 ? 1 : options.backupSlots),
      restoreSlots_(options.restoreSlots == 0 ? 1 : options.restoreSlots),
      backupKind_{backupSlots_,        backupCancels_,     options.backupDeadline, "[{}] 开始执行备份任务",
                  "[{}] 备份中止: {}", "[{}] 备份成功完成"},
      restoreKind_{restoreSlots_,
                   restoreCancels_,
                   options.restoreDeadline,
                   "[{}] 开始执行恢复磁盘备份任务",
                   "[{}] 磁盘恢复备份中止: {}",
                   "[{}] 备份恢复成功完成"} {}

BackupService::~BackupService() {
    // The stop request comes before the wait so that running work is told to end instead of being
    // waited for up to its full deadline. The wait is needed because the tasks use this object's
    // members.
    stopping_.request_stop();
    scope_.Wait();
}

template <typename Req, typename Work>
Result<std::string> BackupService::startTask(const Kind& kind, const Req& req, GuestClaims::Claim claim, Work work) {
    // Reserved before anything is recorded, so a refusal by the executor leaves no task record
    // behind.
    auto ticket = general_.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::TaskInfo task(*id, model::kTaskPending, general_.Now());
    // Saved before submission, so the id is already known when the caller polls and the pending
    // state cannot overwrite a later one.
    general_.SaveTask(task.TaskID, task);
    log::Printf("[{}] 任务进入队列，等待空闲槽位...", req.VmName);

    // The job outlives this call, so it owns copies of the task and request. The kind is captured
    // by reference and belongs to the service, which the hold keeps alive until the job is gone.
    general_.Executor().SubmitGated(
        std::move(*ticket), kind.slots,
        [this, &kind, task, req, work = std::move(work), claim = std::move(claim),
         hold = scope_.Hold()](FifoSemaphore::Permit permit) mutable {
            task.Status = model::kTaskRunning;
            general_.SaveTask(task.TaskID, task);

            // The task's own end: its deadline, its cancel handle, and the
            // service going away.
            std::stop_source cancel;
            // Declared after cancel, which it references, so it is destroyed first. If the service
            // is already stopping, the callback runs at once and the work starts with a stopped
            // context.
            std::stop_callback onStopping(stopping_.get_token(), [&cancel] { cancel.request_stop(); });
            kind.cancels.Add(task.TaskID, [cancel]() mutable { cancel.request_stop(); });
            OpContext ctx(cancel.get_token(), OpContext::Clock::now() + kind.deadline);
            log::Printf(fmt::runtime(kind.started), req.VmName);

            Status st = Guarded([&] { return work(ctx, req); });
            // From here a cancel request is answered with an error, as the outcome is already
            // decided.
            kind.cancels.Remove(task.TaskID);
            if (!st) {
                task.Status = model::kTaskFailed;
                // An ended context takes precedence over the error the work returned, which may be
                // just a consequence of being interrupted.
                if (auto ended = ctx.Ended())
                    task.ErrorMsg = ended->kind() == ErrorKind::Timeout ? backup::DeadlineText(kind.deadline)
                                                                        : std::string("任务被手动取消");
                else
                    task.ErrorMsg = st.error().text();
                log::Printf(fmt::runtime(kind.failed), req.VmName, task.ErrorMsg);
            } else {
                task.Status = model::kTaskSuccess;
                task.ErrorMsg.clear();
                log::Printf(fmt::runtime(kind.succeeded), req.VmName);
            }
            // Free before the final record shows: a caller that sees it may
            // start the next operation on the guest.
            claim = GuestClaims::Claim{};
            // Only backups are counted, so a restore must not lower the count.
            if constexpr (std::is_same_v<Req, model::DiskBackupReq>) backupEnded(req.VmName);
            general_.SaveTask(task.TaskID, task);
            permit.Release();
        },
        general_.FailOnThrow(task, "系统内部异常: "));
    return *id;
}

// The entry is erased at zero because RestoreDiskBackup tests only for its presence. Two backups
// of a guest give 2, then 1, and the entry goes with the second.
void BackupService::backupEnded(const std::string& guest) {
    std::lock_guard lock(mutex_);
    if (auto it = backingUp_.find(guest); it != backingUp_.end() && --it->second <= 0) backingUp_.erase(it);
}

Result<std::string> BackupService::DiskBackUP(const model::DiskBackupReq& req) {
    {
        // Under the lock a restore takes its claim with.
        std::lock_guard lock(mutex_);
        if (claims_.IsClaimed(req.VmName)) return Failf("虚拟机 {} 正在执行其他操作，请稍后重试", req.VmName);
        // Backups take no claim, so several may be under way on one guest; each adds one, from
        // before it is queued until it ends.
        ++backingUp_[req.VmName];
    }
    auto id = startTask(
        backupKind_, req, GuestClaims::Claim{},
        [this](const OpContext& ctx, const model::DiskBackupReq& r) { return backup::executeBackup(tools_, ctx, r); });
    // No task exists to lower the count in this case, so it is undone here; otherwise the guest
    // would refuse restores from then on.
    if (!id) backupEnded(req.VmName);
    return id;
}

Result<std::string> BackupService::RestoreDiskBackup(const model::RestoreBackupDiskReq& req) {
    // Declared outside the block so that the claim outlives the lock and can be moved into the
    // task.
    Result<GuestClaims::Claim> claim = Fail("");
    {
        std::lock_guard lock(mutex_);
        if (backingUp_.count(req.VmName)) return Failf("虚拟机 {} 正在备份磁盘，请稍后重试", req.VmName);
        claim = claims_.Take(req.VmName, "恢复磁盘备份");
    }
    if (!claim) return Fail(claim.error());
    return startTask(restoreKind_, req, std::move(*claim),
                     [this](const OpContext& ctx, const model::RestoreBackupDiskReq& r) {
                         return backup::executeRestoreBackup(tools_, ctx, r);
                     });
}

// A handle exists only from the task's start until its work returns; outside that span the call
// fails. Success means the stop was requested, and the task writes its own final record later.
Status BackupService::CancelBackupTask(const std::string& taskId) {
    if (!backupCancels_.CancelTask(taskId)) return Failf("任务 {} 不存在或已结束", taskId);
    log::Printf("收到手动取消指令，正在终止任务: {}", taskId);
    return {};
}

Status BackupService::CancelResBackupTask(const std::string& taskId) {
    if (!restoreCancels_.CancelTask(taskId)) return Failf("任务 {} 不存在或已结束", taskId);
    return {};
}

// Done in the caller's thread, with no task id: the result is the returned status.
Status BackupService::DeleteDiskBackup(const model::DeleteBackupReq& req) {
    return backup::DeleteDiskBackup(tools_, req);
}

}  // namespace vantrel::service
