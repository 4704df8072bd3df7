#pragma once
// The one way the agent runs external programs: an argument vector (never a
// shell), optional standard input, captured output, a working directory,
// extra environment variables and a time-out after which the program and
// its process group are killed.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vantrel {

struct ProcessOptions {
    std::vector<std::string> argv;           // argv[0] is looked up in PATH
    std::optional<std::string> stdinData;    // closed (empty) when absent
    std::string workingDir;                  // inherited when empty
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the agent's environment
    std::chrono::milliseconds timeout = std::chrono::minutes(10);
};

struct ProcessResult {
    int exitCode = -1;     // exit status; -1 when killed by a signal
    int signal = 0;        // the terminating signal, if any
    bool timedOut = false;
    std::string out;       // standard output
    std::string err;       // standard error
    std::string combined;  // both, interleaved in the order they arrived

    bool ok() const { return exitCode == 0 && !timedOut; }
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
