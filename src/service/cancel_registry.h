#pragma once
// Cancel handles of running background tasks, by task id. A long task files
// its handle when it starts and removes it when it ends; a cancel route
// looks the id up and fires the handle (the task then ends FAILED with the
// cancellation error of the step it was in).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace vantrel::service {

class CancelRegistry {
public:
    using Cancel = std::function<void()>;
    // A handle that may refuse (a task past the point where it can stop).
    using RefusableCancel = std::function<Status()>;

    void Add(const std::string& taskId, Cancel cancel) {
        AddRefusable(taskId, [cancel = std::move(cancel)]() -> Status {
            cancel();
            return {};
        });
    }
    void AddRefusable(const std::string& taskId, RefusableCancel cancel) {
        std::lock_guard lock(mutex_);
        handles_[taskId] = std::move(cancel);
    }
    void Remove(const std::string& taskId) {
        std::lock_guard lock(mutex_);
        handles_.erase(taskId);
    }
    // Fires the task's handle: what it answered, or nothing when no
    // running task has that id.
    std::optional<Status> Fire(const std::string& taskId) {
        RefusableCancel cancel;
        {
            std::lock_guard lock(mutex_);
            auto it = handles_.find(taskId);
            if (it == handles_.end()) return std::nullopt;
            cancel = it->second;
        }
        return cancel();
    }
    // Fires the task's handle; false when no running task has that id.
    bool CancelTask(const std::string& taskId) { return Fire(taskId).has_value(); }

private:
    std::mutex mutex_;
    std::map<std::string, RefusableCancel> handles_;
};

}  // namespace vantrel::service
