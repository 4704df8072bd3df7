/*
 * Hands disk backup requests to BackupService and turns its results into outcomes. Backup and
 * restore reply with a task id, the cancels and the deletion with an empty object; a service error
 * passes through.
 */
#include "handler/backup_handler.h"

namespace vantrel::handler {

Outcome BackupHandler::DiskBackUP(model::DiskBackupReq req) { return TaskStarted(service_.DiskBackUP(req)); }

Outcome BackupHandler::CancelBackTask(const Request& req) {
    const std::string id = req.Query("task_id");
    // Query returns an empty string for an absent parameter, so missing and blank ids are both
    // refused before the service is called.
    if (id.empty()) return Fail(kNoTaskId);
    if (auto st = service_.CancelBackupTask(id); !st) return Fail(st.error());
    return Done();
}

Outcome BackupHandler::DeleteDiskBackup(model::DeleteBackupReq req) {
    if (auto st = service_.DeleteDiskBackup(req); !st) return Fail(st.error());
    return Done();
}

Outcome BackupHandler::RestoreDiskBackup(model::RestoreBackupDiskReq req) {
    return TaskStarted(service_.RestoreDiskBackup(req));
}

Outcome BackupHandler::CancelResBackTask(const Request& req) {
    const std::string id = req.Query("task_id");
    if (id.empty()) return Fail(kNoTaskId);
    if (auto st = service_.CancelResBackupTask(id); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
