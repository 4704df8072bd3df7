/*
 * Both public calls hand their program name to one shared runner, which builds the argument vector
 * and environment from the stored settings and returns standard output or an error.
 */
#include "utils/network/ovs_tools.h"

#include "core/process_text.h"

namespace vantrel::utils {

Result<std::string> OvsTools::run(const std::string& program, const std::vector<std::string>& args) const {
    ProcessOptions opts;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env.emplace_back("OVS_RUNDIR", programs_.rundir);
    opts.timeout = programs_.timeout;
    opts.outputLimit = programs_.outputLimit;
    auto r = RunProcess(opts);
    // No result exists here to describe; the next check covers a run that has one but did not
    // succeed.
    if (!r) return Fail(r.error());
    if (!r->ok()) return Fail(ProcessFailureText(*r, programs_.timeout));
    return r->out();
}

Result<std::string> OvsTools::RunOvsVsctl(const std::vector<std::string>& args) const {
    return run(programs_.vsctl, args);
}

Result<std::string> OvsTools::RunOvsOfctl(const std::vector<std::string>& args) const {
    return run(programs_.ofctl, args);
}

}  // namespace vantrel::utils
