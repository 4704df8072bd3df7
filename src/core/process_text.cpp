/*
 * Builds the error text of a run: the way it ended, then the tail of its standard error, which
 * ProcessFailureText appends only when that tail is not empty.
 */
#include "core/process_text.h"

#include <fmt/format.h>

namespace vantrel {

std::string ProcessErrorText(const ProcessResult& r, std::chrono::seconds timeout) {
    // Tested before the signal: a run killed on time-out can carry one too, and "signal: 9" would
    // hide why it was stopped.
    if (r.timedOut) return fmt::format("运行超过 {} 秒未结束，已终止", timeout.count());
    if (r.cancelled) return "已按请求终止 (context canceled)";
    if (r.signal != 0) return fmt::format("signal: {}", r.signal);
    return fmt::format("exit status {}", r.exitCode);
}

std::string ProgramMessage(const ProcessResult& r) {
    constexpr size_t kLimit = 2000;
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::string err = r.err();
    const auto first = err.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    const auto last = err.find_last_not_of(kSpace);
    std::string_view msg(err.data() + first, last - first + 1);
    if (msg.size() <= kLimit) return std::string(msg);
    // Of 2500 trimmed bytes the first 500 go; with the dots the text stays within 2003 bytes.
    msg.remove_prefix(msg.size() - kLimit);
    // Do not start inside a UTF-8 sequence.
    while (!msg.empty() && (static_cast<unsigned char>(msg.front()) & 0xC0) == 0x80) msg.remove_prefix(1);
    return "..." + std::string(msg);
}

std::string ProcessFailureText(const ProcessResult& r, std::chrono::seconds timeout) {
    std::string text = ProcessErrorText(r, timeout);
    if (auto msg = ProgramMessage(r); !msg.empty()) text += ": " + msg;
    return text;
}

}  // namespace vantrel
