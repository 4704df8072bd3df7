#pragma once
// How a failed run of an external program reads in an error text.

#include <chrono>
#include <string>

#include "core/process.h"

namespace vantrel {

// "exit status N", "signal: N", the time-out ("运行超过 N 秒未结束，已终止") or
// a stop request ("已按请求终止 (context canceled)").
std::string ProcessErrorText(const ProcessResult& r, std::chrono::seconds timeout);

// What the program said about its failure: its standard error with the
// surrounding white space trimmed, cut to its last 2000 bytes ("..." in
// front) so that a chatty program cannot swell a task record.
std::string ProgramMessage(const ProcessResult& r);

// ProcessErrorText followed by ": " and ProgramMessage when there is one,
// e.g. "exit status 2: rbd: error opening image x: (2) No such file or directory".
std::string ProcessFailureText(const ProcessResult& r, std::chrono::seconds timeout);

}  // namespace vantrel
