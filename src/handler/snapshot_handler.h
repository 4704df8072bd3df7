#pragma once
// Handlers of the snapshot routes under "/vm/snapshot".

#include "handler/http_types.h"
#include "model/snapshot_requests.h"
#include "service/snapshot_service.h"

namespace vantrel::handler {

class SnapshotHandler {
public:
    explicit SnapshotHandler(service::SnapshotService& service) : service_(service) {}

    // POST /vm/snapshot/create?vm_name=: {"taskid": id}.
    Outcome CreateSnapshot(const Request& req);
    // DELETE /vm/snapshot/delete: DeleteSnapshotRequest -> {"taskid": id}.
    Outcome DeleteSnapshot(model::DeleteSnapshotRequest req);
    // GET /vm/snapshot/list?vm_name=: {"info": [VMSnapshotInfo...] or null}.
    Outcome ListSnapshots(const Request& req);
    // POST /vm/snapshot/rollback: RollbackSnapshotRequest -> {"taskid": id}.
    Outcome RollbackSnapshot(model::RollbackSnapshotRequest req);

    static constexpr const char* kNoVmName = "必须提供 vm_name";

private:
    service::SnapshotService& service_;
};

}  // namespace vantrel::handler
