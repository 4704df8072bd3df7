#pragma once
// A long-running child program the agent owns (a proxy that lives as long
// as the agent): started with an argument vector (never a shell) in its own
// process group, output to a file the caller names (or nowhere), no
// descriptor of the agent inherited, and killed by the kernel when the
// thread that started it ends (start it from the main thread).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace vantrel {

class ChildProcess {
public:
    // How the child ended: exit code, or the signal that ended it.
    struct Exit {
        int code = -1;
        int signal = 0;
        bool ok() const { return code == 0 && signal == 0; }
        std::string text() const;  // "exit status N" / "signal: N"
    };

    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH). `outputFile`: standard output and
    // error appended to it (created 0600), empty: /dev/null. A program that
    // cannot be executed is reported here (the child tells through a pipe).
    static Result<ChildProcess> Spawn(const std::vector<std::string>& argv, const std::string& outputFile = {});

    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && !exit_; }

    // Waits up to `wait` (negative: no limit) for the child to end and
    // reaps it. Wait, Running and the destructor belong to one thread.
    std::optional<Exit> Wait(std::chrono::milliseconds wait);
    // SIGKILL to the child's process group and the child; any thread may
    // call it while the object lives (a child already ended is not hit: the
    // signal goes through its pid descriptor). Failure keeps errno.
    Status Kill();

private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<Exit> exit_;
};

}  // namespace vantrel
