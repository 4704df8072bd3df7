/*
 * Changes the mute state first, so the re-enabling notice gets written.
 */
#include "utils/log_mode.h"

#include "core/log.h"

namespace vantrel::utils {

void SetLogOutputMode(bool mute) {
    log::SetMuted(mute);
    if (!mute) log::Write("[SYSTEM] 日志输出已重新开启，开始记录调试信息");
}

}  // namespace vantrel::utils
