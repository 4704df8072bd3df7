/*
 * Runs external disk programs under the configured limits and passes guest-disk queries on to the
 * lister given at construction, failing when there is none.
 */
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

Result<std::vector<GuestDiskRef>> DiskTools::ListGuestDisks() const {
    if (!lister_) return Fail("未配置虚拟机磁盘查询");
    return lister_();
}

Status DiskTools::RunDiskTool(const std::string& program, const std::vector<std::string>& args,
                              std::string* out) const {
    ProcessOptions opts;
    opts.argv.reserve(args.size() + 1);
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.timeout = programs_.timeout;
    opts.outputLimit = programs_.outputLimit;
    auto r = RunProcess(opts);
    if (!r) return Fail(r.error());
    // Copied before the exit status is checked, so the caller also gets the output of a failed
    // run.
    if (out) *out = r->combined();
    if (!r->ok()) return Fail(ProcessErrorText(*r, programs_.timeout));
    return {};
}

}  // namespace vantrel::disk
