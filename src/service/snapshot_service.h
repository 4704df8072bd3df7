#pragma once
// SnapshotService: the snapshot routes' workflows as background tasks.
//
// Creation, deletion and rollback claim the guest (GuestClaims) when they
// are requested: a claimed guest is refused at once and no task is made.
// The claim is held by the task and by the chain jobs it leaves behind (the
// repair of the guest's disks after a deletion, the merge of leftover
// layers after a creation), until the last of them ends.

#include <string>
#include <vector>

#include "core/error.h"
#include "core/task_executor.h"
#include "model/snapshot_requests.h"
#include "service/general_service.h"
#include "service/guest_claims.h"
#include "utils/snapshot/snapshot_ops.h"

namespace vantrel::service {

class SnapshotService {
public:
    // `general`, `claims` and the tools' parts must outlive the service.
    SnapshotService(GeneralService& general, GuestClaims& claims, snapshot::SnapshotTools tools)
        : general_(general), claims_(claims), tools_(std::move(tools)) {}
    ~SnapshotService() { scope_.Wait(); }
    SnapshotService(const SnapshotService&) = delete;
    SnapshotService& operator=(const SnapshotService&) = delete;

    // Each returns the id of a SnapshotTask / RevertSnapshotTask that runs
    // in the background, or the refusal (bad name, claimed guest, full
    // queue) with no task.
    Result<std::string> AsyncCreateVMSnapshot(const std::string& guest);
    Result<std::string> AsyncDeleteVMSnapshot(const std::string& guest, const std::string& snap);
    Result<std::string> AsyncRollbackVMSnapshot(const std::string& guest, const std::string& snap);

    Result<std::vector<model::VMSnapshotInfo>> ListVMSnapshots(const std::string& guest);

    // Blocks until no task or chain job of this service runs or waits.
    void WaitIdle() { scope_.Wait(); }

private:
    // Claims the guest, records a pending `Task` (`prepare` fills it) and
    // runs `work(task, claim)` on the executor; `done` names the operation
    // in the log. `work` may hand the claim on to follow-up jobs.
    template <typename Task, typename Prepare, typename Work>
    Result<std::string> startTask(const std::string& guest, const std::string& what, const char* done,
                                  Prepare prepare, Work work);
    void runChainJobs(std::vector<snapshot::ChainJob> jobs, GuestClaims::Claim claim);

    GeneralService& general_;
    GuestClaims& claims_;
    snapshot::SnapshotTools tools_;
    TaskScope scope_;
};

}  // namespace vantrel::service
