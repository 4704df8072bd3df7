// The agent's HTTP client against a loopback server that misbehaves on
// demand: kept-alive connections and their bound, stale connections, time
// limits, secrets in errors, and streamed bodies into a file or a callback.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/loopback_server.h"
#include "../support/temp_dir.h"
#include "utils/http/client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// Each test scripts the server's replies in a lambda, sends requests through the client and then
// checks both ends: what the client returned and what the server recorded. The connection number
// and the position on that connection show whether a request reused a connection, was retried or
// went out on a fresh one. This helper builds the plain reply, and the lambdas add delays, pauses,
// drops or cuts to it. Request counts are compared exactly, so adding a request to a test shifts
// the numbers expected after it.
LoopbackServer::Response Answer(int status, std::string body) {
    LoopbackServer::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A port nothing listens on.
int ClosedPort() {
    // The system has just handed out this port, and the server on it is destroyed when the
    // function returns, after the port was read.
    LoopbackServer gone([](const auto&) { return Answer(200, ""); });
    return gone.port();
}

TEST(HttpClient, KeepsConnectionsAliveAndSendsHeadersAndBodies) {
    // Echoing the request target shows how the client joins paths: the base /base and the path
    // /a?x=1 arrive as /base/a?x=1.
    LoopbackServer server([](const LoopbackServer::Request& r) { return Answer(200, r.method + " " + r.target); });
    http::ClientOptions o;
    o.headers = {{"Authorization", "Token secret-1"}};
    http::Client client(server.url() + "/base", o);

    auto get = client.Send(http::Request::Get("/a?x=1"));
    ASSERT_TRUE(get) << get.error().text();
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "GET /base/a?x=1");

    // A large body goes out at once: no "100-continue" round trip.
    const std::string big(2 * 1024 * 1024, 'b');
    auto post = client.Send(http::Request::Post("/raw", big, "application/octet-stream"));
    ASSERT_TRUE(post) << post.error().text();
    // This JSON type keeps its keys sorted, so b before a here arrives as a before b in the body
    // checked below.
    http::Request patch = http::Request::Json("PATCH", "/json", nlohmann::json{{"b", 1}, {"a", "x"}});
    patch.headers = {{"X-Extra", "1"}, {"X-Empty", ""}};
    ASSERT_TRUE(client.Send(patch));
    http::Request del;
    del.method = "DELETE";
    del.path = "/gone";
    ASSERT_TRUE(client.Send(del));

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) {
        // The server numbers connections from 1, so all four requests, the 2 MiB body included,
        // shared the first one.
        EXPECT_EQ(r.connection, 1) << r.method << " went out on a new connection";
        EXPECT_EQ(r.header("authorization"), "Token secret-1") << r.method;
        EXPECT_EQ(r.header("expect"), "") << r.method;
    }
    EXPECT_EQ(seen[1].body, big);
    EXPECT_EQ(seen[1].header("content-type"), "application/octet-stream");
    EXPECT_EQ(seen[2].method, "PATCH");
    EXPECT_EQ(seen[2].body, R"({"a":"x","b":1})");
    EXPECT_EQ(seen[2].header("content-type"), "application/json");
    EXPECT_EQ(seen[2].header("x-extra"), "1");
    // The count is checked rather than the value, since an empty value would not tell a header
    // sent empty from one that was left out.
    EXPECT_EQ(seen[2].headers.count("x-empty"), 1u);
    EXPECT_EQ(seen[3].method, "DELETE");
    EXPECT_EQ(seen[3].body, "");

    // A line break in a header would add a header of its own: refused, nothing sent.
    http::Request injected = http::Request::Get("/");
    injected.headers = {{"X-Key", "k\r\nX-Admin: yes"}};
    auto refused = client.Send(injected);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
    // The error must not repeat the header's value, which may be a secret.
    EXPECT_EQ(refused.error().text().find("X-Admin"), std::string::npos);
    EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(HttpClient, ConcurrentCallersGetConnectionsOfTheirOwnAndFewAreKept) {
    LoopbackServer server([](const LoopbackServer::Request& r) {
        auto a = Answer(200, r.body);
        a.delay = 100ms;  // keeps the callers' exchanges overlapping
        return a;
    });
    http::ClientOptions o;
    o.idleConnections = 2;
    http::Client client(server.url(), o);
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    // Six callers with three requests each make the 18 successes expected below.
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&, i] {
            for (int k = 0; k < 3; ++k) {
                // The body is different for each request, such as 42 for caller 4 in round 2, so a
                // reply handed to the wrong caller does not count as a success.
                const std::string body = std::to_string(i * 10 + k);
                auto r = client.Send(http::Request::Post("/", body, "text/plain"));
                if (r && r->body == body) ++ok;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 18);
    // How many connections are opened depends on timing, so only more than one is required. How
    // many stay idle afterwards is fixed by the option.
    EXPECT_GT(server.Connections(), 1);
    EXPECT_EQ(client.IdleConnections(), 2u);
    client.CloseIdle();
    EXPECT_EQ(client.IdleConnections(), 0u);
    // Closing the idle connections does not end the client: the next request opens a new one.
    ASSERT_TRUE(client.Send(http::Request::Get("/")));
}

// The server drops every request that is not the first of its connection,
// the way a server that closed an idle kept-alive connection looks to the
// client that sends on it.
TEST(HttpClient, StaleConnectionIsRetriedOnceOnAFreshOne) {
    LoopbackServer server([](const LoopbackServer::Request& r) {
        LoopbackServer::Response a = Answer(200, "ok");
        a.drop = r.onConnection > 1;
        return a;
    });
    http::Client client(server.url());
    ASSERT_TRUE(client.Send(http::Request::Get("/1")));
    auto again = client.Send(http::Request::Get("/2"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->body, "ok");
    auto seen = server.Requests();
    // The three are /1, then /2 on the old connection, where it is dropped, and /2 again on a new
    // one.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].path, "/2");
    EXPECT_EQ(seen[1].connection, 1);
    EXPECT_EQ(seen[2].path, "/2");
    EXPECT_EQ(seen[2].onConnection, 1) << "the retry goes out on a fresh connection";

    // A request that must not go out twice never takes a kept-alive
    // connection, so it is never the one that finds it stale.
    server.Clear();
    http::Request once = http::Request::Post("/once", "x", "text/plain");
    // The client now holds the idle connection from the retry. Sent there, this request would be
    // the second on it and be dropped, so success shows that a new one was opened.
    once.repeatable = false;
    ASSERT_TRUE(client.Send(once));
    seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].onConnection, 1);

    // Once only: a server that drops the fresh connection's request too.
    LoopbackServer firstOnly([](const LoopbackServer::Request& r) {
        LoopbackServer::Response a = Answer(200, "ok");
        a.drop = r.connection > 1 || r.onConnection > 1;
        return a;
    });
    http::Client second(firstOnly.url());
    ASSERT_TRUE(second.Send(http::Request::Get("/1")));
    auto failed = second.Send(http::Request::Get("/2"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Unavailable);
    // Again three: /1, the dropped /2 and its single retry, which is dropped as well. A fourth
    // would mean that the client keeps trying.
    EXPECT_EQ(firstOnly.Requests().size(), 3u);

    // A fresh connection that fails is not retried.
    LoopbackServer dropper([](const auto&) {
        LoopbackServer::Response a;
        a.drop = true;
        return a;
    });
    http::Client third(dropper.url());
    EXPECT_FALSE(third.Send(http::Request::Get("/")));
    EXPECT_EQ(dropper.Requests().size(), 1u);
}

TEST(HttpClient, TimeLimitsAndTransportErrorsKeepSecretsOut) {
    // The server's lambda holds a reference to this and reads it while the test changes it, so it
    // is atomic and declared before the server.
    std::atomic<int> delayMs{0};
    LoopbackServer server([&](const LoopbackServer::Request& r) {
        LoopbackServer::Response a = Answer(200, std::string(1000, 'x'));
        a.delay = std::chrono::milliseconds(delayMs.load());
        if (r.path == "/stall") {  // half the body, then silence
            a.piece = 500;
            a.pause = std::chrono::milliseconds(delayMs.load());
        }
        return a;
    });
    const std::string secret = "Token do-not-show";
    http::ClientOptions o;
    o.headers = {{"Authorization", secret}};
    http::Client client(server.url(), o);

    struct Case {
        std::string name;
        std::string path;
        int serverDelayMs;
        http::Timeouts timeouts;
        std::optional<std::chrono::milliseconds> deadlineIn;  // from the start of the call
        ErrorKind kind;
    };
    // Each row is ended by one limit: the server waits 3 seconds, far beyond the 300 ms or 1 s
    // that should fire. An exchange limit of 0 sets no bound, which leaves the deadline or the
    // stall limit to act alone.
    const std::vector<Case> cases = {
        {"whole exchange", "/", 3000, {.connect = 1s, .exchange = 300ms, .stall = 0ms}, {}, ErrorKind::Timeout},
        {"deadline", "/", 3000, {.connect = 1s, .exchange = 0ms, .stall = 0ms}, 300ms, ErrorKind::Timeout},
        {"deadline passed", "/", 0, {}, -1ms, ErrorKind::Timeout},
        {"stall", "/stall", 3000, {.connect = 1s, .exchange = 0ms, .stall = 1s}, {}, ErrorKind::Timeout},
    };
    for (const auto& c : cases) {
        delayMs = c.serverDelayMs;
        http::Request r = http::Request::Get(c.path);
        r.timeouts = c.timeouts;
        // The deadline is a point in time, so it is worked out right before the call. With -1 ms
        // it has already passed when Send begins.
        if (c.deadlineIn) r.deadline = http::Clock::now() + *c.deadlineIn;
        auto got = client.Send(r);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().text();
        EXPECT_EQ(got.error().text().find("do-not-show"), std::string::npos) << c.name;
    }
    EXPECT_EQ(server.Requests().size(), cases.size() - 1) << "a passed deadline sends nothing";

    // A connection that timed out is closed, not reused.
    delayMs = 0;
    const int before = server.Connections();
    ASSERT_TRUE(client.Send(http::Request::Get("/")));
    // A late reply could still arrive on the timed-out connection and be taken for the answer to
    // the next request, so exactly one new connection is expected.
    EXPECT_EQ(server.Connections(), before + 1);

    http::Client refused("http://127.0.0.1:" + std::to_string(ClosedPort()), o);
    auto down = refused.Send(http::Request::Get("/"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind(), ErrorKind::Unavailable);
    EXPECT_EQ(down.error().text().find("do-not-show"), std::string::npos) << down.error().text();

    // A bad address does not fail in the constructor. The client reports it through Valid and
    // again as an Invalid error from each Send.
    for (const char* bad : {"ftp://127.0.0.1/", "127.0.0.1:80", "http://", "not a url"}) {
        http::Client invalid(bad);
        EXPECT_FALSE(invalid.Valid()) << bad;
        auto r = invalid.Send(http::Request::Get("/"));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << bad;
    }
    // Only the form of the address is checked, as the .invalid domain does not resolve.
    EXPECT_TRUE(http::IsHttpUrl("https://example.invalid:8443/p/a.tar.gz?x=1"));
}

TEST(HttpClient, CollectedBodiesAreBounded) {
    LoopbackServer server([](const LoopbackServer::Request& r) {
        return Answer(r.path == "/error" ? 500 : 200, std::string(5000, 'e'));
    });
    http::ClientOptions o;
    o.maxReplyBytes = 1000;
    http::Client client(server.url(), o);
    auto big = client.Send(http::Request::Get("/"));
    // A successful reply over the bound is an error and not a shortened body, because the caller
    // could not tell that the end was missing.
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(big.error().text(), http::BodyTooLong(1000));
    // An error reply keeps its status; its text is cut at the bound.
    auto error = client.Send(http::Request::Get("/error"));
    ASSERT_TRUE(error) << error.error().text();
    EXPECT_EQ(error->status, 500);
    EXPECT_EQ(error->body, std::string(1000, 'e'));
}

// Streamed bodies: a throttled download, a missing file, a body cut short,
// bodies over the bound (with and without an announced length), a stall, a
// cancel and a refusing sink.
TEST(HttpClient, StreamsBodiesIntoAFileWithProgressAndBounds) {
    std::string content(256 * 1024, '\0');
    // The letters repeat every 26 bytes, and a 32 KiB piece is 8 bytes more than a multiple of
    // that. A piece lost or written twice therefore shifts the text and fails the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    LoopbackServer server([&](const LoopbackServer::Request& r) {
        LoopbackServer::Response a = Answer(200, content);
        a.piece = 32 * 1024;
        a.pause = 20ms;  // a slow server, well within the stall bound
        // The whole reply is replaced, so the 404 comes without the pieces and pauses set above.
        if (r.path == "/missing") a = Answer(404, "no such file");
        if (r.path == "/short") a.cutAfter = 100 * 1024;
        if (r.path == "/chunked") a.chunked = true;
        if (r.path == "/stall") a.pause = 3s;
        return a;
    });
    http::Client client(server.url());
    test::TempDir dir;

    struct Case {
        std::string name;
        std::string path;
        uint64_t maxBytes;
        bool cancel;
        bool ok;             // the call succeeds
        int status;          // when it does
        ErrorKind kind;      // when it does not
        bool wholeBody;      // the file holds the whole content afterwards
        uint64_t maxStored;  // otherwise: at most this much was written
    };
    // A bound of 0 means none. With an announced length the client can refuse before it writes
    // anything, so 0 bytes are stored. A chunked body has no length up front, so up to the bound
    // of 40 KiB may be in the file before the refusal.
    const std::vector<Case> cases = {
        {"throttled", "/file", 0, false, true, 200, {}, true, 0},
        {"chunked", "/chunked", 0, false, true, 200, {}, true, 0},
        {"not found", "/missing", 0, false, true, 404, {}, false, 0},
        {"cut short", "/short", 0, false, false, 0, ErrorKind::Unavailable, false, 100 * 1024},
        {"over the bound, announced", "/file", 1000, false, false, 0, ErrorKind::Invalid, false, 0},
        {"over the bound, chunked", "/chunked", 40 * 1024, false, false, 0, ErrorKind::Invalid, false, 40 * 1024},
        {"stall", "/stall", 0, false, false, 0, ErrorKind::Timeout, false, 32 * 1024},
        {"cancelled", "/file", 0, true, false, 0, ErrorKind::Generic, false, content.size() - 1},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("download");
        // The rows share one path, and O_TRUNC empties it, so what an earlier row stored cannot
        // pass for this row's result.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<std::pair<uint64_t, uint64_t>> progress;
        http::BodyReader reader;
        reader.sink = http::FdSink(fd);
        reader.maxBytes = c.maxBytes;
        reader.progress = [&](uint64_t received, uint64_t total) {
            progress.emplace_back(received, total);
            // Returning false cancels the transfer. It waits for the first received bytes, so the
            // cancel comes in the middle of the body.
            return !(c.cancel && received > 0);
        };
        http::Request r = http::Request::Get(c.path);
        // With no limit on the whole exchange, a slow body may take as long as it needs. Pauses of
        // 20 ms stay under the stall limit of 1 s, and the 3 s of /stall do not.
        r.timeouts = http::Timeouts{.connect = 1s, .exchange = 0ms, .stall = 1s};
        auto got = client.Send(r, &reader);
        ::close(fd);
        const std::string stored = test::TempDir::read(path);

        ASSERT_EQ(static_cast<bool>(got), c.ok) << c.name << ": " << (got ? "" : got.error().text());
        if (got) {
            EXPECT_EQ(got->status, c.status) << c.name;
        } else {
            EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().text();
        }
        if (c.wholeBody) {
            EXPECT_TRUE(stored == content) << c.name << ": " << stored.size() << " bytes stored";
            // A body that went to the sink is not collected as well, so the text is empty and
            // bodyBytes carries its length.
            EXPECT_EQ(got->body, "") << c.name;
            EXPECT_EQ(got->bodyBytes, content.size()) << c.name;
            ASSERT_FALSE(progress.empty()) << c.name;
            EXPECT_EQ(progress.back().first, content.size()) << c.name;
            for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first) << c.name;
            // A chunked reply announces no length, so the total is checked only for the plain
            // download.
            if (c.path == "/file") {
                EXPECT_EQ(progress.back().second, content.size()) << c.name;
            }
        } else {
            EXPECT_LE(stored.size(), c.maxStored) << c.name;
            // Whatever was stored before a failure must be an unbroken beginning of the content.
            // For the 404 nothing may be stored, since its text goes into the reply and not to the
            // sink.
            EXPECT_EQ(stored, content.substr(0, stored.size())) << c.name;
        }
        if (c.status == 404) {
            EXPECT_EQ(got->body, "no such file");
            for (const auto& [received, total] : progress) EXPECT_EQ(received, 0u) << "an error reply is no progress";
        }
    }

    // A sink's own error ends the transfer and is what the call returns.
    http::BodyReader refusing;
    // Conflict is a kind that no other row here produces, so finding it in the result shows that
    // the sink's error came back unchanged and not as a transport error.
    refusing.sink = [](std::string_view) -> Status { return Fail("disk full", ErrorKind::Conflict); };
    auto refused = client.Send(http::Request::Get("/file"), &refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "disk full");
    EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
}

}  // namespace
}  // namespace vantrel
