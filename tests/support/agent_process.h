#pragma once
// Runs the real vantrel-server against a test bed directory made by
// scripts/testbed, for black-box tests over HTTP.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "http_client.h"
#include "temp_dir.h"

namespace vantrel::test {

// KEY='value' lines of testbed.env.
inline std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
        env[line.substr(0, eq)] = v;
    }
    return env;
}

class Testbed {
public:
    // `companions`: the test bed's companions to start ("none", a comma
    // list, or "all").
    explicit Testbed(const std::string& companions = "none") {
        dir_ = base_.file("bed");
        const std::string cmd = "TESTBED_COMPANIONS='" + companions + "' " + std::string(VANTREL_SOURCE_DIR) +
                                "/scripts/testbed start '" + dir_ + "' >/dev/null";
        ok_ = std::system(cmd.c_str()) == 0;
        env_ = ReadEnvFile(dir_ + "/testbed.env");
    }
    ~Testbed() {
        const std::string cmd = std::string(VANTREL_SOURCE_DIR) + "/scripts/testbed stop '" + dir_ + "' >/dev/null";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
    bool ok() const { return ok_; }
    std::string env(const std::string& k) const {
        auto it = env_.find(k);
        return it == env_.end() ? std::string() : it->second;
    }
    int port() const { return std::atoi(env("AGENT_PORT").c_str()); }
    const std::string& dir() const { return dir_; }

private:
    TempDir base_;
    std::string dir_;
    bool ok_ = false;
    std::map<std::string, std::string> env_;
};

// The agent's environment: the test's own, or nothing but PATH and
// VANTREL_CONFIG (as `env -i PATH=... VANTREL_CONFIG=...` would start it).
enum class AgentEnv { Inherited, ConfigOnly };

class AgentProcess {
public:
    // `binary`: the executable to run (the one built, unless a test runs a
    // copy from elsewhere).
    AgentProcess(const std::string& config, const std::string& logFile, AgentEnv env = AgentEnv::Inherited,
                 const std::string& binary = VANTREL_SERVER_BIN)
        : log_(logFile) {
        const char* pathEnv = std::getenv("PATH");
        const std::string path = pathEnv ? pathEnv : "/usr/sbin:/usr/bin:/sbin:/bin";
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::dup2(fd, STDOUT_FILENO);
            if (env == AgentEnv::ConfigOnly) {
                ::clearenv();
                ::setenv("PATH", path.c_str(), 1);
            }
            ::setenv("VANTREL_CONFIG", config.c_str(), 1);
            ::execl(binary.c_str(), "vantrel-server", nullptr);
            ::_exit(127);
        }
    }
    ~AgentProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until the health route answers anything or the process exits.
    bool WaitServing(int port, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // The agent's own envelope, and the agent still running: a port
            // another process took first would answer otherwise (or the
            // agent would end on its failed bind).
            const auto r = Http("GET", port, "/api/v1/GetNodeStatus");
            if (r.status != 0 && r.body.rfind("{\"code\":", 0) == 0)
                return !Exited(std::chrono::milliseconds(200));
            if (Exited(std::chrono::milliseconds(0))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void Signal(int sig) { ::kill(pid_, sig); }

    // True once the process has ended (within `wait`); ExitCode is then valid.
    bool Exited(std::chrono::milliseconds wait) {
        if (exited_) return true;
        const auto end = std::chrono::steady_clock::now() + wait;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    int ExitCode() const { return code_; }
    pid_t Pid() const { return pid_; }
    std::string Log() const { return TempDir::read(log_); }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string log_;
};

}  // namespace vantrel::test
