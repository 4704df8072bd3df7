/*
 * Decides per key whether a log line may be written in the current window and carries the count of
 * suppressed lines into the next one let through. Allow settles this under mutex_, which is
 * released before Write logs.
 */
#include "core/log_limiter.h"

#include <fmt/format.h>

#include "core/log.h"

namespace vantrel::log {

bool LineLimiter::Allow(std::string_view key, uint64_t* dropped, Clock::time_point now) {
    if (dropped) *dropped = 0;
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(std::string(key));
    if (it == buckets_.end()) {
        if (buckets_.size() >= maxKeys_) {
            // Forget the keys whose window has passed with nothing to report.
            std::erase_if(buckets_,
                          [&](const auto& kv) { return kv.second.dropped == 0 && now - kv.second.start >= window_; });
        }
        const std::string bucketKey = buckets_.size() >= maxKeys_ ? std::string() : std::string(key);
        it = buckets_.try_emplace(bucketKey, Bucket{now, 0, 0}).first;
    }
    Bucket& b = it->second;
    // The dropped count survives the restart so that the next permitted line can report it: with
    // burst_ 2, five calls in one window write two lines and leave 3 for the first call after it.
    if (now - b.start >= window_) {
        b.start = now;
        b.written = 0;
    }
    if (b.written >= burst_) {
        ++b.dropped;
        return false;
    }
    ++b.written;
    if (dropped) *dropped = b.dropped;
    b.dropped = 0;
    return true;
}

void LineLimiter::Write(std::string_view key, std::string_view text) {
    uint64_t dropped = 0;
    if (!Allow(key, &dropped)) return;
    if (dropped == 0) {
        log::Write(text);
        return;
    }
    log::Write(std::string(text) + DroppedNote(dropped));
}

std::string DroppedNote(uint64_t dropped) { return fmt::format("（此前省略了 {} 条同类日志）", dropped); }

}  // namespace vantrel::log
