// Running the network script through the guest agent of a real, running
// guest: a guest without an agent fails with the text that tells the
// operator to check qemu-guest-agent.

#include <gtest/gtest.h>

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
    libvirt::InitLibvirt({"qemu:///system", ""});
    test::TempDir dir;
    const std::string name = "vantrel-qga-test-" + std::to_string(::getpid());
    const std::string xml = dir.write("guest.xml", "<domain type='qemu'><name>" + name +
                                                       "</name><memory unit='MiB'>64</memory><os><type arch='x86_64' "
                                                       "machine='pc'>hvm</type></os><devices/></domain>");
    auto created = RunProcess({"virsh", "-c", "qemu:///system", "create", xml}, 120s);
    ASSERT_TRUE(created && created->ok()) << (created ? created->combined : created.error().text());
    struct Destroy {
        std::string name;
        ~Destroy() { RunProcess({"virsh", "-c", "qemu:///system", "destroy", name}, 60s); }
    } destroy{name};

    auto ref = libvirt::GetDomPtr(name);
    ASSERT_TRUE(ref) << ref.error().text();
    auto st = seed::HotApplyScriptViaQGA(ref->dom.get(), "ZWNobyBoaQo=");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("QGA 执行命令失败(请检查虚拟机内是否运行了 qemu-guest-agent): "))
        << st.error().text();
    EXPECT_GT(st.error().text().size(), std::string("QGA 执行命令失败(请检查虚拟机内是否运行了 qemu-guest-agent): ").size());
    ref = {};
    libvirt::CloseLibvirtConn();
}

}  // namespace
}  // namespace vantrel
