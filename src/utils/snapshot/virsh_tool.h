#pragma once
// virsh, run through the process runner against the configured hypervisor
// ("-c <uri>" before every command). Ordinary commands get a short limit;
// block jobs (pull, commit) get a long one of their own, after which the
// caller aborts the job.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vantrel::snapshot {

struct VirshOptions {
    std::string program = "virsh";
    std::string uri = "qemu:///system";
    std::chrono::seconds timeout = std::chrono::minutes(10);     // one ordinary command
    std::chrono::seconds blockJobTimeout = std::chrono::hours(2);  // one block job, waited for
    size_t outputLimit = kDefaultOutputLimit;
};

class VirshTool {
public:
    VirshTool() = default;
    explicit VirshTool(VirshOptions options) : options_(std::move(options)) {}

    const VirshOptions& Options() const { return options_; }

    // Runs `virsh -c <uri> args...` under the ordinary limit. `out` receives
    // the combined output either way; a failed run is an error carrying the
    // process error and virsh's message ("exit status 1: error: ...").
    Status Run(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // The same under the block-job limit.
    Status RunBlockJob(const std::vector<std::string>& args, std::string* out = nullptr) const;

private:
    Status run(const std::vector<std::string>& args, std::chrono::seconds limit, std::string* out) const;
    VirshOptions options_;
};

}  // namespace vantrel::snapshot
