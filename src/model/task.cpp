/*
 * Serialises task records and stamps their finish time. TaskInfo::ToJson writes the common keys,
 * then hands the same object to the virtual appendJson, where a derived record adds its own. The
 * stamp depends on the status, so set the status before calling UpdateFinishTime.
 */
#include "model/task.h"

#include <cmath>

namespace vantrel::model {

bool TaskInfo::IsFinal() const { return Status == kTaskSuccess || Status == kTaskFailed; }

void TaskInfo::UpdateFinishTime(SystemTime now) {
    if (IsFinal() && !FinishedAt) FinishedAt = now;
}

Json TaskInfo::ToJson() const {
    Json j = Json::object();
    j["task_id"] = TaskID;
    j["status"] = Status;
    if (!ErrorMsg.empty()) j["error_msg"] = ErrorMsg;
    j["created_at"] = FormatRfc3339(CreatedAt);
    if (FinishedAt) j["finished_at"] = FormatRfc3339(*FinishedAt);
    appendJson(j);
    return j;
}

void VMInfo::AppendTo(Json& j) const {
    j["Name"] = Name;
    j["Status"] = Status;
    j["Uuid"] = Uuid;
    j["Cpu"] = Cpu;
    j["Memory_mb"] = Memory_mb;
    // Starting from an object makes an empty map print as {}; CreateVMTask then overwrites that
    // with null.
    Json disks = Json::object();
    for (const auto& [k, v] : Disk_gb) disks[k] = v;
    j["Disk_gb"] = std::move(disks);
}

void VmActionTask::appendJson(Json& j) const {
    j["action"] = Action;
    j["kvm_name_list"] = KvmNameList;
    if (!ErrMap.empty()) {
        Json m = Json::object();
        for (const auto& [k, v] : ErrMap) m[k] = v;
        j["err_map"] = std::move(m);
    }
}

void DeleteVMTask::appendJson(Json& j) const {
    j["VMName"] = VMName;
    // Separate from the common "error_msg" key, so one record can carry both texts.
    j["ErrorMsg"] = DeleteErrorMsg;
}

void SnapshotTask::appendJson(Json& j) const {
    j["vm_name"] = VmName;
    j["include_memory"] = IncludeMemory;
    j["memory_path"] = MemoryPath;
    j["description"] = Description;
    // Creation and deletion fill no disk list: its empty value is null.
    Json disks = nullptr;
    // The first push_back turns the null into an array.
    for (const auto& d : DiskSnapshots)
        disks.push_back(Json{{"source_disk_path", d.SourceDiskPath},
                             {"target_snap_path", d.TargetSnapPath},
                             {"storage_type", d.StorageType}});
    j["disk_snapshots"] = std::move(disks);
}

void RevertSnapshotTask::appendJson(Json& j) const {
    j["vm_name"] = VmName;
    j["snapshot_name"] = SnapshotName;
}

// The finite and magnitude tests guard the cast to int64_t, which is undefined for NaN, infinity
// or values out of range. 50.0 is written as 50, while 33.5 stays a double.
void ImageTaskInfo::appendJson(Json& j) const {
    // Whole percentages print as integers ("50", not "50.0").
    if (std::isfinite(Percentage) && std::floor(Percentage) == Percentage && std::fabs(Percentage) < 1e15)
        j["percentage"] = static_cast<int64_t>(Percentage);
    else
        j["percentage"] = Percentage;
    j["download_speed"] = DownloadSpeed;
    if (!Phase.empty()) j["phase"] = Phase;
}

}  // namespace vantrel::model
