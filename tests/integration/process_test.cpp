// The real executable: start-up, fatal start-up lines, hot reload and
// shutdown on signals.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <regex>

#include "../support/agent_process.h"
#include "core/crypto.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

TEST(Process, ServesThenExitsCleanlyOnSigterm) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    auto r = Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", bed.env("API_KEY")}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{"status":"up"}})");
    EXPECT_NE(test::TempDir::read(bed.env("CREDENTIAL_FILE")).find("ip=127.0.0.1"), std::string::npos);

    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Exited(10s));
    EXPECT_EQ(agent.ExitCode(), 0);
    const std::string log = agent.Log();
    for (const char* line : {"✅ SQLite 数据库初始化成功: ", "鉴权配置已成功加载到内存。", "收到关闭信号，正在准备清理资源...",
                             "服务已完美退出。"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 服务已完美退出。)")));
    EXPECT_EQ(log.find(bed.env("API_KEY")), std::string::npos) << "the key digest must never be logged";
    EXPECT_TRUE(std::filesystem::exists(bed.env("DATABASE_FILE")));
}

TEST(Process, SigintAlsoStops) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    agent.Signal(SIGINT);
    ASSERT_TRUE(agent.Exited(10s));
    EXPECT_EQ(agent.ExitCode(), 0);
}

TEST(Process, SecondInstanceOnAHeldPortExitsWithListenError) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    AgentProcess first(bed.env("VANTREL_CONFIG"), bed.dir() + "/first.log");
    ASSERT_TRUE(first.WaitServing(bed.port())) << first.Log();
    AgentProcess second(bed.env("VANTREL_CONFIG"), bed.dir() + "/second.log");
    ASSERT_TRUE(second.Exited(20s));
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_NE(second.Log().find("listen: "), std::string::npos) << second.Log();
    // The first keeps serving.
    EXPECT_EQ(Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", bed.env("API_KEY")}}).status, 200);
}

TEST(Process, FatalStartUpLines) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    const std::string config = bed.env("VANTREL_CONFIG");
    const std::string original = test::TempDir::read(config);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string want;
    };
    const std::string cred = bed.env("CREDENTIAL_FILE");
    std::vector<Case> cases = {
        {"unknown setting",
         [&] {
             std::ofstream(config, std::ios::trunc) << original << "\n[http]\nbogus = 1\n";
         },
         config + ":"},
        {"credential file without a secret",
         [&] {
             std::ofstream(config, std::ios::trunc) << original;
             std::ofstream(cred, std::ios::trunc) << "# secret=x\nsecret\nip=null\n";
         },
         "启动失败: 无法加载鉴权文件 " + cred + ": 配置文件中缺少 secret 字段"},
        {"database directory under a file",
         [&] {
             std::ofstream(cred, std::ios::trunc) << "secret=x\n";
             std::ofstream(bed.dir() + "/blocker") << "x";
             std::string text = original;
             text = std::regex_replace(text, std::regex("database_file = \"[^\"]*\""),
                                       "database_file = \"" + bed.dir() + "/blocker/db/x.db\"");
             std::ofstream(config, std::ios::trunc) << text;
         },
         "创建数据库目录失败: "},
    };
    for (auto& c : cases) {
        c.prepare();
        AgentProcess agent(config, bed.dir() + "/fatal.log");
        ASSERT_TRUE(agent.Exited(20s)) << c.name;
        EXPECT_EQ(agent.ExitCode(), 1) << c.name;
        const std::string log = agent.Log();
        EXPECT_NE(log.find(c.want), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(Http("GET", bed.port(), "/api/v1/GetNodeStatus").status, 0) << c.name << ": port must stay closed";
        std::filesystem::remove(bed.dir() + "/fatal.log");
    }
    // The unknown-key line names the key and its line.
    std::ofstream(config, std::ios::trunc) << "listen = \"127.0.0.1:1\"\n\n[http]\nbogus = 1\n";
    AgentProcess agent(config, bed.dir() + "/key.log");
    ASSERT_TRUE(agent.Exited(20s));
    EXPECT_NE(agent.Log().find(config + ":4: unknown setting \"http.bogus\""), std::string::npos) << agent.Log();
}

TEST(Process, KeyRotationWhileRunning) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    const std::string oldKey = bed.env("API_KEY");
    ASSERT_EQ(Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", oldKey}}).status, 200);

    // An editor-style replacement: write elsewhere, rename over.
    const std::string cred = bed.env("CREDENTIAL_FILE");
    std::ofstream(cred + ".new") << "secret=rotated\nip=127.0.0.1\n";
    std::filesystem::rename(cred + ".new", cred);
    const std::string newKey = crypto::Sha256Hex("rotated");
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        status = Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", newKey}}).status;
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", oldKey}}).status, 403);
    EXPECT_NE(agent.Log().find("热重载成功！"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
