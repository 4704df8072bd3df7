// The API document (docs/openapi.yaml) against the running agent: every
// operation's documented example, its required fields, the guard's
// refusals, the task records the examples start, and the methods the
// document leaves out, each validated against the document's own schemas by
// scripts/openapi/agent_check.py (Debian's python3 with its JSON Schema
// module). The examples aim at guests, bridges, disks and images that do not
// exist, so the bed keeps its state; the upgrade example is refused.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "../support/agent_process.h"
#include "../support/shell.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Testbed;
namespace fs = std::filesystem;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(ApiDocument, AgentAnswersEveryRouteAsDocumented) {
    // The hypervisor and the switch: the read routes answer with real data,
    // and the switch and guest routes act on the bed's own daemons.
    Testbed bed("libvirt,ovs");
    ASSERT_TRUE(bed.ok());
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    const std::string src = VANTREL_SOURCE_DIR;
    const std::string out = bed.dir() + "/agent_check.out";
    const std::string cmd = "/usr/bin/python3 " + quoted(src + "/scripts/openapi/agent_check.py") + " " +
                            quoted(src + "/docs/openapi.yaml") + " " +
                            quoted("http://127.0.0.1:" + std::to_string(bed.port()) + "/api/v1") + " " +
                            quoted(bed.env("API_KEY")) + " 127.0.0.2 >" + quoted(out) + " 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string report = test::TempDir::read(out);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    std::cout << report;

    // Nothing the examples sent ended or restarted the agent.
    EXPECT_FALSE(agent.Exited(0ms)) << agent.Log();
    EXPECT_FALSE(fs::exists(bed.env("UPGRADE_RESTART_LOG")));
}

}  // namespace
}  // namespace vantrel
