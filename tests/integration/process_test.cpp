// The real executable: start-up, fatal start-up lines, hot reload of the
// credential file and shutdown on signals.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "../support/agent_process.h"
#include "core/crypto.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

// The credential file is checked while the agent still runs. The exit code, log and database file
// are checked after it has stopped, so they show what a complete run leaves behind.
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
    // Read once, after the exit, so that the closing line is already in the text.
    const std::string log = agent.Log();
    for (const char* line : {"✅ SQLite 数据库初始化成功: ", "鉴权配置已成功加载到内存。",
                             "收到关闭信号，正在准备清理资源...", "服务已完美退出。"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The loop above proves only that the words are there. This also wants a timestamp right
    // before them, in the form 2026/01/02 03:04:05.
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

// Both processes read the same configuration and so want the same port. Waiting until the first
// serves settles which of them holds it, and separate log files ensure that the "listen: " text
// comes from the second.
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
    // Kept in memory because the cases overwrite the file, and each builds its text from this
    // copy.
    const std::string original = test::TempDir::read(config);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string want;
    };
    const std::string cred = bed.env("CREDENTIAL_FILE");
    // The order matters, since the cases share the configuration and credential files. Each later
    // case first repairs what the one before it broke, so that start-up gets as far as its own
    // error.
    std::vector<Case> cases = {
        {"unknown setting", [&] { std::ofstream(config, std::ios::trunc) << original << "\n[http]\nbogus = 1\n"; },
         config + ":"},
        {"credential file without a secret",
         [&] {
             std::ofstream(config, std::ios::trunc) << original;
             // Two near misses: a commented-out secret and the bare word without "=". Neither may
             // count as the field.
             std::ofstream(cred, std::ios::trunc) << "# secret=x\nsecret\nip=null\n";
         },
         "启动失败: 无法加载鉴权文件 " + cred + ": 配置文件中缺少 secret 字段"},
        {"database directory under a file",
         [&] {
             std::ofstream(cred, std::ios::trunc) << "secret=x\n";
             // A regular file cannot hold a directory, so creating blocker/db fails even for root,
             // which a permission bit would not ensure.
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
        // Status 0 stands for no HTTP answer. A serving agent would give some other status even
        // though no key is sent.
        EXPECT_EQ(Http("GET", bed.port(), "/api/v1/GetNodeStatus").status, 0) << c.name << ": port must stay closed";
        // The next case uses the same log path and must not find this case's lines.
        std::filesystem::remove(bed.dir() + "/fatal.log");
    }
    // The unknown-key line names the key and its line.
    std::ofstream(config, std::ios::trunc) << "listen = \"127.0.0.1:1\"\n\n[http]\nbogus = 1\n";
    AgentProcess agent(config, bed.dir() + "/key.log");
    ASSERT_TRUE(agent.Exited(20s));
    EXPECT_NE(agent.Log().find(config + ":4: unknown setting \"http.bogus\""), std::string::npos) << agent.Log();
}

// Key rotation by each way an operator may put a new credential file in
// place, the directory itself replaced included; after each, only the new
// key passes.
TEST(Process, KeyRotationWhileRunning) {
    namespace fs = std::filesystem;
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    // The credential file in a directory of its own, so that the directory
    // can be replaced.
    const fs::path dir = fs::path(bed.dir()) / "agent";
    const fs::path cred = dir / "Node_info";
    // Works for a missing or an existing directory. The stream is a temporary, so the file is
    // written out and closed before the call returns.
    auto provision = [](const fs::path& d, const std::string& secret) {
        fs::create_directories(d);
        std::ofstream(d / "Node_info") << "secret=" << secret << "\nip=127.0.0.1\n";
    };
    provision(dir, "first");
    const std::string config = bed.env("VANTREL_CONFIG");
    // If the pattern matched nothing, the agent would keep its old credential path and the first
    // key would be refused below.
    const std::string text = std::regex_replace(test::TempDir::read(config), std::regex("credential_file = \"[^\"]*\""),
                                                "credential_file = \"" + cred.string() + "\"");
    std::ofstream(config, std::ios::trunc) << text;

    AgentProcess agent(config, bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    auto status = [&](const std::string& key) {
        return Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", key}}).status;
    };
    // The file holds the secret, while clients send its SHA-256 in hex.
    std::string oldKey = crypto::Sha256Hex("first");
    ASSERT_EQ(status(oldKey), 200);

    struct Case {
        const char* name;
        std::function<void(const std::string& secret)> replace;
    };
    const std::vector<Case> cases = {
        {"written elsewhere and renamed over",
         [&](const std::string& s) {
             // The new file is complete and closed before the rename, and lies in the same
             // directory, so the rename swaps it in as one step.
             std::ofstream(cred.string() + ".new") << "secret=" << s << "\nip=127.0.0.1\n";
             fs::rename(cred.string() + ".new", cred);
         }},
        {"directory removed and made again",
         [&](const std::string& s) {
             // The new directory has the old path but is a different object, so whatever is bound
             // to the removed one learns nothing of the new file.
             fs::remove_all(dir);
             provision(dir, s);
         }},
        {"directory renamed away, a staged one renamed in",
         [&](const std::string& s) {
             provision(bed.dir() + "/staged", s);
             // For a moment between the two renames the path does not exist. The name "old" serves
             // only once, since a directory cannot be renamed onto one that has content.
             fs::rename(dir, bed.dir() + "/old");
             fs::rename(bed.dir() + "/staged", dir);
         }},
    };
    for (const Case& c : cases) {
        // The case name makes each secret differ from the one before. It also puts spaces in the
        // value, which must be hashed whole.
        const std::string secret = std::string("after ") + c.name;
        const std::string newKey = crypto::Sha256Hex(secret);
        c.replace(secret);
        int got = 0;
        // Up to 100 tries 50 ms apart, so about 5 s plus the requests themselves, ending at the
        // first 200.
        for (int i = 0; i < 100 && got != 200; ++i) {
            std::this_thread::sleep_for(50ms);
            got = status(newKey);
        }
        EXPECT_EQ(got, 200) << c.name << "\n" << agent.Log();
        // Needs no polling: once the new key passes, the old one must already be refused.
        EXPECT_EQ(status(oldKey), 403) << c.name;
        // The key just accepted is the one the next replacement must invalidate.
        oldKey = newKey;
    }
    EXPECT_NE(agent.Log().find("热重载成功！"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
