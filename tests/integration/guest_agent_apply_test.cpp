// Running the network script through the guest agent of a real, running
// guest: a tiny guest (Debian kernel, busybox, qemu-guest-agent) runs it,
// and a guest without an agent fails with the text that tells the operator
// to check qemu-guest-agent. Through the real agent's network route, a
// script a guest user planted where the network script used to be written
// is never what root runs. One test bed serves every test.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_guest.h"
#include "../support/agent_process.h"
#include "core/process.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/lookup.h"
#include "utils/seed/guest_agent_apply.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class GuestAgentApply : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bed_ = new test::Testbed("libvirt,guest-image"); }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(bed_->ok()) << "test bed did not start"; }

    static test::Testbed* bed_;
};

test::Testbed* GuestAgentApply::bed_ = nullptr;

TEST_F(GuestAgentApply, GuestWithoutAnAgentFails) {
    libvirt::Hypervisor hypervisor({"qemu:///system", ""});
    test::TempDir dir;
    const std::string name = "vantrel-qga-test-" + std::to_string(::getpid());
    const std::string xml = dir.write("guest.xml", "<domain type='qemu'><name>" + name +
                                                       "</name><memory unit='MiB'>64</memory><os><type arch='x86_64' "
                                                       "machine='pc'>hvm</type></os><devices/></domain>");
    auto created = RunProcess({"virsh", "-c", "qemu:///system", "create", xml}, 120s);
    ASSERT_TRUE(created && created->ok()) << (created ? created->combined() : created.error().text());
    struct Destroy {
        std::string name;
        ~Destroy() { RunProcess({"virsh", "-c", "qemu:///system", "destroy", name}, 60s); }
    } destroy{name};

    auto ref = libvirt::GetDomPtr(hypervisor, name);
    ASSERT_TRUE(ref) << ref.error().text();
    auto st = seed::HotApplyScriptViaQGA(ref->dom.get(), "ZWNobyBoaQo=");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("QGA 执行命令失败(请检查虚拟机内是否运行了 qemu-guest-agent): "))
        << st.error().text();
    EXPECT_GT(st.error().text().size(),
              std::string("QGA 执行命令失败(请检查虚拟机内是否运行了 qemu-guest-agent): ").size());
    ref = {};
    hypervisor.CloseLibvirtConn();
}

// The agent's answer to a command through virsh (independent of the code
// under test), or null.
nlohmann::json agentCommand(const std::string& guest, const nlohmann::json& cmd) {
    auto r = RunProcess({"virsh", "-c", "qemu:///system", "qemu-agent-command", guest, cmd.dump()}, 30s);
    if (!r || !r->ok()) return nullptr;
    return nlohmann::json::parse(r->out(), nullptr, false);
}

std::string base64(const std::string& text) {
    ProcessOptions p;
    p.argv = {"base64", "-w0"};
    p.stdinData = text;
    auto r = RunProcess(p);
    return r && r->ok() ? r->out() : "";
}

TEST_F(GuestAgentApply, ScriptRunsInsideTheGuest) {
    // Built once and reused by later runs.
    const std::string cacheRoot = (std::filesystem::temp_directory_path() / "vantrel-qga-guest").string();
    auto built = RunProcess({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/seed/build_qga_guest.sh", cacheRoot},
                            std::chrono::minutes(5));
    ASSERT_TRUE(built && built->ok()) << (built ? built->combined() : built.error().text());
    // The builder prints the directory of the build it made or reused.
    std::string cache = built->out();
    while (!cache.empty() && (cache.back() == '\n' || cache.back() == '\r')) cache.pop_back();

    libvirt::Hypervisor hypervisor({"qemu:///system", ""});
    test::TempDir dir;
    const std::string name = "vantrel-qga-guest-" + std::to_string(::getpid());
    const std::string xml = dir.write(
        "guest.xml", "<domain type='qemu'><name>" + name +
                         "</name><memory unit='MiB'>256</memory><vcpu>1</vcpu><os><type arch='x86_64' "
                         "machine='pc'>hvm</type><kernel>" +
                         cache + "/vmlinuz</kernel><initrd>" + cache +
                         "/initrd.gz</initrd><cmdline>console=ttyS0 quiet</cmdline></os><devices><channel "
                         "type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel></devices>"
                         "</domain>");
    auto created = RunProcess({"virsh", "-c", "qemu:///system", "create", xml}, 120s);
    ASSERT_TRUE(created && created->ok()) << (created ? created->combined() : created.error().text());
    struct Destroy {
        std::string name;
        ~Destroy() { RunProcess({"virsh", "-c", "qemu:///system", "destroy", name}, 60s); }
    } destroy{name};

    bool up = false;
    for (int i = 0; i < 120 && !up; ++i) {
        up = agentCommand(name, {{"execute", "guest-ping"}}).is_object();
        if (!up) std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(up) << "the guest agent never answered";

    auto ref = libvirt::GetDomPtr(hypervisor, name);
    ASSERT_TRUE(ref) << ref.error().text();
    ASSERT_TRUE(seed::HotApplyScriptViaQGA(ref->dom.get(), base64("echo applied-by-agent > /tmp/qga-proof\n")));

    // The script's end is not awaited: read its effect back through the agent.
    std::string content;
    for (int i = 0; i < 60 && content != "applied-by-agent\n"; ++i) {
        auto exec = agentCommand(
            name, {{"execute", "guest-exec"},
                   {"arguments", {{"path", "/bin/cat"}, {"arg", {"/tmp/qga-proof"}}, {"capture-output", true}}}});
        if (exec.is_object()) {
            const int pid = exec["return"]["pid"];
            for (int j = 0; j < 20; ++j) {
                auto status = agentCommand(name, {{"execute", "guest-exec-status"}, {"arguments", {{"pid", pid}}}});
                if (status.is_object() && status["return"]["exited"] == true) {
                    if (status["return"].contains("out-data")) {
                        ProcessOptions p;
                        p.argv = {"base64", "-d"};
                        p.stdinData = status["return"]["out-data"].get<std::string>();
                        auto r = RunProcess(p);
                        if (r && r->ok()) content = r->out();
                    }
                    break;
                }
                std::this_thread::sleep_for(200ms);
            }
        }
        if (content != "applied-by-agent\n") std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(content, "applied-by-agent\n");
    ref = {};
    hypervisor.CloseLibvirtConn();
}

// A guest user made /tmp/set_network.sh first (and keeps rewriting it, to
// win a race between root's write and root's run): root's network script
// applied through the agent's route still runs as sent, the user's file
// is neither run nor touched, and nothing of the run stays in the guest.
// (Written through that path, root's script would run the user's text, or,
// where the kernel refuses root's write into another user's file in a
// sticky directory, not run at all.)
TEST_F(GuestAgentApply, NetworkScriptOfTheAgentIsNeverAGuestUsersFile) {
    test::AgentGuest guest(*bed_, bed_->env("GUEST_ROOT"));
    guest.Define(true);
    if (HasFatalFailure()) return;
    // The seed the route rewrites, as a new guest gets it.
    const std::string cfg = guest.dir + "/config";
    std::filesystem::create_directories(cfg);
    std::ofstream(cfg + "/meta-data") << "instance-id: " << guest.name << "\nlocal-hostname: " << guest.name << "\n";
    std::ofstream(cfg + "/user-data")
        << "#cloud-config\nbootcmd:\n  - [ /bin/sh, -c, \"echo 'ZWNobyBvbGQK' | base64 -d > /tmp/set_network.sh\" ]\n";
    std::ofstream(cfg + "/network-config") << "version: 1\nconfig: disabled\n";
    ::chmod((cfg + "/user-data").c_str(), 0600);

    // The guest as a real system has it: a sticky, world-writable /tmp, an
    // unprivileged account (uid 1000) and the sysconfig directory.
    guest.Sh(
        "echo 'guest1:x:1000:1000::/tmp:/bin/sh' >> /etc/passwd; echo 'guest1:x:1000:' >> /etc/group; "
        "chmod 1777 /tmp; mkdir -p /etc/sysconfig");
    const std::string planted = "id -u > /tmp/ran-by-root\n";
    guest.Sh(
        "su -s /bin/sh guest1 -c '"
        "printf \"id -u > /tmp/ran-by-root\\n\" > /tmp/set_network.sh; chmod 0777 /tmp/set_network.sh; "
        "(while [ ! -e /tmp/stop-racing ]; do printf \"id -u > /tmp/ran-by-root\\n\" > /tmp/set_network.sh; "
        "done) < /dev/null > /dev/null 2>&1 &'");
    ASSERT_EQ(guest.Sh("stat -c '%u %a' /tmp/set_network.sh"), "1000 777\n");
    const std::string tmpBefore = guest.Sh("ls -a /tmp | grep -v -e stop-racing -e set_network.sh");

    test::AgentProcess agent(bed_->env("VANTREL_CONFIG"), bed_->dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed_->port())) << agent.Log();
    const Json body = {{"vm_name", guest.name},
                       {"net_config", {{"DefGw", "10.9.0.7"}, {"Interfaces", Json::object()}}}};
    auto r = test::Http("POST", bed_->port(), "/api/v1/network/confignet", {{"X-API-Key", bed_->env("API_KEY")}},
                        body.dump());
    // The switch's entries come after the guest (the bed has no switch).
    EXPECT_EQ(r.body.find("持久化配置失败"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("热更新"), std::string::npos) << r.body << agent.Log();

    // Root's script ran (its gateway line), and ended (its directory gone).
    std::string network, tmpAfter;
    for (int i = 0; i < 120; ++i) {
        network = guest.Sh("cat /etc/sysconfig/network 2>/dev/null");
        tmpAfter = guest.Sh("ls -a /tmp | grep -v -e stop-racing -e set_network.sh");
        if (network == "GATEWAY=10.9.0.7\n" && tmpAfter == tmpBefore) break;
        std::this_thread::sleep_for(500ms);
    }
    guest.Sh("touch /tmp/stop-racing; sleep 1");
    EXPECT_EQ(network, "GATEWAY=10.9.0.7\n") << "root's script ran once";
    EXPECT_EQ(tmpAfter, tmpBefore) << "the script's private directory is removed";
    EXPECT_EQ(guest.Sh("cat /tmp/ran-by-root 2>/dev/null || echo absent"), "absent\n")
        << "the user's file never ran as root";
    EXPECT_EQ(guest.Sh("stat -c '%u %a' /tmp/set_network.sh; cat /tmp/set_network.sh"), "1000 777\n" + planted)
        << "the user's file was left as the user made it";
}

}  // namespace
}  // namespace vantrel
