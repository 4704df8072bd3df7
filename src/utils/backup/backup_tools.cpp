#include "utils/backup/backup_tools.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vantrel::backup {

bool SleepWithin(const OpContext& ctx, std::chrono::milliseconds d) {
    if (ctx.Ended()) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, ctx.Stop(), std::min(d, ctx.Remaining()), [] { return false; });
    return !ctx.Ended();
}

}  // namespace vantrel::backup
