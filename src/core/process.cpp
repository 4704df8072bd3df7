#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace vantrel {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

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

bool makePipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

}  // namespace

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

    Fd inR, inW, outR, outW, errR, errW;
    if (!makePipe(inR, inW) || !makePipe(outR, outW) || !makePipe(errR, errW))
        return Failf("创建管道失败: {}", std::strerror(errno));

    // posix_spawn rather than fork + exec: glibc starts the child with
    // vfork semantics, so the agent's address space is not copied for every
    // program it runs, and a failing exec or chdir comes back as its error.
    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok || !attributes.ok) return Fail("准备启动子进程失败");
    ::posix_spawn_file_actions_adddup2(&actions.a, inR.fd, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions.a, outW.fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions.a, errW.fd, STDERR_FILENO);
    if (!options.workingDir.empty())
        ::posix_spawn_file_actions_addchdir_np(&actions.a, options.workingDir.c_str());
    // Its own process group (a time-out kills the whole group), no blocked
    // signals, and the default SIGPIPE action the agent itself ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setflags(&attributes.a,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    const std::string input = options.stdinData.value_or("");
    size_t written = 0;
    if (input.empty()) inW.reset();
    else ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buf[16384];
    while (outR.fd >= 0 || errR.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outR.fd >= 0) outIdx = n, fds[n++] = {outR.fd, POLLIN, 0};
        if (errR.fd >= 0) errIdx = n, fds[n++] = {errR.fd, POLLIN, 0};
        if (inW.fd >= 0) inIdx = n, fds[n++] = {inW.fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        auto drain = [&](int idx, Fd& fd, std::string& into) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got <= 0) {
                fd.reset();
                return;
            }
            into.append(buf, static_cast<size_t>(got));
            result.combined.append(buf, static_cast<size_t>(got));
        };
        drain(outIdx, outR, result.out);
        drain(errIdx, errR, result.err);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(inW.fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN) inW.reset();
            if (written >= input.size()) inW.reset();
        }
    }
    inW.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = -1;
        result.signal = WTERMSIG(status);
    }
    if (result.timedOut) result.exitCode = -1;
    return result;
}

}  // namespace vantrel
