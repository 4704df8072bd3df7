#pragma once
// A bound on log lines that an outside caller can cause at will (refused
// connections and requests, wrong keys): per key (the caller's address and
// what happened), at most `burst` lines per window; the lines dropped are
// counted and reported with the key's first line of a later window. Keys
// are bounded too: beyond `maxKeys` every new key shares one bucket, so a
// caller with many addresses can neither grow the table nor the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::log {

class LineLimiter {
public:
    using Clock = std::chrono::steady_clock;

    LineLimiter(size_t burst, std::chrono::milliseconds window, size_t maxKeys = 4096)
        : burst_(burst), window_(window), maxKeys_(maxKeys) {}

    // Whether a line about `key` may be written now. When it may and lines
    // of that key were dropped before, `*dropped` gets how many (else 0).
    bool Allow(std::string_view key, uint64_t* dropped, Clock::time_point now = Clock::now());

    // Writes `text` to the standard log when Allow lets it, with a note of
    // the lines dropped before it.
    void Write(std::string_view key, std::string_view text);

private:
    struct Bucket {
        Clock::time_point start;
        size_t written = 0;
        uint64_t dropped = 0;
    };

    const size_t burst_;
    const std::chrono::milliseconds window_;
    const size_t maxKeys_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// The text added to a line after which `dropped` lines of its kind were
// left out: "（此前省略了 N 条同类日志）".
std::string DroppedNote(uint64_t dropped);

}  // namespace vantrel::log
