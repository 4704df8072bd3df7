#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/unique_fd.h"

extern char** environ;

namespace vantrel {
namespace {

struct SpawnActions {
    posix_spawn_file_actions_t a;
    bool ok = ::posix_spawn_file_actions_init(&a) == 0;
    SpawnActions() = default;
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&a);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t a;
    bool ok = ::posix_spawnattr_init(&a) == 0;
    SpawnAttributes() = default;
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (ok) ::posix_spawnattr_destroy(&a);
    }
};

bool makePipe(UniqueFd& r, UniqueFd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.reset(p[0]);
    w.reset(p[1]);
    return true;
}

}  // namespace

void ProcessResult::append(bool isErr, std::string_view data, size_t limit) {
    const size_t room = bytes_.size() < limit ? limit - bytes_.size() : 0;
    if (data.size() > room) {
        truncated = true;
        data = data.substr(0, room);
    }
    if (data.empty()) return;
    if (!spans_.empty() && spans_.back().err == isErr) {
        spans_.back().length += data.size();
    } else {
        spans_.push_back({isErr, bytes_.size(), data.size()});
    }
    bytes_.append(data);
}

std::string ProcessResult::stream(bool isErr) const {
    std::string out;
    for (const auto& s : spans_)
        if (s.err == isErr) out.append(bytes_, s.offset, s.length);
    return out;
}

Result<ProcessResult> RunProcess(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.timeout = timeout;
    return RunProcess(o);
}

Result<ProcessResult> RunProcess(const ProcessOptions& options) {
    if (options.argv.empty() || options.argv[0].empty()) return Fail("没有要执行的程序", ErrorKind::Invalid);
    // A C string ends at its first NUL: such a value would reach the program
    // cut short (a different path, a different argument), so it is refused.
    auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    for (const auto& a : options.argv)
        if (hasNul(a)) return Failf("参数中含有 NUL 字符，无法原样传给程序: '{}'", a.substr(0, a.find('\0')));
    for (const auto& [k, v] : options.env)
        if (hasNul(k) || hasNul(v)) return Failf("环境变量中含有 NUL 字符: '{}'", k.substr(0, k.find('\0')));
    if (hasNul(options.workingDir)) return Fail("工作目录中含有 NUL 字符", ErrorKind::Invalid);

    // The argument vector and environment of the child, prepared here.
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::map<std::string, std::string> envMap;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) envMap[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);

    UniqueFd inR, inW, outR, outW, errR, errW;
    if (!makePipe(inR, inW) || !makePipe(outR, outW) || !makePipe(errR, errW))
        return Failf("创建管道失败: {}", std::strerror(errno));

    // posix_spawn rather than fork + exec: glibc starts the child with
    // vfork semantics, so the agent's address space is not copied for every
    // program it runs, and a failing exec or chdir comes back as its error.
    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok || !attributes.ok) return Fail("准备启动子进程失败");
    ::posix_spawn_file_actions_adddup2(&actions.a, inR.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions.a, outW.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions.a, errW.get(), STDERR_FILENO);
    if (!options.workingDir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions.a, options.workingDir.c_str());
    // Its own process group (a time-out kills the whole group), no blocked
    // signals, and the default SIGPIPE action the agent itself ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setflags(&attributes.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes.a, 0);
    ::posix_spawnattr_setsigmask(&attributes.a, &none);
    ::posix_spawnattr_setsigdefault(&attributes.a, &defaults);

    pid_t pid = -1;
    if (int rc = ::posix_spawnp(&pid, argv[0], &actions.a, &attributes.a, argv.data(), envp.data()); rc != 0)
        return Failf("启动 {} 失败: {}", options.argv[0], std::strerror(rc));
    inR.reset();
    outW.reset();
    errW.reset();

    ProcessResult result;
    const size_t limit = options.outputLimit > 0 ? options.outputLimit : kDefaultOutputLimit;
    const std::string input = options.stdinData.value_or("");
    size_t written = 0;
    if (input.empty())
        inW.reset();
    else
        ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);

    // The child's exit is watched through a pidfd, not through the end of
    // its output: a program that closes its pipes (or hands them to a
    // grandchild) and keeps running is still killed at its time-out, and
    // one that exits while a grandchild holds the pipes is not waited for.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> exitedAt;
    int status = 0;
    auto reap = [&](int flags) {
        while (true) {
            const pid_t r = ::waitpid(pid, &status, flags);
            if (r == pid) {
                exitedAt = Clock::now();
                return;
            }
            if (r < 0 && errno == EINTR) continue;
            return;
        }
    };
    char buf[16384];
    while (true) {
        if (!exitedAt && pidfd.get() < 0) reap(WNOHANG);  // no pidfd: look at every turn
        const auto now = Clock::now();
        if (exitedAt) {
            if (outR.get() < 0 && errR.get() < 0) break;
            // Output still held open by a grandchild: what came within a
            // moment of the exit is kept, the rest is not waited for.
            if (now - *exitedAt > std::chrono::seconds(1)) break;
        } else if (now >= deadline) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            reap(0);
            break;
        } else if (options.stop.stop_requested()) {
            result.cancelled = true;
            ::kill(-pid, SIGKILL);
            reap(0);
            break;
        }
        pollfd fds[4];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
        if (outR.get() >= 0) outIdx = n, fds[n++] = {outR.get(), POLLIN, 0};
        if (errR.get() >= 0) errIdx = n, fds[n++] = {errR.get(), POLLIN, 0};
        if (inW.get() >= 0 && !exitedAt) inIdx = n, fds[n++] = {inW.get(), POLLOUT, 0};
        if (pidfd.get() >= 0 && !exitedAt) pidIdx = n, fds[n++] = {pidfd.get(), POLLIN, 0};
        auto until = exitedAt ? *exitedAt + std::chrono::seconds(1) : deadline;
        if (pidfd.get() < 0 && !exitedAt) until = std::min(until, now + std::chrono::milliseconds(50));
        // A stop request is looked for at least ten times a second.
        if (options.stop.stop_possible() && !exitedAt) until = std::min(until, now + std::chrono::milliseconds(100));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        const int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::clamp<int64_t>(left, 0, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        auto drain = [&](int idx, UniqueFd& fd, bool isErr) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (got <= 0) {
                fd.reset();
                return;
            }
            result.append(isErr, std::string_view(buf, static_cast<size_t>(got)), limit);
        };
        drain(outIdx, outR, false);
        drain(errIdx, errR, true);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(inW.get(), input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) inW.reset();
            if (written >= input.size()) inW.reset();
        }
        if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) reap(0);
    }
    inW.reset();
    if (!exitedAt) reap(0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = -1;
        result.signal = WTERMSIG(status);
    }
    if (result.timedOut || result.cancelled) result.exitCode = -1;
    return result;
}

}  // namespace vantrel
