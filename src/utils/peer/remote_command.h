#pragma once
// Command lines run in a peer host's login shell. Each line is fixed text
// plus values quoted by ShellQuote, never a value placed as it is.

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::peer {

// The exit status of our command lines when a path they must create is
// there already (someone else's: it is never written, nor taken back).
inline constexpr int kExitExists = 17;

// `value` as one word of a POSIX shell: inside single quotes, each embedded
// single quote written as '\'' (close, escaped quote, reopen). The empty
// value is ''.
std::string ShellQuote(std::string_view value);

// Makes `dir` and its missing parents.
std::string MakeDirCommand(std::string_view dir);

// Writes its standard input into `path` (made or truncated) and then gives
// the file the permission bits `mode` (& 07777). While the data is written
// the file is its owner's only: a new file is made under umask 077, an
// existing one is narrowed to 0600 first, so that a file holding secrets
// (a seed's user-data) is never readable by others part-way. With `size`,
// the file gets its mode only when exactly that many bytes arrived; a
// stream cut short (the sender stopped or went away, which ends the input
// like a finished one) fails the command and leaves the file at 0600.
std::string ReceiveFileCommand(std::string_view path, mode_t mode, std::optional<uint64_t> size);

// Makes `path` an empty file of its owner's only, exclusively: when
// anything is there already (a file, a directory, a link, even a dangling
// one) nothing is touched and the command exits kExitExists. Two callers
// that claim one path cannot both succeed.
std::string ClaimFileCommand(std::string_view path);

}  // namespace vantrel::peer
