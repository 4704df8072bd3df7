#include "utils/network/ovs_tools.h"

#include <mutex>

#include "core/process.h"
#include "core/process_text.h"

namespace vantrel::utils {
namespace {

std::mutex gMutex;
OvsTools gTools;

Result<std::string> run(const std::string& program, const std::vector<std::string>& args) {
    const OvsTools tools = CurrentOvsTools();
    ProcessOptions opts;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env.emplace_back("OVS_RUNDIR", tools.rundir);
    opts.timeout = tools.timeout;
    auto r = RunProcess(opts);
    if (!r) return Fail(r.error());
    if (!r->ok()) return Fail(ProcessFailureText(*r, tools.timeout));
    return r->out();
}

}  // namespace

void InitOvsTools(const OvsTools& tools) {
    std::lock_guard lock(gMutex);
    gTools = tools;
}

OvsTools CurrentOvsTools() {
    std::lock_guard lock(gMutex);
    return gTools;
}

Result<std::string> RunOvsVsctl(const std::vector<std::string>& args) { return run(CurrentOvsTools().vsctl, args); }

Result<std::string> RunOvsOfctl(const std::vector<std::string>& args) { return run(CurrentOvsTools().ofctl, args); }

}  // namespace vantrel::utils
