#pragma once
// Commands run inside a test's guest through its guest agent, with a virsh
// command line of the test's choice (the first host's, or one run inside
// the second host): guest-ping and guest-exec with its output.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"

namespace vantrel::test {

// Standard output and status of a tool (both streams when it fails).
struct ToolResult {
    bool ok = false;
    std::string out;
};

inline ToolResult Tool(const std::vector<std::string>& argv,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto r = RunProcess(argv, limit);
    if (!r) return {false, r.error().text()};
    return {r->ok(), r->ok() ? r->out() : r->combined()};
}

inline std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Guest-agent commands through `virsh` (a command line ending before its
// subcommand).
class GuestAgent {
public:
    using Json = nlohmann::json;
    GuestAgent(std::vector<std::string> virsh, std::string name) : virsh_(std::move(virsh)), name_(std::move(name)) {}

    bool Ping() {
        return Tool(Cat(virsh_, {"qemu-agent-command", name_, R"({"execute":"guest-ping"})"}),
                    std::chrono::seconds(20))
            .ok;
    }
    bool WaitPing(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            if (Ping()) return true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return false;
    }
    // Runs a shell command in the guest; its standard output.
    std::string Sh(const std::string& script) {
        const Json cmd = {{"execute", "guest-exec"},
                          {"arguments", {{"path", "/bin/sh"}, {"arg", {"-c", script}}, {"capture-output", true}}}};
        auto started = Tool(Cat(virsh_, {"qemu-agent-command", name_, cmd.dump()}));
        EXPECT_TRUE(started.ok) << started.out;
        auto pid = Json::parse(started.out, nullptr, false);
        if (!pid.is_object()) return {};
        for (int i = 0; i < 600; ++i) {
            const Json status = {{"execute", "guest-exec-status"}, {"arguments", {{"pid", pid["return"]["pid"]}}}};
            auto st = Json::parse(Tool(Cat(virsh_, {"qemu-agent-command", name_, status.dump()})).out, nullptr, false);
            if (st.is_object() && st["return"].value("exited", false)) {
                ProcessOptions b64;
                b64.argv = {"base64", "-d"};
                b64.stdinData = st["return"].value("out-data", std::string());
                auto decoded = RunProcess(b64);
                return decoded && decoded->ok() ? decoded->out() : std::string();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "guest command did not end: " << script;
        return {};
    }

private:
    std::vector<std::string> virsh_;
    std::string name_;
};

}  // namespace vantrel::test
