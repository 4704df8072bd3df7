#pragma once
// The one way the agent runs external programs: an argument vector (never a
// shell), optional standard input, captured output, a working directory,
// extra environment variables and a time-out after which the program and
// its process group are killed.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vantrel {

// Bytes of output kept per run unless a run asks otherwise (the owners of
// the agent's programs pass the configured limit with every run).
inline constexpr size_t kDefaultOutputLimit = 8 * 1024 * 1024;

struct ProcessOptions {
    std::vector<std::string> argv;                         // argv[0] is looked up in PATH
    std::optional<std::string> stdinData;                  // closed (empty) when absent
    std::string workingDir;                                // inherited when empty
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the agent's environment
    std::chrono::milliseconds timeout = std::chrono::minutes(10);
    // Output beyond this many bytes (both streams together) is read and
    // dropped, so a runaway program cannot grow the agent. 0: the default.
    size_t outputLimit = kDefaultOutputLimit;
    // A stop request kills the program and its process group, like a
    // time-out (the result then says `cancelled`).
    std::stop_token stop{};
};

// The outcome of a run. Output is kept once, as it arrived: standard output
// and standard error are views assembled from the one record.
class ProcessResult {
public:
    int exitCode = -1;  // exit status; -1 when killed by a signal
    int signal = 0;     // the terminating signal, if any
    bool timedOut = false;
    bool cancelled = false;  // killed on the caller's stop request
    bool truncated = false;  // output beyond the limit was dropped

    bool ok() const { return exitCode == 0 && !timedOut && !cancelled; }

    // Both streams, interleaved in the order they arrived.
    const std::string& combined() const { return bytes_; }
    std::string out() const { return stream(false); }  // standard output
    std::string err() const { return stream(true); }   // standard error

    // Keeps `data` of one stream, within `limit` bytes in all.
    void append(bool isErr, std::string_view data, size_t limit);

private:
    struct Span {
        bool err;
        size_t offset;
        size_t length;
    };
    std::string stream(bool isErr) const;

    std::string bytes_;
    std::vector<Span> spans_;
};

// Runs the program to its end (or its time-out). An error means it could not
// be started at all (an argument, environment entry or working directory
// holding a NUL byte is refused: it could not reach the program intact); a
// program that ran and failed is a result with a non-zero exit code.
Result<ProcessResult> RunProcess(const ProcessOptions& options);

// Shorthand: runs argv and returns its result.
Result<ProcessResult> RunProcess(std::vector<std::string> argv,
                                 std::chrono::milliseconds timeout = std::chrono::minutes(10));

}  // namespace vantrel
