#pragma once
// The process-wide standard log.
//
// Every line goes to standard error prefixed with the local time as
// "YYYY/MM/DD HH:MM:SS ". The log can be muted at run time (SetLogOutputMode);
// muting swaps the sink atomically with respect to concurrent writers, so a
// line is either written whole to the old sink or whole to the new one.
//
// The request log of the HTTP layer is a separate channel (LogRequestLine):
// it is never muted.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantrel::log {

// Writes one line (a trailing line feed is added unless the text ends in one).
void Write(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
}

// The request log: same prefix, never muted, written in batches by a
// background thread.
void WriteRequestLine(std::string_view text);

// Writes out the buffered request lines now.
void Flush();

// true: discard every later line of the standard log; false: write to the
// initial destination again.
void SetMuted(bool muted);
bool Muted();

// Tests redirect both channels to a file descriptor of their own; -1 restores
// standard error.
void SetOutputFdForTesting(int fd);

// "YYYY/MM/DD HH:MM:SS" of the current local time.
std::string TimestampPrefix();

}  // namespace vantrel::log
