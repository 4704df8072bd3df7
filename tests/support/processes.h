#pragma once
// The processes of this machine, read from /proc, for tests that check
// what a child left running.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel::test {

// A /proc file read with plain reads: a process that ends while it is read
// gives an error there, which a C++ stream would throw.
inline std::string ReadProcFile(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Every pid but this process's own.
inline std::vector<int> OtherPids() {
    std::vector<int> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const int pid = std::atoi(it->path().filename().c_str());
        if (pid > 0 && pid != ::getpid()) pids.push_back(pid);
    }
    return pids;
}

// Processes whose command line (or, with `environToo`, environment) holds
// `text`, this one left out.
inline std::vector<int> ProcessesMentioning(const std::string& text, bool environToo = false) {
    std::vector<int> found;
    for (int pid : OtherPids()) {
        const std::string base = "/proc/" + std::to_string(pid) + "/";
        if (ReadProcFile(base + "cmdline").find(text) != std::string::npos ||
            (environToo && ReadProcFile(base + "environ").find(text) != std::string::npos))
            found.push_back(pid);
    }
    return found;
}

}  // namespace vantrel::test
