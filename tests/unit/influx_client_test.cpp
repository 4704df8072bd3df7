// The time-series client's HTTP side against a loopback server: what its
// requests carry, which failed writes the batch writer sends again, and that
// the token stays out of errors and the log.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "../support/loopback_server.h"
#include "utils/influx/batch_writer.h"
#include "utils/influx/client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// A distinctive text, so that finding it in the log can only mean the token was written there.
constexpr const char* kToken = "tok-secret-42";

LoopbackServer::Response Answer(int status, std::string body, std::string type = "application/json") {
    LoopbackServer::Response r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
}

TEST(InfluxClient, RequestsCarryTheTokenUnderThePathPrefix) {
    // Routes exist only below /p, so a request that lost the prefix gets the 404 and its call
    // fails.
    LoopbackServer server([](const LoopbackServer::Request& r) {
        if (r.path == "/p/api/v2/orgs") return Answer(200, R"({"orgs":[{"id":"o1","name":"ZYN"}]})");
        if (r.path == "/p/api/v2/buckets")
            return Answer(201, R"({"id":"b1","name":"VmStatus","orgID":"o1","retentionRules":[]})");
        // In this annotated CSV the datatype row makes _value a double, which the std::get further
        // down needs. Its two data rows give 1.5 and 2.5.
        if (r.path == "/p/api/v2/query")
            return Answer(200,
                          "#datatype,string,long,string,double\r\n#group,false,false,true,false\r\n"
                          "#default,_result,,,\r\n,result,table,_field,_value\r\n,,0,cpu,1.5\r\n,,0,cpu,2.5\r\n\r\n",
                          "text/csv");
        // No route takes the delete call, so it ends here. The code and message of this body
        // become the error text "not found: no route".
        return Answer(404, R"({"code":"not found","message":"no route"})");
    });
    // The base ends in a slash, yet the expected targets have a single one before "api".
    auto client = influx::Client::Create(server.url() + "/p/", kToken);
    ASSERT_TRUE(client);

    auto org = (*client)->FindOrganization("ZYN");
    ASSERT_TRUE(org) << org.error().text();
    EXPECT_EQ(org->id, "o1");
    auto bucket = (*client)->CreateBucket("o1", "VmStatus", {});
    ASSERT_TRUE(bucket) << bucket.error().text();
    std::vector<double> values;
    auto st = (*client)->Query("ZYN", "from(bucket: \"VmStatus\")", [&](const influx::FluxRecord& r) -> Status {
        // Throws if the column was parsed as another type. The empty status returned afterwards
        // lets the query go on to the next row.
        values.push_back(std::get<double>(*r.Value("_value")));
        return {};
    });
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(values, (std::vector<double>{1.5, 2.5}));
    auto missing = (*client)->DeleteData("ZYN", "Nope", {}, {}, "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not found: no route");
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

    const auto seen = server.Requests();
    // One request for each call, in call order, which the indexes below rely on. It also shows
    // that the failed delete was not sent again.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) EXPECT_EQ(r.header("authorization"), std::string("Token ") + kToken) << r.path;
    EXPECT_EQ(seen[0].target, "/p/api/v2/orgs?org=ZYN");
    // A second creation would be refused: it never rides on a kept-alive connection.
    EXPECT_EQ(seen[1].onConnection, 1);
    EXPECT_NE(seen[1].connection, seen[0].connection);
    EXPECT_EQ(seen[1].header("content-type"), "application/json");
    EXPECT_EQ(seen[2].header("accept"), "application/csv");
    EXPECT_EQ(seen[3].target, "/p/api/v2/delete?org=ZYN&bucket=Nope");
}

// The batch writer sends a batch again after a lost connection, a time-out,
// throttling or a server error, and drops it at once when the server
// refuses the data.
TEST(InfluxBatchWriter, RetriesPassingFailuresOnly) {
    // Both values lie outside the HTTP status codes, so they can share the list with real
    // statuses.
    constexpr int kDrop = 0, kHang = -1;
    struct Case {
        std::string name;
        std::vector<int> answers;  // per attempt (the last repeats): a status, kDrop or kHang
        // Attempts, not batches: two retries allow three at most.
        uint64_t requests;
        bool written;
    };
    const std::vector<Case> cases = {
        {"server error, then accepted", {503, 204}, 2, true},
        {"throttled, then accepted", {429, 204}, 2, true},
        {"time-out, then accepted", {kHang, 204}, 2, true},
        {"connection lost every time", {kDrop}, 3, false},
        {"data refused", {400}, 1, false},
        {"bucket missing", {404}, 1, false},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        // Declared before the server, whose handler refers to it, and atomic because the handler
        // runs while this thread is in the client.
        std::atomic<size_t> attempt{0};
        LoopbackServer server([&](const LoopbackServer::Request&) {
            // For {503, 204} attempt 0 gets 503 and attempt 1 gets 204. A list of one value gives
            // it every time.
            const int a = c.answers[std::min(attempt++, c.answers.size() - 1)];
            // The special values need some valid status, but the client does not get to use it:
            // the connection is dropped, or the time-out comes first.
            LoopbackServer::Response r = Answer(a > 0 ? a : 204, a >= 400 ? R"({"code":"x","message":"y"})" : "");
            r.drop = a == kDrop;
            if (a == kHang) r.delay = 5s;  // well past the client's 1 s without a byte
            return r;
        });
        auto client = influx::Client::Create(server.url(), kToken, {.connectTimeout = 1s, .ioTimeout = 1s});
        ASSERT_TRUE(client);
        // With a flush interval of one hour the timer plays no part, and the batch goes out when
        // Flush is called. The short retry delay keeps the test quick.
        auto writer = (*client)->Writer("ZYN", "VmStatus",
                                        influx::WriterOptions{.flushInterval = 1h, .retries = 2, .retryDelay = 10ms});
        influx::Point p;
        p.measurement = "vm_performance";
        // A single point, so the written and dropped counts can only be 0 or 1.
        p.Tag("kvm_name", "kvm1").Field("cpu_usage_rate", 1.0);
        ASSERT_TRUE(writer->Write(p));
        writer->Flush();
        // Read straight after Flush, which therefore has to return only once the retries are over.
        const auto stats = writer->GetStats();
        EXPECT_EQ(stats.requests, c.requests) << c.name;
        EXPECT_EQ(stats.written, c.written ? 1u : 0u) << c.name;
        EXPECT_EQ(stats.dropped, c.written ? 0u : 1u) << c.name;
        (*client)->Close();
        const auto seen = server.Requests();
        // Protects the index below; a dropped connection still counts as a request the server has
        // seen.
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen[0].target, "/api/v2/write?org=ZYN&bucket=VmStatus&precision=ns") << c.name;
        EXPECT_EQ(seen[0].header("content-type"), "text/plain; charset=utf-8") << c.name;
    }
    // Shows that failures were logged at all. Without it the search for the token would also pass
    // on an empty log.
    EXPECT_TRUE(log.contains("请求 InfluxDB 失败 (POST http://127.0.0.1:")) << log.text();
    EXPECT_EQ(log.text().find(kToken), std::string::npos) << "the token must never be logged";
}

}  // namespace
}  // namespace vantrel
