#pragma once
// Task records: the common record and the family that embeds it.
//
// Every record serialises its five common keys first ("task_id", "status",
// "error_msg" (omitted when empty), "created_at", "finished_at" (omitted while
// unset)), then its own keys. The registry stores a copy of the record at
// each save, so readers always see a whole record as of some save.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/timefmt.h"

namespace vantrel::model {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTaskPending = "PENDING";
inline constexpr const char* kTaskRunning = "RUNNING";
inline constexpr const char* kTaskSuccess = "SUCCESS";
inline constexpr const char* kTaskFailed = "FAILED";

struct TaskInfo {
    std::string TaskID;
    std::string Status;
    std::string ErrorMsg;
    SystemTime CreatedAt{};
    std::optional<SystemTime> FinishedAt;

    TaskInfo() = default;
    TaskInfo(std::string id, std::string status, SystemTime created)
        : TaskID(std::move(id)), Status(std::move(status)), CreatedAt(created) {}
    virtual ~TaskInfo() = default;

    // Sets the finish time to `now` once the status is final; a finish time,
    // once set, never changes.
    void UpdateFinishTime(SystemTime now);
    std::optional<SystemTime> GetFinishedAt() const { return FinishedAt; }
    bool IsFinal() const;

    TaskInfo(const TaskInfo&) = default;
    TaskInfo& operator=(const TaskInfo&) = default;

    Json ToJson() const;
    virtual std::unique_ptr<TaskInfo> Clone() const { return std::make_unique<TaskInfo>(*this); }

protected:
    // Appends the record's own keys after the common ones.
    virtual void appendJson(Json&) const {}
};

// The guest summary.
struct VMInfo {
    std::string Name;
    std::string Status;
    std::string Uuid;
    int64_t Cpu = 0;
    int64_t Memory_mb = 0;
    std::map<std::string, int64_t> Disk_gb;

    void AppendTo(Json& j) const;
};

struct CreateVMTask : TaskInfo {
    using TaskInfo::TaskInfo;
    CreateVMTask(const CreateVMTask&) = default;
    VMInfo Info;
    std::unique_ptr<TaskInfo> Clone() const override { return std::make_unique<CreateVMTask>(*this); }

protected:
    // A creation has no disk summary: "Disk_gb" is null until one is set.
    void appendJson(Json& j) const override {
        Info.AppendTo(j);
        if (Info.Disk_gb.empty()) j["Disk_gb"] = nullptr;
    }
};

struct VmActionTask : TaskInfo {
    using TaskInfo::TaskInfo;
    VmActionTask(const VmActionTask&) = default;
    std::string Action;
    std::vector<std::string> KvmNameList;
    std::map<std::string, std::string> ErrMap;
    std::unique_ptr<TaskInfo> Clone() const override { return std::make_unique<VmActionTask>(*this); }

protected:
    void appendJson(Json& j) const override;
};

struct DeleteVMTask : TaskInfo {
    using TaskInfo::TaskInfo;
    DeleteVMTask(const DeleteVMTask&) = default;
    std::string VMName;
    std::string DeleteErrorMsg;  // serialised as "ErrorMsg"
    std::unique_ptr<TaskInfo> Clone() const override { return std::make_unique<DeleteVMTask>(*this); }

protected:
    void appendJson(Json& j) const override;
};

struct DiskSnapshotInfo {
    std::string SourceDiskPath;
    std::string TargetSnapPath;
    std::string StorageType;
};

struct SnapshotTask : TaskInfo {
    using TaskInfo::TaskInfo;
    SnapshotTask(const SnapshotTask&) = default;
    std::string VmName;
    bool IncludeMemory = false;
    std::string MemoryPath;
    std::string Description;
    std::vector<DiskSnapshotInfo> DiskSnapshots;
    std::unique_ptr<TaskInfo> Clone() const override { return std::make_unique<SnapshotTask>(*this); }

protected:
    void appendJson(Json& j) const override;
};

struct RevertSnapshotTask : TaskInfo {
    using TaskInfo::TaskInfo;
    RevertSnapshotTask(const RevertSnapshotTask&) = default;
    std::string VmName;
    std::string SnapshotName;
    std::unique_ptr<TaskInfo> Clone() const override { return std::make_unique<RevertSnapshotTask>(*this); }

protected:
    void appendJson(Json& j) const override;
};

struct ImageTaskInfo : TaskInfo {
    using TaskInfo::TaskInfo;
    ImageTaskInfo(const ImageTaskInfo&) = default;
    double Percentage = 0;
    std::string DownloadSpeed;
    std::string Phase;
    std::unique_ptr<TaskInfo> Clone() const override { return std::make_unique<ImageTaskInfo>(*this); }

protected:
    void appendJson(Json& j) const override;
};

// What operations below the service layer get of the registry.
class TaskSaver {
public:
    virtual ~TaskSaver() = default;
    // Sets the finish time of `record` when its status is final (once), then
    // publishes a copy under `id`.
    virtual void SaveTask(const std::string& id, TaskInfo& record) = 0;
};

}  // namespace vantrel::model
