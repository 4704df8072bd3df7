#pragma once
// Cancel handles of running background tasks, by task id. A long task files
// its handle when it starts and removes it when it ends; a cancel route
// looks the id up and fires the handle (the task then ends FAILED with the
// cancellation error of the step it was in).

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vantrel::service {

class CancelRegistry {
public:
    using Cancel = std::function<void()>;

    void Add(const std::string& taskId, Cancel cancel) {
        std::lock_guard lock(mutex_);
        handles_[taskId] = std::move(cancel);
    }
    void Remove(const std::string& taskId) {
        std::lock_guard lock(mutex_);
        handles_.erase(taskId);
    }
    // Fires the task's handle; false when no running task has that id.
    bool CancelTask(const std::string& taskId) {
        Cancel cancel;
        {
            std::lock_guard lock(mutex_);
            auto it = handles_.find(taskId);
            if (it == handles_.end()) return false;
            cancel = it->second;
        }
        cancel();
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Cancel> handles_;
};

}  // namespace vantrel::service
