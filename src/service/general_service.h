#pragma once
// The task registry: task id -> the latest saved copy of its record.
//
// Owners keep their own record and call SaveTask at each status change; the
// registry stores an immutable copy, so a poll always sees a whole record as
// of some save. Finished records are dropped by a clean-up loop once they are
// older than the expiry.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/task_executor.h"
#include "model/disk_requests.h"
#include "model/task.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::service {

class GeneralService : public model::TaskSaver {
public:
    using Clock = std::function<SystemTime()>;

    struct Options {
        std::chrono::milliseconds cleanupInterval = std::chrono::seconds(60);
        std::chrono::milliseconds expiry = std::chrono::seconds(120);
        Clock clock = [] { return std::chrono::system_clock::now(); };
        bool startCleanupLoop = true;
        TaskExecutor::Options executor{};  // the one owner of background work
    };

    // `disks` serves the batch disk tasks and must outlive the service.
    explicit GeneralService(const disk::DiskTools& disks) : GeneralService(disks, Options{}) {}
    GeneralService(const disk::DiskTools& disks, Options options);
    ~GeneralService() override;
    GeneralService(const GeneralService&) = delete;
    GeneralService& operator=(const GeneralService&) = delete;

    void SaveTask(const std::string& id, model::TaskInfo& record) override;
    Result<std::shared_ptr<const model::TaskInfo>> GetTaskStatus(const std::string& id) const;

    // One pass of the clean-up loop at time `now`.
    void CleanupExpired(SystemTime now);

    SystemTime Now() const { return options_.clock(); }
    void Stop();

    // The executor every background task of the agent runs on. Services
    // reserve a place before they register a task, so that a full queue is
    // refused before any record exists.
    TaskExecutor& Executor() { return executor_; }
    // What the executor calls when a task body throws: `record` (as it was
    // registered) is saved FAILED with `prefix` and the exception's text.
    std::function<void(std::string_view)> FailOnThrow(const model::TaskInfo& record,
                                                      std::string prefix = "后台任务发生内部错误: ");

    // Batch data-disk tasks (disk_tasks.cpp). Each registers a PENDING task
    // and returns its id at once; a background thread then handles the disks
    // in list order and ends the task FAILED at the first failure (nothing
    // done is undone) or SUCCESS. No task id: error, nothing started. Before
    // any task exists, a request is refused whole when a disk to be made
    // has a size outside 1 .. kMaxDiskSizeGB GiB or a local path lies
    // outside the storage roots.
    Result<std::string> CreateLocalDiskTask(std::vector<model::DataDisk> disks);
    Result<std::string> CreateCephDsiakTask(std::vector<model::DataDisk> disks);
    Result<std::string> DelLocalDiskTask(std::vector<model::DataDisk> disks);
    Result<std::string> DelCephDataDiskTask(std::vector<model::DataDisk> disks);
    // Waits until no disk task runs (called by the destructor).
    void WaitDiskTasks() { diskTasks_.Wait(); }

private:
    void cleanupLoop();
    struct DiskTaskKind;
    Result<std::string> startDiskTask(const DiskTaskKind& kind, std::vector<model::DataDisk> disks);

    const disk::DiskTools& disks_;
    Options options_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const model::TaskInfo>> tasks_;

    std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    bool stopping_ = false;
    std::thread loop_;

    // Last: destroyed first, so that jobs still running can save their
    // records into the registry above while the executor drains.
    TaskExecutor executor_;
    TaskScope diskTasks_;
};

// A fresh task id (random version-4 UUID).
Result<std::string> NewTaskId();

}  // namespace vantrel::service
