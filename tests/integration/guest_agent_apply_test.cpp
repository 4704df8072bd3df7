// Running the network script through the guest agent of a real, running
// guest: a tiny guest (Debian kernel, busybox, qemu-guest-agent) runs it,
// and a guest without an agent fails with the text that tells the operator
// to check qemu-guest-agent.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "core/process.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/lookup.h"
#include "utils/seed/guest_agent_apply.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(GuestAgentApply, GuestWithoutAnAgentFails) {
    test::Testbed bed("libvirt");
    ASSERT_TRUE(bed.ok());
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

TEST(GuestAgentApply, ScriptRunsInsideTheGuest) {
    test::Testbed bed("libvirt");
    ASSERT_TRUE(bed.ok());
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

}  // namespace
}  // namespace vantrel
