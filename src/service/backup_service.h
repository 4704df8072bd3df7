#pragma once
// BackupService: disk backups and restores as background tasks, and the
// deletion of backups.
//
// Backups and restores each have their own slots, taken in arrival order; a
// task waits PENDING for one (and cannot be cancelled then), runs under a
// deadline and ends FAILED with the deadline's text, "任务被手动取消" when
// cancelled, or the operation's error. A restore claims its guest for its
// whole life and is refused while a backup of that guest waits or runs; a
// backup is refused while another operation claims the guest.

#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/fifo_semaphore.h"
#include "core/task_executor.h"
#include "model/backup_requests.h"
#include "service/cancel_registry.h"
#include "service/general_service.h"
#include "service/guest_claims.h"
#include "utils/backup/backup_tools.h"

namespace vantrel::service {

struct BackupServiceOptions {
    std::chrono::seconds backupDeadline = std::chrono::minutes(45);
    std::chrono::seconds restoreDeadline = std::chrono::minutes(30);
    size_t backupSlots = 3;
    size_t restoreSlots = 3;
};

class BackupService {
public:
    // `general`, `claims` and what `tools` refers to must outlive the service.
    BackupService(GeneralService& general, GuestClaims& claims, backup::BackupTools tools,
                  BackupServiceOptions options = {});
    // Ends the tasks still running (they end FAILED) and waits for them.
    ~BackupService();
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // Record a PENDING task and return its id; the work runs once a slot
    // of its kind is free.
    Result<std::string> DiskBackUP(const model::DiskBackupReq& req);
    Result<std::string> RestoreDiskBackup(const model::RestoreBackupDiskReq& req);

    // Cancel a running task: "任务 <id> 不存在或已结束" unless it runs.
    Status CancelBackupTask(const std::string& taskId);
    Status CancelResBackupTask(const std::string& taskId);

    Status DeleteDiskBackup(const model::DeleteBackupReq& req);

    // Blocks until no task of this service runs or waits.
    void WaitIdle() { scope_.Wait(); }

private:
    // What differs between the two kinds of task.
    struct Kind {
        FifoSemaphore& slots;
        CancelRegistry& cancels;
        std::chrono::seconds deadline;
        const char* started;    // log, with the guest name
        const char* failed;     // log, with the guest name and the error
        const char* succeeded;  // log, with the guest name
    };
    template <typename Req, typename Work>
    Result<std::string> startTask(const Kind& kind, const Req& req, GuestClaims::Claim claim, Work work);
    void backupEnded(const std::string& guest);

    GeneralService& general_;
    GuestClaims& claims_;
    backup::BackupTools tools_;
    BackupServiceOptions options_;
    FifoSemaphore backupSlots_;
    FifoSemaphore restoreSlots_;
    CancelRegistry backupCancels_;
    CancelRegistry restoreCancels_;
    Kind backupKind_;
    Kind restoreKind_;
    std::mutex mutex_;
    std::map<std::string, int> backingUp_;  // guest -> backups waiting or running
    std::stop_source stopping_;             // every task ends when the service goes
    TaskScope scope_;
};

}  // namespace vantrel::service
