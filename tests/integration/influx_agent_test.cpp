// The agent and its time-series server: buckets prepared at start-up (once),
// the retention route, and the fatal start-up line.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"

namespace vantrel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

// Runs the agent as a separate process against the test bed's time-series server and judges it
// from outside, by HTTP replies, exit code, log text and the state that server reports. Each test
// builds its own Testbed, whose env values supply the config path, server URL, token and API key.
// Standin and Retention read the server's side directly, while PutRetention changes it through the
// agent's own route. The agent has to be serving before requests go to it, and in the fatal cases
// it has to have exited before its exit code and port are examined.
int PortOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

Json Standin(const Testbed& bed, const std::string& path) {
    auto r = Http("GET", PortOf(bed.env("INFLUX_URL")), path, {{"Authorization", "Token " + bed.env("INFLUX_TOKEN")}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
}

Json Retention(const Testbed& bed, const std::string& bucket) {
    return Standin(bed, "/standin/points?bucket=" + bucket)["bucket"]["retentionRules"];
}

test::HttpResult PutRetention(const Testbed& bed, const std::string& body) {
    return Http("PUT", bed.port(), "/api/v1/vm/Retention",
                {{"X-API-Key", bed.env("API_KEY")}, {"Content-Type", "application/json"}}, body);
}

TEST(InfluxAgent, BucketsAreMadeAtTheFirstStartAndLeftAloneAtTheNext) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    {
        // The first agent lives in an inner scope so that it is gone before the second one takes
        // the same port and config. Separate log files keep the checks on the second start from
        // matching lines of the first.
        AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/first.log");
        ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
        EXPECT_EQ(Standin(bed, "/standin/stats")["bucket_create"], 2);
        EXPECT_EQ(Retention(bed, "VmStatus")[0]["everySeconds"], 2592000);
        // Seven days differs from the 30 that creation sets (30 x 86400 = 2592000), so a second
        // start that reset the bucket would show.
        auto r = PutRetention(bed, R"({"bucket_name":"VmStatus","days":7})");
        EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})");
        agent.Signal(SIGTERM);
        ASSERT_TRUE(agent.Exited(10s));
        const std::string log = agent.Log();
        EXPECT_NE(log.find("成功创建 InfluxDB Bucket [NodeStatus]，数据保留周期设为 30 天"), std::string::npos) << log;
        EXPECT_NE(log.find("成功将 Bucket [VmStatus] 的数据保留天数设置为: 7 天"), std::string::npos) << log;
        EXPECT_EQ(log.find(bed.env("INFLUX_TOKEN")), std::string::npos) << "the token must never be logged";
    }
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/second.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    // The server outlives both agents and its counters run on: still 2 creations, and the 1 update
    // is the PUT above.
    EXPECT_EQ(Standin(bed, "/standin/stats")["bucket_create"], 2);
    EXPECT_EQ(Standin(bed, "/standin/stats")["bucket_update"], 1);
    EXPECT_EQ(Retention(bed, "VmStatus")[0]["everySeconds"], 7 * 86400);
    EXPECT_NE(agent.Log().find("InfluxDB Bucket [NodeStatus] 已存在，跳过创建"), std::string::npos) << agent.Log();
}

TEST(InfluxAgent, RetentionRouteRefusals) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    struct Case {
        const char* body;
        const char* want;  // start of the error text
    };
    for (const Case& c :
         {Case{R"({"bucket_name":"VmStatus","days":0})", "days"}, Case{R"({"bucket_name":"VmStatus"})", "days"},
          Case{R"({"bucket_name":"VmStatus","days":-1})", "days"}, Case{R"({"days":3})", "bucket_name"},
          Case{R"({"bucket_name":"Nope","days":3})", "在组织 [ZYN] 中找不到 Bucket [Nope]: "}}) {
        // A refusal still travels as HTTP 200; the 400 is in the body's code field, and the reason
        // is the string in data.
        auto r = PutRetention(bed, c.body);
        ASSERT_EQ(r.status, 200) << c.body;
        auto j = Json::parse(r.body, nullptr, false);
        EXPECT_EQ(j["code"], 400) << c.body << ": " << r.body;
        EXPECT_EQ(j["msg"], "error");
        EXPECT_NE(j["data"].get<std::string>().find(c.want), std::string::npos) << c.body << ": " << r.body;
    }
    EXPECT_EQ(Retention(bed, "VmStatus")[0]["everySeconds"], 2592000) << "nothing refused may change the bucket";
    // Sent without the key header that PutRetention adds. Unlike the refusals above, a missing key
    // shows in the HTTP status itself.
    EXPECT_EQ(Http("PUT", bed.port(), "/api/v1/vm/Retention", {}, R"({"bucket_name":"VmStatus","days":3})").status, 401)
        << "the route is guarded";
}

TEST(InfluxAgent, UnreachableOrRefusingServerIsFatalBeforeThePortOpens) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    const std::string config = bed.env("VANTREL_CONFIG");
    const std::string original = test::TempDir::read(config);
    struct Case {
        const char* name;
        std::string from, to;
    };
    const std::vector<Case> cases = {
        {"server away", "url = \"" + bed.env("INFLUX_URL") + "\"", "url = \"http://127.0.0.1:1\""},
        {"wrong token", "token = \"" + bed.env("INFLUX_TOKEN") + "\"", "token = \"wrong\""},
        {"not a URL", "url = \"" + bed.env("INFLUX_URL") + "\"", "url = \"127.0.0.1:8086\""},
    };
    for (const auto& c : cases) {
        std::string text = original;
        // Without this check, a changed config layout would leave the text unedited and the case
        // would start a healthy agent.
        ASSERT_NE(text.find(c.from), std::string::npos) << c.name;
        text.replace(text.find(c.from), c.from.size(), c.to);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the agent reads it.
        std::ofstream(config, std::ios::trunc) << text;
        AgentProcess agent(config, bed.dir() + "/fatal.log");
        ASSERT_TRUE(agent.Exited(30s)) << c.name;
        EXPECT_EQ(agent.ExitCode(), 1) << c.name;
        const std::string log = agent.Log();
        EXPECT_NE(log.find("无法初始化 InfluxDB 配置: "), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find(bed.env("INFLUX_TOKEN")), std::string::npos) << c.name;
        EXPECT_EQ(Http("GET", bed.port(), "/api/v1/GetNodeStatus").status, 0) << c.name << ": port must stay closed";
        // The cases share one log path, so a leftover file could satisfy the next case's search.
        std::filesystem::remove(bed.dir() + "/fatal.log");
    }
}

}  // namespace
}  // namespace vantrel
