/*
 * Starts a program with fork and exec, then waits for it or kills it through its pid and, where
 * the kernel gives one, a pid descriptor. Spawn returns only once the exec has succeeded or its
 * errno has come back through a pipe. Wait reaps the child and stores how it ended in exit_, which
 * later Wait calls and the destructor rely on. Moving hands over the child, so one object at a
 * time is responsible for reaping it.
 */
#include "core/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace vantrel {

std::string ChildProcess::Exit::text() const {
    if (signal != 0) return fmt::format("signal: {}", signal);
    return fmt::format("exit status {}", code);
}

ChildProcess::~ChildProcess() {
    // A default-constructed, moved-from or already reaped object has nothing to end. The kill
    // comes first because the unlimited wait would otherwise last as long as the program.
    if (pid_ > 0 && !exit_) {
        [[maybe_unused]] auto st = Kill();
        Wait(std::chrono::milliseconds(-1));
    }
}

// The source is left with pid -1, so its destructor neither kills nor waits for the child that
// moved here.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), exit_(std::exchange(o.exit_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // Takes over the child held so far and kills and reaps it at the end of this block.
        // Without the self check above, assigning an object to itself would end its own child.
        ChildProcess old(std::move(*this));
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        exit_ = std::exchange(o.exit_, std::nullopt);
    }
    return *this;
}

Result<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
    if (argv.empty() || argv[0].empty()) return Fail("没有要启动的程序", ErrorKind::Invalid);
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) return Fail("参数含有 NUL 字节", ErrorKind::Invalid);
    // Built before the fork, since allocating memory is not async-signal-safe. The pointers borrow
    // the strings of argv, and execvp needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return FailErrno(errno, "open /dev/null");
    UniqueFd out;
    if (!outputFile.empty()) {
        out.reset(::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) return FailErrno(errno, "open {}", outputFile);
    }
    const int outFd = out ? out.get() : devnull.get();
    int pipeFds[2];
    // Close-on-exec makes a successful exec close the child's write end, which the parent reads as
    // end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
    UniqueFd errR(pipeFds[0]), errW(pipeFds[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return FailErrno(errno, "fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask and ignored signals survive an exec, so both are reset for the new
        // program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        ::dup2(devnull.get(), STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(outFd, STDERR_FILENO);
        // Nothing of the agent's (sockets, files) survives the exec; the
        // error pipe closes with it.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execvp(args[0], args.data());
        const int err = errno;
        [[maybe_unused]] auto n = ::write(errW.get(), &err, sizeof err);
        ::_exit(127);
    }
    // While the parent held its own write end, the read below would never see end of file.
    errW.reset();
    ChildProcess child;
    child.pid_ = pid;
    // On failure the descriptor stays empty, and Wait and Kill fall back to the plain pid.
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    int err = 0;
    ssize_t got;
    do {
        got = ::read(errR.get(), &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    // A full errno means the exec failed: the child is exiting with 127 and is reaped here. After
    // a successful exec the read gives 0 bytes.
    if (got == static_cast<ssize_t>(sizeof err)) {
        child.Wait(std::chrono::milliseconds(-1));
        return FailErrno(err, "exec {}", argv[0]);
    }
    return child;
}

std::optional<ChildProcess::Exit> ChildProcess::Wait(std::chrono::milliseconds wait) {
    // A reaped pid may be reused, so waitpid is not called again once the exit is known.
    if (exit_) return exit_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    auto reaped = [&](int flags) {
        while (true) {
            const pid_t r = ::waitpid(pid_, &status, flags);
            if (r == pid_) return true;
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
    };
    bool done = false;
    if (wait.count() < 0) {
        done = reaped(0);
    } else if (pidfd_) {
        // A pid descriptor becomes readable when its process ends. The reap after it does not
        // block, so a timeout simply finds nothing to collect.
        pollfd p{pidfd_.get(), POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(wait.count()));
        } while (r < 0 && errno == EINTR);
        done = reaped(WNOHANG);
    } else {
        // Without a descriptor the child is checked every 20 ms, and at least once even for a wait
        // of 0.
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!(done = reaped(WNOHANG)) && std::chrono::steady_clock::now() < end)
            ::usleep(20000);
    }
    if (!done) return std::nullopt;
    Exit e;
    // Just one of the two applies: a normal exit leaves signal at 0, a death by signal leaves code
    // at -1.
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    exit_ = e;
    return exit_;
}

Status ChildProcess::Kill() {
    if (pid_ <= 0) return {};
    if (pidfd_) {
        // Reaped already: its pid (and group) may belong to someone else now.
        if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) != 0) {
            if (errno == ESRCH) return {};
            return FailErrno(errno, "kill {}", pid_);
        }
        ::kill(-pid_, SIGKILL);  // the program's own children
        // The child may end between the probe and this call, so ESRCH counts as success.
        if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
            return FailErrno(errno, "kill {}", pid_);
        return {};
    }
    ::kill(-pid_, SIGKILL);
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return FailErrno(errno, "kill {}", pid_);
    return {};
}

}  // namespace vantrel
