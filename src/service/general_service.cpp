/*
 * Keeps a map from task id to an immutable copy of the task's record, which each save replaces
 * whole. Saving and clean-up take the map's lock exclusively, while lookups share it. A single
 * thread sleeps between clean-up passes under a separate mutex, so its waiting never blocks a save
 * or a poll.
 */
#include "service/general_service.h"

#include <vector>

#include "core/crypto.h"
#include "core/log.h"

namespace vantrel::service {

GeneralService::GeneralService(const disk::DiskTools& disks, Options options)
    : disks_(disks), options_(std::move(options)), executor_(options_.executor) {
    // Started in the constructor body, once every member the loop uses has been initialised.
    if (options_.startCleanupLoop) loop_ = std::thread([this] { cleanupLoop(); });
}

GeneralService::~GeneralService() {
    WaitDiskTasks();
    Stop();
}

void GeneralService::Stop() {
    {
        std::lock_guard lock(loop_mutex_);
        // Set under the loop's mutex, so the change cannot fall between the loop's check of the
        // flag and its sleep and be missed.
        stopping_ = true;
    }
    loop_cv_.notify_all();
    if (loop_.joinable()) loop_.join();
}

void GeneralService::SaveTask(const std::string& id, model::TaskInfo& record) {
    // The finish time goes into the caller's record before the clone, so the stored copy carries
    // it too.
    record.UpdateFinishTime(options_.clock());
    std::shared_ptr<const model::TaskInfo> copy = record.Clone();
    std::unique_lock lock(mutex_);
    tasks_[id] = std::move(copy);
}

Result<std::shared_ptr<const model::TaskInfo>> GeneralService::GetTaskStatus(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return Fail("未找到该任务ID", ErrorKind::NotFound);
    return it->second;
}

void GeneralService::CleanupExpired(SystemTime now) {
    std::vector<std::string> expired;
    {
        std::unique_lock lock(mutex_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            auto finished = it->second->GetFinishedAt();
            // A record without a finish time never expires. The comparison is strict: with an
            // expiry of 120 s, a task finished at second 0 survives a pass at 120 and goes at 121.
            if (finished && now - *finished > options_.expiry) {
                expired.push_back(it->first);
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& id : expired) log::Printf("清理过期任务: {}", id);
}

void GeneralService::cleanupLoop() {
    std::unique_lock lock(loop_mutex_);
    while (!stopping_) {
        if (loop_cv_.wait_for(lock, options_.cleanupInterval, [this] { return stopping_; })) break;
        lock.unlock();
        try {
            CleanupExpired(options_.clock());
        } catch (const std::exception& ex) {
            log::Printf("⚠️ 清理过期任务时发生异常: {}", ex.what());
        }
        lock.lock();
    }
}

std::function<void(std::string_view)> GeneralService::FailOnThrow(const model::TaskInfo& record, std::string prefix) {
    // Cloned now, because the caller's record may be gone by the time the returned handler runs.
    std::shared_ptr<model::TaskInfo> copy = record.Clone();
    return [this, copy, prefix = std::move(prefix)](std::string_view what) {
        copy->Status = model::kTaskFailed;
        copy->ErrorMsg = prefix + std::string(what);
        SaveTask(copy->TaskID, *copy);
    };
}

Result<std::string> NewTaskId() { return crypto::NewUuidV4(); }

}  // namespace vantrel::service
