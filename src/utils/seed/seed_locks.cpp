/*
 * Keeps the keys in use in one mutex-guarded set: a guard waits until its key is absent, and its
 * destructor takes the key out.
 */
#include "utils/seed/seed_locks.h"

#include <utility>

namespace vantrel::seed {

SeedLocks::Guard::Guard(SeedLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
    std::unique_lock lock(locks_.mutex_);
    locks_.released_.wait(lock, [&] { return !locks_.held_.contains(key_); });
    locks_.held_.insert(key_);
}

SeedLocks::Guard::~Guard() {
    {
        std::lock_guard lock(locks_.mutex_);
        locks_.held_.erase(key_);
    }
    // Waiters for different keys share one condition variable, so waking a single one might miss
    // the key's waiter.
    locks_.released_.notify_all();
}

}  // namespace vantrel::seed
