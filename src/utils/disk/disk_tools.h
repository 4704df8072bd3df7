#pragma once
// The programs the disk operations run and the time-out of each run.
//
// Set once at start-up (InitDiskTools); every disk operation reads the
// current value. A run that outlives the time-out is killed with its process
// group and reported as a failure, so a hung qemu-img or rbd cannot hold a
// task forever.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vantrel::disk {

struct DiskTools {
    std::string qemuImg = "qemu-img";
    std::string rbd = "rbd";
    std::chrono::seconds timeout = std::chrono::hours(2);
};

void InitDiskTools(const DiskTools& tools);
DiskTools CurrentDiskTools();

// Text of a run that did not succeed, the way the disk errors carry it:
// "exit status N", "signal: N", or the time-out.
std::string ProcessErrorText(const ProcessResult& r, std::chrono::seconds timeout);

// Runs `args` with `program`, the agent's environment and working directory,
// under the configured time-out. A run that could not start or did not
// succeed is an error whose text is the process error (ProcessErrorText or
// the start failure); `out` receives the run's combined output either way.
Status RunDiskTool(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace vantrel::disk
