#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantrel::log {
namespace {

std::atomic<bool> g_muted{false};
std::atomic<int> g_fd{STDERR_FILENO};
// One mutex over the sink keeps lines from interleaving; the mute flag is
// read under it, so a switch never splits a line between two sinks.
std::mutex g_write_mutex;

void writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;  // nowhere to report a failing log sink
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string line(std::string_view text) {
    std::string out = TimestampPrefix();
    out.push_back(' ');
    out.append(text);
    if (out.back() != '\n') out.push_back('\n');
    return out;
}

// The request log is the busiest channel: its lines are buffered and written
// in batches by one thread, so a request costs no write system call and no
// wait on the sink. Flush() drains it (tests, shutdown, fatal exits).
class RequestLog {
public:
    void append(std::string l) {
        {
            std::lock_guard lock(mutex_);
            // A sink that stops taking lines (a full pipe nobody reads) must
            // not grow the agent: beyond the bound, lines are counted, not kept.
            if (pending_.size() + l.size() > kMaxPending) {
                ++dropped_;
                return;
            }
            pending_.append(l);
            if (!started_) {
                started_ = true;
                try {
                    std::thread([this] { run(); }).detach();
                } catch (const std::system_error&) {
                    started_ = false;  // lines wait for the next flush
                }
            }
        }
        cv_.notify_one();
    }

    void flush() {
        std::string batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
            if (dropped_ > 0) {
                batch += line("[HTTP] 日志输出受阻，丢弃了 " + std::to_string(dropped_) + " 条请求日志");
                dropped_ = 0;
            }
        }
        if (batch.empty()) return;
        std::lock_guard wl(g_write_mutex);
        writeAll(g_fd.load(), batch);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return !pending_.empty(); });
            lock.unlock();
            // A short pause gathers the lines of concurrent requests into
            // one write.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            flush();
            lock.lock();
        }
    }

    static constexpr size_t kMaxPending = 4 * 1024 * 1024;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string pending_;
    uint64_t dropped_ = 0;
    bool started_ = false;
};

// Never destroyed: detached threads may log while the process exits.
RequestLog& requestLog() {
    static RequestLog* log = new RequestLog();
    return *log;
}

}  // namespace

std::string TimestampPrefix() {
    // localtime_r takes a process-wide lock; one conversion per second and
    // thread is enough.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[32];
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S", &tm);
        cachedSecond = now;
    }
    return cached;
}

void Write(std::string_view text) {
    std::string l = line(text);
    requestLog().flush();  // keep request lines before later standard lines
    std::lock_guard lock(g_write_mutex);
    if (g_muted.load(std::memory_order_relaxed)) return;
    writeAll(g_fd.load(std::memory_order_relaxed), l);
}

void WriteRequestLine(std::string_view text) { requestLog().append(line(text)); }

void Flush() { requestLog().flush(); }

void SetMuted(bool muted) {
    std::lock_guard lock(g_write_mutex);
    g_muted.store(muted, std::memory_order_relaxed);
}

bool Muted() { return g_muted.load(); }

void SetOutputFdForTesting(int fd) {
    Flush();
    std::lock_guard lock(g_write_mutex);
    g_fd.store(fd < 0 ? STDERR_FILENO : fd);
}

}  // namespace vantrel::log
