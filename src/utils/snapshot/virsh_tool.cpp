/*
 * Builds a virsh command line and runs it to completion. Run and RunBlockJob differ only in the
 * time limit they hand to the private run, which does the work and keeps no state between calls.
 */
#include "utils/snapshot/virsh_tool.h"

#include "core/process_text.h"

namespace vantrel::snapshot {

Status VirshTool::Run(const std::vector<std::string>& args, std::string* out) const {
    return run(args, options_.timeout, out);
}

Status VirshTool::RunBlockJob(const std::vector<std::string>& args, std::string* out) const {
    return run(args, options_.blockJobTimeout, out);
}

Status VirshTool::run(const std::vector<std::string>& args, std::chrono::seconds limit, std::string* out) const {
    ProcessOptions opts;
    opts.argv = {options_.program, "-c", options_.uri};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.timeout = limit;
    opts.outputLimit = options_.outputLimit;
    auto r = RunProcess(opts);
    if (!r) return Fail(r.error());
    // Copied before the exit status is judged, so a failed command still delivers its output. When
    // the process run itself yields an error, out stays untouched.
    if (out) *out = r->combined();
    if (!r->ok()) return Fail(Error(ProcessFailureText(*r, limit), r->timedOut ? ErrorKind::Timeout : ErrorKind::Generic));
    return {};
}

}  // namespace vantrel::snapshot
