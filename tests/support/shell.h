#pragma once
// Shell command lines run by a test itself (never by the agent).

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantrel::test {

// Runs `cmd` under `sh -c` with `set -e`, output discarded; the command may
// end in a here-document (the redirection goes on a group). Returns
// std::system's status.
inline int Sh(const std::string& cmd) { return std::system(("set -e; {\n" + cmd + "\n} >/dev/null 2>&1").c_str()); }

// The standard output of `cmd` under `sh -c`.
inline std::string Out(const std::string& cmd) {
    std::string result;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    ::pclose(p);
    return result;
}

}  // namespace vantrel::test
