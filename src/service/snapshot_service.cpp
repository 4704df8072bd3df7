/*
 * Turns snapshot create, delete and rollback requests into background tasks on the shared
 * executor, while listing is answered directly in the caller's thread. The three requests check
 * their names first, then go through one common starter that pairs a task record with the work to
 * run. Create and delete may return follow-up disk jobs, which are queued separately with the
 * guest's claim handed on to them.
 */
#include "service/snapshot_service.h"

#include "core/log.h"
#include "service/claimed_task.h"
#include "utils/snapshot/snapshot_naming.h"

namespace vantrel::service {

namespace {

// A null `snap` means the operation takes no snapshot name, so only the guest name is checked; the
// first bad name decides the error.
Status checkNames(const std::string& guest, const std::string* snap) {
    if (auto st = snapshot::CheckSnapshotRequestName(guest, "虚拟机名称"); !st) return st;
    if (snap)
        if (auto st = snapshot::CheckSnapshotRequestName(*snap, "快照名称"); !st) return st;
    return {};
}

}  // namespace

template <typename Task, typename Prepare, typename Work>
Result<std::string> SnapshotService::startTask(const std::string& guest, const std::string& what,
                                               const char* done, Prepare prepare, Work work) {
    return StartClaimedTask<Task>(
        general_, claims_, scope_, guest, what, done,
        [&](Task& task) {
            task.VmName = guest;
            prepare(task);
        },
        std::move(work));
}

Result<std::string> SnapshotService::AsyncCreateVMSnapshot(const std::string& guest) {
    if (auto st = checkNames(guest, nullptr); !st) return Fail(st.error());
    return startTask<model::SnapshotTask>(
        guest, "创建快照", "快照创建", [](model::SnapshotTask&) {},
        [this](model::SnapshotTask& task, GuestClaims::Claim& claim) -> Status {
            auto merges = snapshot::CreateVMSnapshot(tools_, task.VmName);
            // On failure the claim has not been moved, so it stays with the task that lent it.
            if (!merges) return Fail(merges.error());
            // The merges of leftover layers keep the guest claimed until
            // the last ends.
            runChainJobs(std::move(*merges), std::move(claim));
            return {};
        });
}

Result<std::string> SnapshotService::AsyncDeleteVMSnapshot(const std::string& guest, const std::string& snap) {
    if (auto st = checkNames(guest, &snap); !st) return Fail(st.error());
    // The work captures `snap` by value because it runs after this call's reference may be gone.
    return startTask<model::SnapshotTask>(
        guest, "删除快照", "快照删除", [](model::SnapshotTask&) {},
        [this, snap](model::SnapshotTask& task, GuestClaims::Claim& claim) -> Status {
            auto jobs = snapshot::DeleteVMSnapshot(tools_, task.VmName, snap);
            if (!jobs) return Fail(jobs.error());
            // The chain jobs keep the guest claimed until the last ends.
            runChainJobs(std::move(*jobs), std::move(claim));
            return {};
        });
}

// Takes the claim by value: with no jobs, it is dropped on return.
void SnapshotService::runChainJobs(std::vector<snapshot::ChainJob> jobs, GuestClaims::Claim claim) {
    if (jobs.empty()) return;
    // One disk after the other: QEMU (7.2) was seen to crash when block
    // jobs on two disks of one guest ran at the same time.
    const std::string guest = jobs.front().guest;
    // All jobs share one submission, so two disks run as job one, then job two. `hold` makes
    // WaitIdle and the destructor wait for them. `guest` was copied earlier because `jobs` is
    // moved away here.
    auto st = general_.Executor().TrySubmit(
        {[this, jobs = std::move(jobs), claim = std::move(claim), hold = scope_.Hold()] {
             for (const auto& job : jobs) snapshot::RunChainJob(tools_, job);
         },
         [guest](std::string_view what) { log::Printf("❌ [异步] 虚拟机 {} 的磁盘链修复异常: {}", guest, what); }});
    if (!st) log::Printf("❌ [异步] 无法启动虚拟机 {} 的磁盘链修复: {}", guest, st.error().text());
}

Result<std::string> SnapshotService::AsyncRollbackVMSnapshot(const std::string& guest, const std::string& snap) {
    if (auto st = checkNames(guest, &snap); !st) return Fail(st.error());
    // The snapshot name travels in the task record, so the work needs to capture only `this`.
    return startTask<model::RevertSnapshotTask>(
        guest, "回滚快照", "快照回滚", [&](model::RevertSnapshotTask& task) { task.SnapshotName = snap; },
        [this](model::RevertSnapshotTask& task, GuestClaims::Claim&) {
            return snapshot::RollbackVMSnapshot(tools_, task.VmName, task.SnapshotName);
        });
}

Result<std::vector<model::VMSnapshotInfo>> SnapshotService::ListVMSnapshots(const std::string& guest) {
    // Takes no claim, so listing is not refused while another operation holds the guest.
    return snapshot::ListVMSnapshots(tools_, guest);
}

}  // namespace vantrel::service
