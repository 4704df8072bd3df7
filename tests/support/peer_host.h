#pragma once
// The test bed's second host ("B", companion peer) as tests use it: tools
// run inside B, B's agent started through the bed's launcher, guest-agent
// commands through either host's virsh, and a network namespace of the
// test's own on one of B's bridges.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "guest_exec.h"
#include "core/process.h"

namespace vantrel::test {

// Splits a command line of the bed's env file (no quoting in there).
inline std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string word; in >> word;) w.push_back(word);
    return w;
}


// `argv` run inside B (its network, UTS and mount namespaces).
inline std::vector<std::string> InB(const Testbed& bed, const std::vector<std::string>& argv) {
    return Cat(Words(bed.env("PEER_NSENTER")), argv);
}

// B's agent, run through the bed's launcher; killed at scope exit.
class PeerAgent {
public:
    PeerAgent(const std::string& launcher, std::string log) : log_(std::move(log)) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execl(launcher.c_str(), launcher.c_str(), VANTREL_SERVER_BIN, nullptr);
            ::_exit(127);
        }
    }
    ~PeerAgent() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PeerAgent(const PeerAgent&) = delete;
    PeerAgent& operator=(const PeerAgent&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Until B's agent answers A with its envelope (and still runs).
    bool WaitServing(const Testbed& bed) {
        const int port = std::atoi(bed.env("PEER_AGENT_PORT").c_str());
        for (int i = 0; i < 300 && Running(); ++i) {
            auto r = Http("GET", port, "/api/v1/GetNodeStatus", {{"X-API-Key", bed.env("PEER_API_KEY")}}, "",
                          bed.env("PEER_A_ADDR"), bed.env("PEER_ADDR"));
            if (r.body.rfind("{\"code\":", 0) == 0) return Running();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string Log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// A network namespace of the test's own inside B, joined to B's bridge
// `bridge` by a veth (with `tag`: an access port of that VLAN), holding
// `address`/24; gone at scope exit.
class NamespaceOnB {
public:
    NamespaceOnB(const Testbed& bed, const std::string& bridge, const std::string& address, const std::string& tag)
        : inB_(InB(bed, {})), vsctl_(Words(bed.env("PEER_OVS_VSCTL"))), bridge_(bridge) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<std::string> argv = Cat(inB_, {"unshare", "--net", "sleep", "infinity"});
            std::vector<char*> args;
            for (auto& s : argv) args.push_back(s.data());
            args.push_back(nullptr);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        // The child passes through A's and B's namespaces on its way into
        // its own one.
        const std::string self = Link("/proc/self/ns/net"), b = Link("/proc/" + bed.env("PEER_HOLDER_PID") + "/ns/net");
        auto own = [&] {
            const std::string ns = Link("/proc/" + std::to_string(pid_) + "/ns/net");
            return !ns.empty() && ns != self && ns != b;
        };
        for (int i = 0; i < 100 && !own(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Both ends are made in B; one goes into the namespace.
        port_ = "pbq" + std::to_string(pid_);
        const std::string inner = "pbn" + std::to_string(pid_);
        std::vector<std::string> add = {"add-port", bridge_, port_};
        if (!tag.empty()) add.push_back("tag=" + tag);
        ok_ = own() &&
              Tool(Cat(inB_, {"ip", "link", "add", port_, "type", "veth", "peer", "name", inner, "netns",
                              std::to_string(pid_)}))
                  .ok &&
              Tool(Cat(inB_, {"ip", "link", "set", port_, "up"})).ok && Tool(Cat(vsctl_, add)).ok &&
              Tool(In({"ip", "addr", "add", address + "/24", "dev", inner})).ok &&
              Tool(In({"ip", "link", "set", inner, "up"})).ok && Tool(In({"ip", "link", "set", "lo", "up"})).ok;
    }
    ~NamespaceOnB() {
        if (pid_ <= 0) return;
        Tool(Cat(vsctl_, {"--if-exists", "del-port", bridge_, port_}));
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    NamespaceOnB(const NamespaceOnB&) = delete;
    NamespaceOnB& operator=(const NamespaceOnB&) = delete;

    bool ok() const { return ok_; }
    std::vector<std::string> In(const std::vector<std::string>& argv) const {
        return Cat({"nsenter", "-t", std::to_string(pid_), "-n"}, argv);
    }

private:
    static std::string Link(const std::string& p) {
        char buf[128] = {};
        return ::readlink(p.c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
    }
    std::vector<std::string> inB_, vsctl_;
    std::string bridge_;
    pid_t pid_ = -1;
    std::string port_;
    bool ok_ = false;
};

}  // namespace vantrel::test
