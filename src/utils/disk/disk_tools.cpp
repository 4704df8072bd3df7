#include "utils/disk/disk_tools.h"

#include <mutex>

namespace vantrel::disk {
namespace {

std::mutex gMutex;
DiskTools gTools;

}  // namespace

void InitDiskTools(const DiskTools& tools) {
    std::lock_guard lock(gMutex);
    gTools = tools;
}

DiskTools CurrentDiskTools() {
    std::lock_guard lock(gMutex);
    return gTools;
}

Status RunDiskTool(const std::string& program, const std::vector<std::string>& args, std::string* out) {
    const DiskTools tools = CurrentDiskTools();
    ProcessOptions opts;
    opts.argv.reserve(args.size() + 1);
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.timeout = tools.timeout;
    auto r = RunProcess(opts);
    if (!r) return Fail(r.error());
    if (out) *out = r->combined();
    if (!r->ok()) return Fail(ProcessErrorText(*r, tools.timeout));
    return {};
}

}  // namespace vantrel::disk
