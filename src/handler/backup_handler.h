#pragma once
// Handlers of the disk backup routes under "/vm".

#include "handler/http_types.h"
#include "model/backup_requests.h"
#include "service/backup_service.h"

namespace vantrel::handler {

class BackupHandler {
public:
    explicit BackupHandler(service::BackupService& service) : service_(service) {}

    // POST /vm/DiskBackup: DiskBackupReq -> {"taskid": id}.
    Outcome DiskBackUP(model::DiskBackupReq req);
    // POST /vm/CancelBackTask?task_id=: {}.
    Outcome CancelBackTask(const Request& req);
    // DELETE /vm/DeleteDiskBackup: DeleteBackupReq -> {}.
    Outcome DeleteDiskBackup(model::DeleteBackupReq req);
    // POST /vm/RestoreBcakup: RestoreBackupDiskReq -> {"taskid": id}.
    Outcome RestoreDiskBackup(model::RestoreBackupDiskReq req);
    // POST /vm/CancelResBackTask?task_id=: {}.
    Outcome CancelResBackTask(const Request& req);

    static constexpr const char* kNoTaskId = "必须提供 task_id";

private:
    service::BackupService& service_;
};

}  // namespace vantrel::handler
