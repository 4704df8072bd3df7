/*
 * Builds the shell lines that create directories, claim paths and receive files on a peer. Nothing
 * is run here; the exit status of each line is its result.
 */
#include "utils/peer/remote_command.h"

#include <fmt/format.h>

namespace vantrel::peer {

std::string ShellQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string MakeDirCommand(std::string_view dir) { return "mkdir -p -- " + ShellQuote(dir); }

std::string ReceiveFileCommand(std::string_view path, mode_t mode, std::optional<uint64_t> size) {
    const std::string p = ShellQuote(path);
    std::string line = fmt::format("umask 077 && {{ [ ! -f {0} ] || chmod 0600 -- {0}; }} && cat > {0}", p);
    // The check sits between `cat` and the final chmod in one && chain, so a wrong count skips the
    // chmod.
    if (size) {
        line += fmt::format(
            " && n=$(wc -c < {0}) && {{ [ \"$n\" -eq {1} ] || {{ echo \"收到 $n 字节, 应为 {1} 字节\" >&2; exit 1; }}; "
            "}}",
            p, *size);
    }
    // A st_mode of 0100644 is masked to 0644.
    line += fmt::format(" && chmod {1:04o} -- {0}", p, static_cast<unsigned>(mode & 07777));
    return line;
}

}  // namespace vantrel::peer

namespace vantrel::peer {

std::string ClaimFileCommand(std::string_view path) {
    // noclobber: the shell opens the file with O_CREAT|O_EXCL, which also
    // fails on a link, dangling or not.
    const std::string p = ShellQuote(path);
    // The subshell keeps noclobber and a failed redirection from ending the outer shell before it
    // picks the status. -L is needed because -e follows links and is false for a dangling one.
    return fmt::format(
        "umask 077; if ! (set -C; : > {0}); then if [ -e {0} ] || [ -L {0} ]; then exit {1}; fi; exit 1; fi", p,
        kExitExists);
}

}  // namespace vantrel::peer
