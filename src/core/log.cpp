#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace vantrel::log {
namespace {

std::atomic<bool> g_muted{false};
std::atomic<int> g_fd{STDERR_FILENO};
// One mutex over both channels keeps lines from interleaving; the mute flag
// is read under it, so a switch never splits a line between two sinks.
std::mutex g_write_mutex;

void emit(std::string_view text, bool respect_mute) {
    std::string line = TimestampPrefix();
    line.push_back(' ');
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(g_write_mutex);
    if (respect_mute && g_muted.load(std::memory_order_relaxed)) return;
    const int fd = g_fd.load(std::memory_order_relaxed);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;  // nowhere to report a failing log sink
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string TimestampPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void Write(std::string_view text) { emit(text, true); }
void WriteRequestLine(std::string_view text) { emit(text, false); }

void SetMuted(bool muted) {
    std::lock_guard lock(g_write_mutex);
    g_muted.store(muted, std::memory_order_relaxed);
}

bool Muted() { return g_muted.load(); }

void SetOutputFdForTesting(int fd) {
    std::lock_guard lock(g_write_mutex);
    g_fd.store(fd < 0 ? STDERR_FILENO : fd);
}

}  // namespace vantrel::log
