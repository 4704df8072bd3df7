/*
 * Starts snapshot creation, deletion and rollback as background tasks answered with a task id, and
 * lists a guest's snapshots within the request.
 */
#include "handler/snapshot_handler.h"

namespace vantrel::handler {

Outcome SnapshotHandler::CreateSnapshot(const Request& req) {
    const std::string name = req.Query("vm_name");
    if (name.empty()) return Fail(kNoVmName);
    return TaskStarted(service_.AsyncCreateVMSnapshot(name));
}

Outcome SnapshotHandler::DeleteSnapshot(model::DeleteSnapshotRequest req) {
    return TaskStarted(service_.AsyncDeleteVMSnapshot(req.VmName, req.SnapshotName));
}

Outcome SnapshotHandler::ListSnapshots(const Request& req) {
    const std::string name = req.Query("vm_name");
    if (name.empty()) return Fail(kNoVmName);
    auto list = service_.ListVMSnapshots(name);
    if (!list) return Fail(list.error());
    // Starting from null makes a guest without snapshots answer {"info": null}; the first
    // push_back turns the null into an array.
    model::Json info = nullptr;
    for (const auto& s : *list) info.push_back(s.ToJson());
    return model::Json{{"info", std::move(info)}};
}

Outcome SnapshotHandler::RollbackSnapshot(model::RollbackSnapshotRequest req) {
    return TaskStarted(service_.AsyncRollbackVMSnapshot(req.VmName, req.SnapshotName));
}

}  // namespace vantrel::handler
