// The HTTP surface end to end over loopback: routing, guards, envelope,
// 404s, recovery, body limits, the log switch and graceful shutdown.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "../support/http_client.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "core/crypto.h"
#include "core/log_limiter.h"
#include "router/connection_admission.h"
#include "router/http_server.h"
#include "router/router.h"

namespace vantrel::router {
namespace {

using namespace std::chrono_literals;
using test::Http;

// A real server on a loopback port, with its Serve call on a thread of its own. The node starts
// unbound (ip=null) and the first fully guarded request with the right key binds it to its source
// address. Tests that need a certain binding therefore make one call from that address first. Each
// test gets a fresh file, server and port.
class Surface : public ::testing::Test {
protected:
    void SetUp() override {
        // The secret written here and the key member belong together: key is the SHA-256 hex of
        // this value, so changing one means changing the other.
        file = dir.write("Node_info", "secret=k\nip=null\n");
        auth = std::make_unique<auth::AuthManager>(file);
        ASSERT_TRUE(auth->loadConfig());
        general = std::make_unique<service::GeneralService>(
            disks, service::GeneralService::Options{.startCleanupLoop = false});
        Services s;
        s.general = general.get();
        engine = InitRouter(*auth, s);
        // Test-only routes: a key-only route like the peer route, one that
        // throws, one that blocks until released.
        auto api = engine->table().Root().Group("/api/v1");
        auto network = api.Group("/network", Guard::Full);
        // The explicit guard replaces the group's Full for this route; the POST shorthand on the
        // next route keeps the group's guard.
        network.Handle("POST", "/flowrecive", Guard::KeyOnly, [](const handler::Request&) { return handler::Ok(); });
        network.POST("/flow/add", [](const handler::Request&) { return handler::Ok(); });
        // The return type has to be spelled out, as a body that only throws would be deduced to
        // return void.
        api.Handle("GET", "/throw", Guard::Full,
                   [](const handler::Request&) -> handler::Reply { throw std::runtime_error("handler bug"); });
        api.Handle("GET", "/slow", Guard::Full, [this](const handler::Request&) {
            // Set before the wait, so a test that sees the flag knows a request is inside the
            // handler.
            slowEntered = true;
            // The 10 s limit lets the handler end even if a test never releases it. Once release
            // is set, later calls pass straight through.
            released.wait_for(10s);
            return handler::Ok();
        });
        // Holds until its caller goes away (its stop token), then says so.
        api.Handle("GET", "/held", Guard::Full, [this](const handler::Request& req) {
            heldEntered = true;
            // Without a stop the handler ends by itself after 2 s, so a test can tell a stopped
            // request from one that ran its course.
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (!req.stop.stop_requested() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            // Stored before heldDone, so whoever sees heldDone set reads the final value of
            // heldStopped.
            heldStopped = req.stop.stop_requested();
            heldDone = true;
            return handler::Ok();
        });
        Settings settings;
        // A small limit, so that a 2048-byte body is over it and a 600-byte one is not.
        settings.http_body_limit = 1024;
        server = std::make_unique<HttpServer>(*engine, settings);
        // Port 0 lets the kernel choose a free port, and Bind returns the one chosen. Test runs
        // side by side cannot collide on a fixed number.
        auto p = server->Bind("127.0.0.1:0");
        ASSERT_TRUE(p) << p.error().text();
        port = *p;
        serving = std::thread([this] { ASSERT_TRUE(server->Serve()); });
    }
    // The order matters: release the blocked handlers, shut down, then join. Left blocked, they
    // would use up the grace, and joining before Shutdown would wait for a Serve call that nobody
    // has told to end.
    void TearDown() override {
        try {
            // Throws future_error when the test has released already; that is expected and
            // swallowed below.
            release.set_value();
        } catch (...) {}
        server->Shutdown(5s);
        // Needs a joinable thread, so a test that joins it by itself has to put another in its
        // place.
        serving.join();
    }

    test::HttpResult get(const std::string& path, const std::string& src = "127.0.0.1") {
        return Http("GET", port, path, {{"X-API-Key", key}}, "", src);
    }
    test::HttpResult post(const std::string& path, const std::string& body, const std::string& src = "127.0.0.1") {
        return Http("POST", port, path, {{"X-API-Key", key}, {"Content-Type", "application/json"}}, body, src);
    }

    test::TempDir dir;
    std::string file;
    std::string key = crypto::Sha256Hex("k");
    // Each object is declared after those it is built from, so destruction runs the other way:
    // server, engine, general, disks, auth.
    std::unique_ptr<auth::AuthManager> auth;
    const disk::DiskTools disks;
    std::unique_ptr<service::GeneralService> general;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<HttpServer> server;
    std::thread serving;
    int port = 0;
    std::promise<void> release;
    // get_future may be called only once per promise, and many handlers wait, hence the shared
    // future. It has to be declared after release, which initialises it.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> slowEntered{false};
    std::atomic<bool> heldEntered{false}, heldStopped{false}, heldDone{false};
};

TEST_F(Surface, HealthEnvelopeBytes) {
    auto r = get("/api/v1/GetNodeStatus");
    EXPECT_EQ(r.status, 200);
    // Compared byte for byte, so the order of the keys and the absence of spaces are part of what
    // is checked.
    EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{"status":"up"}})");
    EXPECT_NE(r.headers["content-type"].find("application/json"), std::string::npos);
    auto noKey = Http("GET", port, "/api/v1/GetNodeStatus");
    EXPECT_EQ(noKey.status, 401);
    // A guard's refusal has a shape of its own: "error" in place of "msg", no data, and a real
    // HTTP status.
    EXPECT_EQ(noKey.body, R"({"code":401,"error":"未提供 API 密钥"})");
}

TEST_F(Surface, NotFoundForUnknownPathsMethodsAndCase) {
    // Paths match exactly: another case, a trailing slash or a wrong method all end in the same
    // plain 404, and a known path called with another method gives no 405. A valid key goes along,
    // so a missing one cannot be the cause.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/vm/ResizeDisk"},
             {"POST", "/api/v1/vm/resizedisk"},
             {"POST", "/api/v1/GetNodeStatus"},
             {"GET", "/api/v1/getnodestatus"},
             {"GET", "/api/v1/GetNodeStatus/"},
             {"PATCH", "/api/v1/SetLog"},
             {"GET", "/"},
         }) {
        auto r = Http(method, port, path, {{"X-API-Key", key}}, method == "GET" ? "" : "{}");
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(r.body, "404 page not found") << method << " " << path;
    }
}

TEST_F(Surface, GuardsPerGroup) {
    ASSERT_EQ(get("/api/v1/GetNodeStatus", "127.0.0.2").status, 200);  // binds 127.0.0.2
    EXPECT_EQ(get("/api/v1/GetNodeStatus", "127.0.0.3").status, 403);
    // The peer route takes the key from any address; its siblings do not.
    EXPECT_EQ(post("/api/v1/network/flowrecive", "{}", "127.0.0.3").status, 200);
    EXPECT_EQ(post("/api/v1/network/flow/add", "{}", "127.0.0.3").status, 403);
    EXPECT_EQ(post("/api/v1/network/flow/add", "{}", "127.0.0.2").status, 200);
    // Key-only drops the address check, not the key: without one the answer is 401.
    EXPECT_EQ(Http("POST", port, "/api/v1/network/flowrecive", {}, "{}", "127.0.0.3").status, 401);
    // The binding made by the first call was written back to the node file in place of ip=null.
    EXPECT_NE(test::TempDir::read(file).find("ip=127.0.0.2"), std::string::npos);
}

TEST_F(Surface, BindingRaceOverTheWire) {
    // Both callers wait on one shared future, so their requests set off together against a node
    // that is still unbound.
    std::promise<void> go;
    auto start = go.get_future().share();
    auto call = [&](std::string src) {
        start.wait();
        return get("/api/v1/GetNodeStatus", src);
    };
    auto a = std::async(std::launch::async, call, "127.0.0.2");
    auto b = std::async(std::launch::async, call, "127.0.0.3");
    go.set_value();
    auto ra = a.get(), rb = b.get();
    // Exactly one caller may win; two successes would mean two addresses were accepted as the
    // bound one.
    EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1);
    const auto& loser = ra.status == 200 ? rb : ra;
    // The loser's answer depends on timing. If it also tried to bind and came second, it gets 500
    // with the text that another was first; if the binding was already in place, the guard gives a
    // plain 403.
    if (loser.status == 500) {
        EXPECT_NE(loser.body.find("抢先绑定"), std::string::npos);
    } else {
        EXPECT_EQ(loser.status, 403);
    }
}

TEST_F(Surface, TaskStatusRoute) {
    EXPECT_EQ(get("/api/v1/TaskStatus/0000").body, R"({"code":400,"msg":"error","data":"未找到该任务信息: 0000"})");
    // An empty ID still reaches the task route and gets its message, unlike the trailing slash on
    // GetNodeStatus, which is a 404.
    EXPECT_EQ(get("/api/v1/TaskStatus/").body, R"({"code":400,"msg":"error","data":"任务ID不能为空"})");
    model::TaskInfo t("abc", model::kTaskRunning, general->Now());
    // Saved straight into the service the engine was built with, so the route must find it there.
    general->SaveTask("abc", t);
    auto r = get("/api/v1/TaskStatus/abc");
    EXPECT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["data"]["task"]["task_id"], "abc");
    EXPECT_EQ(j["data"]["task"]["status"], "RUNNING");
}

TEST_F(Surface, LogSwitch) {
    test::LogCapture logs;
    // rfind with position 0 is a prefix test: it gives 0 only when the body starts with the text.
    // The rest of the message is left open.
    EXPECT_EQ(post("/api/v1/SetLog", "").body.rfind(R"({"code":400,"msg":"error","data":)", 0), 0u);
    EXPECT_EQ(post("/api/v1/SetLog", R"({"mute":"yes"})").body.rfind(R"({"code":400,)", 0), 0u);
    EXPECT_EQ(post("/api/v1/SetLog", R"({"mute":true})").body,
              R"({"code":200,"msg":"success","data":{"info":"已暂停写入文件"}})");
    // Remembers where the log stands, so the search below sees only what was written while muted.
    const size_t before = logs.text().size();
    get("/api/v1/TaskStatus/x", "127.0.0.9");  // refused: would log a guard line
    const std::string muted = logs.text().substr(before);
    EXPECT_EQ(muted.find("安全组件拦截"), std::string::npos);
    EXPECT_NE(muted.find("[HTTP]"), std::string::npos) << "request lines are never muted";
    // A body without "mute" switches logging on again; the field counts as false when absent.
    EXPECT_EQ(post("/api/v1/SetLog", "{}").body, R"({"code":200,"msg":"success","data":{"info":"正常记录"}})");
    EXPECT_TRUE(logs.contains("[SYSTEM] 日志输出已重新开启，开始记录调试信息"));
    get("/api/v1/TaskStatus/x", "127.0.0.9");
    EXPECT_TRUE(logs.contains("安全组件拦截"));
}

TEST_F(Surface, RecoveryAndHostileBodies) {
    auto r = get("/api/v1/throw");
    EXPECT_EQ(r.status, 500);
    // The exception's text does not reach the caller: the reply is a bare 500.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(get("/api/v1/GetNodeStatus").status, 200) << "still serving after a throwing handler";

    // Over the 1024-byte limit set in SetUp, so it is refused with 413 and gets no envelope.
    EXPECT_EQ(post("/api/v1/SetLog", std::string(2048, ' ')).status, 413);
    // All of these are under the limit and so reach the JSON parser: a byte that is not UTF-8, a
    // cut-off object, 600 nested arrays, a number too large for a double, and two NUL bytes. The
    // last needs its explicit length, since a plain literal would end at the first NUL and give an
    // empty string. Each must come back as HTTP 200 with code 400 in the envelope.
    for (std::string body : {std::string("{\"mute\":\"\xff\"}"), std::string("{\"mute\":"), std::string(600, '['),
                             std::string("{\"mute\":1e400}"), std::string("\0\0", 2)}) {
        auto b = post("/api/v1/SetLog", body);
        EXPECT_EQ(b.status, 200);
        EXPECT_EQ(b.body.rfind(R"({"code":400,"msg":"error","data":")", 0), 0u) << b.body;
    }
}

// A handler's request is stopped when its caller closes the connection
// before the reply, and not while the caller waits.
TEST_F(Surface, ACallerGoingAwayStopsItsRequest) {
    ASSERT_EQ(get("/api/v1/GetNodeStatus").status, 200);  // binds 127.0.0.1
    // Sends by hand and returns the open descriptor, so the test decides when the caller goes
    // away. With pipelineMore a second request follows in the same send, before the first has been
    // answered.
    auto rawRequest = [&](bool pipelineMore) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        std::string req = "GET /api/v1/held HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key + "\r\n\r\n";
        if (pipelineMore) req += "GET /api/v1/GetNodeStatus HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key + "\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole
        // test program.
        EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        return fd;
    };

    // The caller goes away: stopped at once.
    int fd = rawRequest(false);
    while (!heldEntered) std::this_thread::sleep_for(1ms);
    ::close(fd);
    // Waits up to 400 times 5 ms, about 2 s. The handler also finishes by itself around then, so
    // heldStopped is what proves the stop.
    for (int i = 0; i < 400 && !heldDone; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(heldDone);
    EXPECT_TRUE(heldStopped) << "the handler ran on for a caller that was gone";

    // A caller that waits for its replies, its next request already sent:
    // not stopped (the handler runs to its own end, 2 s), both replies come.
    heldEntered = heldStopped = heldDone = false;
    fd = rawRequest(true);
    // Longer than the 2 s the held handler takes, yet bounded: a reply that never comes ends the
    // loop below with a failed recv, not a hang.
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string got;
    char buf[4096];
    ssize_t n;
    // The search comes first, so recv is not called again once the second reply is there. Replies
    // arrive in request order, so finding the status body means the held reply has come too.
    while (got.find("\"status\":\"up\"") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // "HTTP/1.1 200" is 12 characters: the status line of the held request, which was sent first.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_NE(got.find("\"status\":\"up\""), std::string::npos) << got;
    EXPECT_TRUE(heldDone);
    EXPECT_FALSE(heldStopped) << "stopped while its caller was there";
}

// A guard's refusal closes the connection: the refused caller has to come
// back on a new one. A 404 does not.
TEST_F(Surface, AGuardRefusalClosesTheConnection) {
    ASSERT_EQ(get("/api/v1/GetNodeStatus").status, 200);  // binds 127.0.0.1
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool closes;
    };
    const std::string ok = "GET /api/v1/GetNodeStatus HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key + "\r\n\r\n";
    // The wrong key has 64 characters, like a real SHA-256 hex, so its value is what fails and not
    // its length. The last column says whether the good request sent behind this one must stay
    // unanswered.
    const Case cases[] = {
        {"no key", "GET /api/v1/GetNodeStatus HTTP/1.1\r\nHost: x\r\n\r\n", 401, true},
        {"wrong key",
         "GET /api/v1/GetNodeStatus HTTP/1.1\r\nHost: x\r\nX-API-Key: " + std::string(64, 'a') + "\r\n\r\n", 403, true},
        {"unknown path", "GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key + "\r\n\r\n", 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        // The refused request and, right behind it, a good one.
        const std::string both = c.request + ok;
        ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
        timeval bound{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            got.append(buf, static_cast<size_t>(n));
            // Only an open connection needs this way out, as it would otherwise sit in recv until
            // the 5 s timeout. A closing one is read until recv reports its end.
            if (!c.closes && got.find("\"status\":\"up\"") != std::string::npos) break;
        }
        ::close(fd);
        // "HTTP/1.1 " takes 9 characters, so the three digits of the first reply's status start at
        // index 9.
        EXPECT_EQ(got.substr(9, 3), std::to_string(c.status)) << got;
        // Two booleans compared: the good reply must be absent exactly when the case says the
        // connection closes.
        EXPECT_EQ(got.find("\"status\":\"up\"") == std::string::npos, c.closes) << got;
        if (c.closes) {
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        }
    }
}

// Who gets in: a source's own cap, the share of the others, the platform's
// reservation (none while nothing is bound), eviction only at a front-wide
// limit.
TEST(ConnectionAdmission, CapsAndReservation) {
    using V = ConnectionAdmission::Verdict;
    // With 10 places and 4 reserved, sources other than the platform share 6. Two sources at their
    // cap of 3 fill that share exactly.
    ConnectionAdmission a({.total = 10, .perSource = 3, .reserved = 4});
    const std::string platform = "10.0.0.1";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Admit("10.0.0.9", platform, false), V::Admit);
    EXPECT_EQ(a.Admit("10.0.0.9", platform, true), V::SourceFull) << "its own cap, eviction or not";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Admit("10.0.0.8", platform, false), V::Admit);
    EXPECT_EQ(a.Open(), 6u);
    EXPECT_EQ(a.Admit("10.0.0.7", platform, false), V::Full) << "others stop at total - reserved";
    // With eviction allowed, Full becomes Evict, and the newcomer is already counted at that
    // point. A caller that finds nobody to evict must therefore Release it, as the next line does;
    // the count of 0 for this source at the end confirms it.
    EXPECT_EQ(a.Admit("10.0.0.7", platform, true), V::Evict);
    a.Release("10.0.0.7");  // the eviction found nobody
    // Six others plus these four make 10, so the platform's next attempt finds the total used up.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.Admit(platform, platform, false), V::Admit) << "the reservation";
    EXPECT_EQ(a.Admit(platform, platform, false), V::Full);
    EXPECT_EQ(a.OpenFrom(platform), 4u);
    a.Release("10.0.0.9");
    // The release above brought the total down to 9, and this is the platform's fifth connection,
    // above the per-source cap of 3.
    EXPECT_EQ(a.Admit(platform, platform, false), V::Admit) << "the platform has no per-source cap";
    EXPECT_EQ(a.OpenFrom("10.0.0.9"), 2u);
    EXPECT_EQ(a.OpenFrom("10.0.0.7"), 0u);

    // Unbound: no reservation, every source under its cap up to the total.
    ConnectionAdmission u({.total = 4, .perSource = 2, .reserved = 2});
    // An empty platform means nothing is bound. The 2 reserved places are then open to all: a and
    // b take two each, which fills the 4, and c finds no room.
    EXPECT_EQ(u.Admit("a", "", false), V::Admit);
    EXPECT_EQ(u.Admit("a", "", false), V::Admit);
    EXPECT_EQ(u.Admit("a", "", false), V::SourceFull);
    EXPECT_EQ(u.Admit("b", "", false), V::Admit);
    EXPECT_EQ(u.Admit("b", "", false), V::Admit);
    EXPECT_EQ(u.Admit("c", "", false), V::Full);

    // A reservation of more than half the total is cut to half.
    ConnectionAdmission big({.total = 4, .perSource = 4, .reserved = 64});
    // 64 reserved of a total of 4 becomes 2. So x is stopped at its third connection with Full:
    // its own cap of 4 is not reached, but the share of the others is.
    EXPECT_EQ(big.limits().reserved, 2u);
    EXPECT_EQ(big.Admit("x", "p", false), V::Admit);
    EXPECT_EQ(big.Admit("x", "p", false), V::Admit);
    EXPECT_EQ(big.Admit("x", "p", false), V::Full);
}

// Refusal lines: a few per key and window, the dropped ones counted and
// told with the next line written; new keys beyond the bound share one.
TEST(LineLimiter, BurstWindowAndCount) {
    // Two lines per key in each 10 s window, and at most three keys with a bucket of their own.
    // Times are passed in, so the test needs no sleeping.
    log::LineLimiter l(2, 10s, 3);
    const auto t0 = log::LineLimiter::Clock::now();
    // Starts at a value the limiter would not report here, so the 0 below shows that Allow really
    // wrote it.
    uint64_t dropped = 99;
    EXPECT_TRUE(l.Allow("a", &dropped, t0));
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(l.Allow("a", &dropped, t0 + 1s));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.Allow("a", &dropped, t0 + 2s));
    EXPECT_TRUE(l.Allow("b", &dropped, t0 + 2s)) << "another key has its own lines";
    // At 11 s the window of the first lines is over, so the line goes out and carries the five
    // drops from t0 + 2s. Reporting them clears the count, hence the 0 one second later.
    EXPECT_TRUE(l.Allow("a", &dropped, t0 + 11s));
    EXPECT_EQ(dropped, 5u);
    EXPECT_TRUE(l.Allow("a", &dropped, t0 + 12s));
    EXPECT_EQ(dropped, 0u);

    // At the bound of keys, every new key shares one bucket: a flood of
    // addresses writes one burst in all.
    log::LineLimiter m(1, 10s, 2);
    // a and b use up both key places. c is let through as the first line of the shared bucket,
    // which leaves nothing for d and e. a keeps its own bucket, already spent for this window.
    EXPECT_TRUE(m.Allow("a", &dropped, t0));
    EXPECT_TRUE(m.Allow("b", &dropped, t0));
    EXPECT_TRUE(m.Allow("c", &dropped, t0));
    EXPECT_FALSE(m.Allow("d", &dropped, t0));
    EXPECT_FALSE(m.Allow("e", &dropped, t0));
    EXPECT_FALSE(m.Allow("a", &dropped, t0 + 1s));
    EXPECT_EQ(log::DroppedNote(2), "（此前省略了 2 条同类日志）");
}

TEST_F(Surface, SlowHandlersDoNotStarveHealth) {
    std::vector<std::future<test::HttpResult>> slow;
    // Each call needs a thread of its own, because get blocks until its handler is released.
    for (int i = 0; i < 40; ++i) slow.push_back(std::async(std::launch::async, [this] { return get("/api/v1/slow"); }));
    while (!slowEntered) std::this_thread::sleep_for(1ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/api/v1/GetNodeStatus").status, 200);
    // 5 s is half of what the slow handlers would hold for. A health request that had to queue
    // behind them would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Reached even if the health check failed, since EXPECT does not leave the test; the futures
    // below need the release to finish soon.
    release.set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

TEST_F(Surface, ShutdownWaitsForInFlightUpToTheGrace) {
    auto inflight = std::async(std::launch::async, [this] { return get("/api/v1/slow"); });
    while (!slowEntered) std::this_thread::sleep_for(1ms);
    // The grace ends while the handler still waits, so Shutdown reports false. It must not cut the
    // request off: the reply below still has to arrive.
    EXPECT_FALSE(server->Shutdown(300ms)) << "a request still running past the grace";
    release.set_value();
    EXPECT_EQ(inflight.get().status, 200) << "the request still completes";
}

// A request that finishes within the grace: Shutdown returns true, the
// reply reaches its caller, and the serving thread ends (nothing left behind
// keeps the I/O threads running).
TEST_F(Surface, ShutdownEndsOnceTheLastRequestFinishes) {
    auto inflight = std::async(std::launch::async, [this] { return get("/api/v1/slow"); });
    while (!slowEntered) std::this_thread::sleep_for(1ms);
    // Shutdown blocks the calling thread, so the release has to come from another one, 200 ms into
    // the wait.
    std::thread releaser([this] {
        std::this_thread::sleep_for(200ms);
        release.set_value();
    });
    EXPECT_TRUE(server->Shutdown(10s));
    releaser.join();
    EXPECT_EQ(inflight.get().status, 200);
    // The join is itself the check: if Serve did not return, the test would hang here.
    serving.join();  // Serve has returned
    // TearDown joins this member again, and joining a thread that is not joinable throws, so an
    // empty one takes its place.
    serving = std::thread([] {});
}

}  // namespace
}  // namespace vantrel::router
