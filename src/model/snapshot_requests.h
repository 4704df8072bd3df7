#pragma once
// Request records of the snapshot routes and one listed snapshot.

#include <cstdint>
#include <string>

#include "core/bind.h"
#include "model/task.h"

namespace vantrel::model {

// DELETE /vm/snapshot/delete: {"vm_name", "snapshot_name"}, both required.
struct DeleteSnapshotRequest {
    std::string VmName;
    std::string SnapshotName;

    static const bind::Record<DeleteSnapshotRequest>& binding() {
        static const bind::Record<DeleteSnapshotRequest> r{
            bind::Field("vm_name", &DeleteSnapshotRequest::VmName, bind::Required()),
            bind::Field("snapshot_name", &DeleteSnapshotRequest::SnapshotName, bind::Required()),
        };
        return r;
    }
};

// POST /vm/snapshot/rollback: {"vm_name", "snapshot_name"}, both required.
struct RollbackSnapshotRequest {
    std::string VmName;
    std::string SnapshotName;

    static const bind::Record<RollbackSnapshotRequest>& binding() {
        static const bind::Record<RollbackSnapshotRequest> r{
            bind::Field("vm_name", &RollbackSnapshotRequest::VmName, bind::Required()),
            bind::Field("snapshot_name", &RollbackSnapshotRequest::SnapshotName, bind::Required()),
        };
        return r;
    }
};

// One snapshot of a listing.
struct VMSnapshotInfo {
    std::string Name;
    int64_t CreationTime = 0;
    std::string CreateTimeStr;  // local time, "YYYY-MM-DD HH:MM:SS"
    std::string State;
    std::string Parent;
    bool IsCurrent = false;

    Json ToJson() const {
        return Json{{"name", Name},   {"creation_time", CreationTime}, {"create_time_str", CreateTimeStr},
                    {"state", State}, {"parent", Parent},              {"is_current", IsCurrent}};
    }
};

}  // namespace vantrel::model
