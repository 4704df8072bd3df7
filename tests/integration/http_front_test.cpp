// The real agent's HTTP front against hostile clients: every one is refused
// or closed by a limit enforced while its bytes arrive, the health route
// keeps answering, and the agent's memory stays where it was.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "../support/agent_process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

// A raw client: whatever bytes a test wants, read back with a bound.
class RawClient {
public:
    explicit RawClient(int port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &src.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
        }
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
        // A send the agent never reads nor closes fails the case after 15 s
        // instead of hanging the whole test.
        const timeval bound{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
    bool connected() const { return connected_; }

    // False once the peer has closed (or reset) the connection.
    bool Send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until one whole reply (by Content-Length) is in, the peer
    // closes, or `wait` passes.
    std::string ReadReply(std::chrono::milliseconds wait) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            if (complete(got)) break;
            pollfd p{fd_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the agent has closed the connection by now (EOF or reset;
    // bytes it sent are read and dropped).
    bool ClosedNow() {
        if (closed_) return true;
        char buf[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return closed_ = true;
            if (n < 0) return false;
        }
    }
    // True when the agent has closed the connection (EOF or reset).
    bool ClosedByPeer(std::chrono::milliseconds wait) {
        if (closed_) return true;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) return closed_ = true;
            }
        }
        return false;
    }

private:
    static bool complete(const std::string& s) {
        const size_t head = s.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        std::smatch m;
        const std::string header = s.substr(0, head);
        static const std::regex len("Content-Length: (\\d+)", std::regex::icase);
        if (!std::regex_search(header, m, len)) return true;
        return s.size() >= head + 4 + std::stoul(m[1]);
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

int statusOf(const std::string& reply) { return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0; }
std::string bodyOf(const std::string& reply) {
    const size_t head = reply.find("\r\n\r\n");
    return head == std::string::npos ? "" : reply.substr(head + 4);
}

size_t rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    size_t v = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> v;
            return v;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

class HostileClients : public ::testing::Test {
protected:
    static constexpr int kCap = 48;
    static constexpr int kPerSource = 8;
    static constexpr int kReserved = 16;

    void SetUp() override {
        ASSERT_TRUE(bed.ok());
        // Small limits so that each case trips one quickly.
        const std::string config = bed.env("VANTREL_CONFIG");
        std::string text = test::TempDir::read(config);
        const std::string extra =
            "[http]\nrequest_timeout = 3\nkeepalive_timeout = 30\nmax_connections = " + std::to_string(kCap) +
            "\nmax_connections_per_source = " + std::to_string(kPerSource) +
            "\nplatform_reserved_connections = " + std::to_string(kReserved) +
            "\nbody_limit = 65536\nheader_limit = 8192\nmax_header_fields = 100\n";
        text = std::regex_replace(text, std::regex("\nbody_limit = \\d+"), "");
        text = std::regex_replace(text, std::regex("\\[http\\]\n"), extra);
        std::ofstream(config, std::ios::trunc) << text;
        agent.emplace(config, bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
        ASSERT_EQ(health().status, 200) << "binds the agent to 127.0.0.1";
    }

    test::HttpResult health() { return Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", key()}}); }
    std::string key() const { return bed.env("API_KEY"); }
    std::string head(const std::string& method, const std::string& path, const std::string& more) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key() + "\r\n" + more;
    }

    Testbed bed;
    std::optional<AgentProcess> agent;
};

TEST_F(HostileClients, EachIsRefusedOrClosedAndMemoryStays) {
    const size_t rssBefore = rssKiB(agent->Pid());
    struct Case {
        const char* name;
        std::function<std::string()> request;
        int status;  // the reply expected; 0: closed without one
    };
    const std::string bigChunk = std::string(40000, 'x');
    const Case cases[] = {
        {"chunked body over the limit",
         [&] {
             std::string r = head("POST", "/api/v1/SetLog", "Transfer-Encoding: chunked\r\n\r\n");
             for (int i = 0; i < 3; ++i) r += fmt::format("{:x}\r\n{}\r\n", bigChunk.size(), bigChunk);
             return r + "0\r\n\r\n";
         },
         413},
        {"length over the limit", [&] { return head("POST", "/api/v1/SetLog", "Content-Length: 999999999\r\n\r\n"); },
         413},
        {"gzip body",
         [&] { return head("POST", "/api/v1/SetLog", "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"); },
         415},
        {"10,000 header lines",
         [&] {
             std::string r = head("GET", "/api/v1/GetNodeStatus", "");
             for (int i = 0; i < 10000; ++i) r += "X-Filler-" + std::to_string(i) + ": y\r\n";
             return r + "\r\n";
         },
         431},
        {"one huge header line",
         [&] { return head("GET", "/api/v1/GetNodeStatus", "X-Big: " + std::string(100000, 'a') + "\r\n\r\n"); }, 431},
        {"no key, chunked body never read",
         [&] {
             return std::string("POST /api/v1/SetLog HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
                    "ffffff\r\n" + std::string(1000, 'x');
         },
         401},
        {"malformed request line", [&] { return std::string("GARBAGE\r\n\r\n"); }, 400},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            RawClient client(bed.port());
            ASSERT_TRUE(client.connected()) << c.name;
            const bool sent = client.Send(c.request());
            const std::string reply = client.ReadReply(10s);
            EXPECT_EQ(statusOf(reply), c.status) << c.name << " (sent whole: " << sent << "): " << reply.substr(0, 200);
            EXPECT_TRUE(client.ClosedByPeer(10s)) << c.name << ": the agent closes the connection after refusing";
        }
    }
    EXPECT_EQ(health().status, 200);
    const size_t rssAfter = rssKiB(agent->Pid());
    EXPECT_LT(rssAfter, rssBefore + 8 * 1024) << "RSS grew from " << rssBefore << " KiB to " << rssAfter << " KiB";
}

// HTTP/1.1: a request with neither Content-Length nor Transfer-Encoding has
// an empty body. The route's own reply comes at once, on a connection the
// client keeps open (the agent must not wait for a body until its deadline).
TEST_F(HostileClients, PostWithoutALengthGetsTheRoutesReply) {
    RawClient client(bed.port());
    ASSERT_TRUE(client.Send(head("POST", "/api/v1/SetLog", "\r\n")));
    const std::string reply = client.ReadReply(2s);  // below the 3 s request deadline
    ASSERT_EQ(statusOf(reply), 200) << reply;
    EXPECT_EQ(bodyOf(reply).rfind(R"({"code":400,"msg":"error","data":")", 0), 0u) << reply;
    // The connection stays usable.
    ASSERT_TRUE(client.Send(head("GET", "/api/v1/GetNodeStatus", "\r\n")));
    EXPECT_EQ(bodyOf(client.ReadReply(5s)), R"({"code":200,"msg":"success","data":{"status":"up"}})");
}

// A client that trickles its header one byte at a time is closed at the
// request deadline, however steadily it sends.
TEST_F(HostileClients, TrickledHeaderIsClosedAtTheDeadline) {
    RawClient client(bed.port());
    const std::string bytes = head("GET", "/api/v1/GetNodeStatus", "X-Slow: " + std::string(200, 'z') + "\r\n\r\n");
    bool closed = false;
    for (size_t i = 0; i < bytes.size() && !closed; ++i) {
        if (!client.Send(bytes.substr(i, 1)))
            closed = true;
        else
            closed = client.ClosedByPeer(200ms);
    }
    EXPECT_TRUE(closed) << "40 s of trickling outlasted a 3 s request deadline";
    EXPECT_EQ(health().status, 200);
}

// Waits until the agent has read every byte its clients sent to `port`:
// no established socket on that local port holds unread data (the kernel's
// receive queue in /proc/net/tcp, which also covers connections still in
// the accept queue). False if that does not happen within `wait`.
bool agentHasReadEverything(int port, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);  // the column names
        bool pending = false;
        while (std::getline(tcp, line)) {
            unsigned slot = 0, localIp = 0, localPort = 0, remoteIp = 0, remotePort = 0, state = 0;
            unsigned long txQueue = 0, rxQueue = 0;
            if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &localIp, &localPort, &remoteIp,
                            &remotePort, &state, &txQueue, &rxQueue) != 8)
                continue;
            if (localPort == static_cast<unsigned>(port) && state == 0x01 && rxQueue > 0) pending = true;
        }
        if (!pending) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// More connections than the cap: idle ones make room for a caller with a
// request; when every connection is inside a request, new ones are closed
// at once while an open kept-alive connection is still served.
TEST_F(HostileClients, ConnectionCap) {
    const size_t rssBefore = rssKiB(agent->Pid());
    {
        std::vector<RawClient> idle;
        for (int i = 0; i < kCap + 20; ++i) idle.emplace_back(bed.port());
        EXPECT_EQ(health().status, 200) << "an idle connection made room";
    }

    RawClient keptAlive(bed.port());
    ASSERT_TRUE(keptAlive.Send(head("GET", "/api/v1/GetNodeStatus", "\r\n")));
    ASSERT_EQ(statusOf(keptAlive.ReadReply(5s)), 200);
    std::vector<RawClient> busy;
    for (int i = 0; i < kCap + 10; ++i) {
        busy.emplace_back(bed.port());
        busy.back().Send("GET /api/v1/GetNodeStatus HTTP/1.1\r\n");  // and never the rest
    }
    // Once the agent has read the half-sent lines, none of these is idle.
    ASSERT_TRUE(agentHasReadEverything(bed.port(), 10s));
    RawClient late(bed.port());
    EXPECT_TRUE(late.ClosedByPeer(2s)) << "beyond the cap a new connection is closed, not queued";
    ASSERT_TRUE(keptAlive.Send(head("GET", "/api/v1/GetNodeStatus", "\r\n")));
    EXPECT_EQ(statusOf(keptAlive.ReadReply(5s)), 200) << "the kept-alive caller is still served";

    // At their deadline the half-sent requests are closed; the port opens again.
    for (auto& b : busy) EXPECT_TRUE(b.ClosedByPeer(10s));
    EXPECT_EQ(health().status, 200);
    EXPECT_LT(rssKiB(agent->Pid()), rssBefore + 8 * 1024);
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// One source opening 1024 connections and refused by the guard every
// second on each: it holds its own few places, every refusal closes its
// connection, its log lines stay few; the platform's address (bound in
// SetUp) and another source are still served. Then many sources together
// fill all that is not kept for the platform, which still gets in.
TEST_F(HostileClients, NoSourceLocksThePlatformOut) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 2048u);

    const char* attacker = "127.0.0.2";
    auto stillOpen = [](std::vector<RawClient>& conns) {
        size_t n = 0;
        for (auto& c : conns) n += c.ClosedNow() ? 0 : 1;
        return n;
    };
    std::vector<RawClient> flood;
    for (int i = 0; i < 1024; ++i) flood.emplace_back(bed.port(), attacker);
    ASSERT_TRUE(agentHasReadEverything(bed.port(), 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stillOpen(flood), static_cast<size_t>(kPerSource)) << "a source holds its own cap, no more";

    const std::string noKey = "GET /api/v1/GetNodeStatus HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string wrongKey =
        "GET /api/v1/GetNodeStatus HTTP/1.1\r\nHost: x\r\nX-API-Key: " + std::string(64, '0') + "\r\n\r\n";
    size_t refused = 0;
    for (int round = 0; round < 4; ++round) {
        for (auto& c : flood) {
            if (c.ClosedNow()) continue;
            ASSERT_TRUE(c.Send(round % 2 ? wrongKey : noKey));
            const std::string reply = c.ReadReply(5s);
            EXPECT_EQ(statusOf(reply), round % 2 ? 403 : 401) << reply.substr(0, 200);
            EXPECT_TRUE(c.ClosedByPeer(5s)) << "a guard refusal closes the connection";
            ++refused;
        }
        // The platform gets its reply every time, and so does a caller from
        // another address (refused by the guard: it is not the platform).
        EXPECT_EQ(health().status, 200) << "round " << round;
        EXPECT_EQ(Http("GET", bed.port(), "/api/v1/GetNodeStatus", {}, "", "127.0.0.3").status, 401);
        // The attacker comes back with 1024 more.
        flood.clear();
        for (int i = 0; i < 1024; ++i) flood.emplace_back(bed.port(), attacker);
        ASSERT_TRUE(agentHasReadEverything(bed.port(), 10s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(stillOpen(flood), static_cast<size_t>(kPerSource));
        std::this_thread::sleep_for(700ms);
    }
    EXPECT_EQ(refused, 4u * kPerSource);
    flood.clear();

    // Many sources: together they get what is not kept for the platform.
    std::vector<RawClient> many;
    for (int source = 10; source < 20; ++source) {
        const std::string addr = "127.0.0." + std::to_string(source);
        for (int i = 0; i < kPerSource; ++i) many.emplace_back(bed.port(), addr.c_str());
    }
    ASSERT_TRUE(agentHasReadEverything(bed.port(), 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(stillOpen(many), static_cast<size_t>(kCap - kReserved));
    std::vector<RawClient> platform;
    for (int i = 0; i < kReserved - 2; ++i) {
        platform.emplace_back(bed.port());
        ASSERT_TRUE(platform.back().Send(head("GET", "/api/v1/GetNodeStatus", "\r\n")));
        EXPECT_EQ(statusOf(platform.back().ReadReply(5s)), 200) << "platform connection " << i;
    }
    EXPECT_EQ(health().status, 200);

    // Thousands of refusals, a handful of lines about them.
    const std::string log = agent->Log();
    EXPECT_LE(countOf(log, "来源 127.0.0.2 的连接数已达上限"), 10u) << log.substr(0, 4000);
    EXPECT_GE(countOf(log, "来源 127.0.0.2 的连接数已达上限"), 1u);
    EXPECT_LE(countOf(log, "密钥比对失败。来源IP: 127.0.0.2"), 10u);
    EXPECT_GE(countOf(log, "密钥比对失败。来源IP: 127.0.0.2"), 1u);
    EXPECT_LE(countOf(log, "127.0.0.2 | GET"), 10u);
}

}  // namespace
}  // namespace vantrel
