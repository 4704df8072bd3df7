// Security groups on real traffic: the agent process guards a guest NIC (the
// host-side end of a veth pair named like a guest NIC, on a bridge) and a
// peer namespace pings, connects and sends hand-built datagrams to the guest
// namespace as the rules say.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "../support/agent_process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

constexpr const char* kGuestIp = "10.199.0.2";
constexpr const char* kPeerIp = "10.199.0.1";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs `fn` in a child process inside network namespace `ns`; returns the
// child's pid.
template <typename Fn>
pid_t inNamespace(const std::string& ns, Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(100);
        ::_exit(fn());
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A guest network (two namespaces joined by a bridge in this namespace) whose
// guest-side link is seen here as `nic`.
class GuestNet {
public:
    explicit GuestNet(const std::string& nic, unsigned tag) : nic_(nic) {
        const std::string t = std::to_string(tag);
        guest_ = "vsgG" + t, peer_ = "vsgP" + t, bridge_ = "vsgbr" + t, peerLink_ = "vsgh" + t;
        ok_ = sh("ip netns add " + guest_) == 0 && sh("ip netns add " + peer_) == 0 &&
              sh("ip link add " + bridge_ + " type bridge") == 0 && sh("ip link set " + bridge_ + " up") == 0 &&
              sh("ip link add " + nic_ + " type veth peer name vsgg" + t) == 0 &&
              sh("ip link set vsgg" + t + " netns " + guest_) == 0 &&
              sh("ip link add " + peerLink_ + " type veth peer name vsgq" + t) == 0 &&
              sh("ip link set vsgq" + t + " netns " + peer_) == 0 &&
              sh("ip link set " + nic_ + " master " + bridge_ + " up") == 0 &&
              sh("ip link set " + peerLink_ + " master " + bridge_ + " up") == 0 &&
              sh("ip -n " + guest_ + " addr add " + kGuestIp + "/24 dev vsgg" + t) == 0 &&
              sh("ip -n " + guest_ + " link set vsgg" + t + " up") == 0 &&
              sh("ip -n " + guest_ + " link set lo up") == 0 &&
              sh("ip -n " + peer_ + " addr add " + kPeerIp + "/24 dev vsgq" + t) == 0 &&
              sh("ip -n " + peer_ + " link set vsgq" + t + " up") == 0;
    }
    ~GuestNet() {
        for (pid_t p : listeners_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        sh("ip netns del " + guest_ + " 2>/dev/null");
        sh("ip netns del " + peer_ + " 2>/dev/null");
        sh("ip link del " + nic_ + " 2>/dev/null");
        sh("ip link del " + peerLink_ + " 2>/dev/null");
        sh("ip link del " + bridge_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }

    // One echo request from the peer to the guest, answered within a second.
    bool Ping() { return sh("ip netns exec " + peer_ + " ping -c 1 -W 1 -q " + kGuestIp + " >/dev/null 2>&1") == 0; }

    // A TCP listener in the guest that accepts and closes.
    void Listen(uint16_t port) {
        listeners_.push_back(inNamespace(guest_, [port] {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, kGuestIp, &a.sin_addr);
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) return 1;
            for (;;) {
                int c = ::accept(s, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        }));
    }

    // A TCP connection from the peer to the guest, set up within a second.
    bool Connect(uint16_t port) {
        return waitExit(inNamespace(peer_, [port] {
                   int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                   sockaddr_in a{};
                   a.sin_family = AF_INET;
                   a.sin_port = htons(port);
                   ::inet_pton(AF_INET, kGuestIp, &a.sin_addr);
                   if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
                   if (errno != EINPROGRESS) return 1;
                   pollfd p{s, POLLOUT, 0};
                   if (::poll(&p, 1, 1000) != 1) return 1;
                   int err = 0;
                   socklen_t len = sizeof err;
                   ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                   return err == 0 ? 0 : 1;
               })) == 0;
    }

    // UDP datagrams from the peer to the guest's `port`, built by hand on a
    // raw socket with `options` in the IPv4 header (a multiple of 4 bytes);
    // true when the guest receives one within a second.
    bool RawUdpReaches(uint16_t port, const std::vector<uint8_t>& options) {
        int ready[2];
        if (::pipe(ready) != 0) return false;
        const pid_t rx = inNamespace(guest_, [&] {
            ::close(ready[0]);
            int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, kGuestIp, &a.sin_addr);
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
            timeval tv{1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::write(ready[1], "r", 1) != 1) return 2;
            char buf[64];
            return ::recv(s, buf, sizeof buf, 0) > 0 ? 0 : 1;
        });
        ::close(ready[1]);
        char c = 0;
        const bool bound = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!bound) {
            waitExit(rx);
            return false;
        }
        const pid_t tx = inNamespace(peer_, [&] {
            std::vector<uint8_t> pkt(20 + options.size() + 8 + 4, 0);
            pkt[0] = static_cast<uint8_t>(0x40 | (20 + options.size()) / 4);
            pkt[8] = 64;  // TTL; length, id and checksum are the kernel's
            pkt[9] = IPPROTO_UDP;
            ::inet_pton(AF_INET, kPeerIp, &pkt[12]);
            ::inet_pton(AF_INET, kGuestIp, &pkt[16]);
            std::copy(options.begin(), options.end(), pkt.begin() + 20);
            uint8_t* udp = &pkt[20 + options.size()];
            const uint16_t sport = htons(40000), dport = htons(port), len = htons(8 + 4);
            std::memcpy(udp, &sport, 2);
            std::memcpy(udp + 2, &dport, 2);
            std::memcpy(udp + 4, &len, 2);  // checksum 0: none
            std::memcpy(udp + 8, "ping", 4);
            int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, kGuestIp, &a.sin_addr);
            for (int i = 0; i < 3; ++i) {
                if (::sendto(s, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return 1;
                ::usleep(100000);
            }
            return 0;
        });
        const bool sent = waitExit(tx) == 0;
        return waitExit(rx) == 0 && sent;
    }

    std::string Filters(const char* hook) const {
        test::TempDir t;
        sh("tc filter show dev " + nic_ + " " + hook + " > " + t.file("f") + " 2>&1");
        return test::TempDir::read(t.file("f"));
    }

private:
    std::string nic_, guest_, peer_, bridge_, peerLink_;
    std::vector<pid_t> listeners_;
    bool ok_ = false;
};

class SecGroupTraffic : public ::testing::Test {
protected:
    test::HttpResult api(const std::string& method, const std::string& path, const std::string& body = "") {
        return Http(method, bed_.port(), "/api/v1/network" + path, {{"X-API-Key", bed_.env("API_KEY")}}, body);
    }
    std::string rule(const char* proto, uint16_t port, int action, int priority) {
        return fmt::format(R"({{"sg_id":{},"direction":"in","protocol":{},"dst_port":{},"action":{},"priority":{}}})",
                           sg_, proto, port, action, priority);
    }
    void expectOk(const test::HttpResult& r) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})");
    }

    Testbed bed_;
    unsigned tag_ = std::random_device{}() % 100000;
    uint32_t sg_ = 900000 + tag_;
};

TEST_F(SecGroupTraffic, RulesHoldForPingAndTcpAcrossFlushAndRestart) {
    ASSERT_TRUE(bed_.ok());
    auto agent = std::make_unique<AgentProcess>(bed_.env("VANTREL_CONFIG"), bed_.dir() + "/agent.log");
    ASSERT_TRUE(agent->WaitServing(bed_.port())) << agent->Log();

    // The group is bound before the guest's NIC exists: the new link is
    // guarded as soon as it appears.
    const std::string prefix = "kvm9" + std::to_string(tag_) + "-";
    expectOk(api("POST", "/secgpcreate", fmt::format(R"({{"sg_id":{},"name":"t"}})", sg_)));
    expectOk(api("POST", "/secgpattach", fmt::format(R"({{"sg_id":{},"vm_prefix":"{}"}})", sg_, prefix)));

    GuestNet net(prefix + "2.0", tag_);
    ASSERT_TRUE(net.ok());
    for (int i = 0; i < 100 && net.Filters("egress").find("sg_in") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(net.Filters("egress").find("sg_in"), std::string::npos) << agent->Log();
    ASSERT_NE(net.Filters("ingress").find("sg_out"), std::string::npos);
    net.Listen(8080);
    net.Listen(8081);

    // A new group refuses everything towards the guest.
    EXPECT_FALSE(net.Ping());
    EXPECT_FALSE(net.Connect(8080));

    expectOk(api("POST", "/secruleadd", rule("1", 0, 1, 10)));
    EXPECT_TRUE(net.Ping());
    expectOk(api("POST", "/secruleadd", rule("6", 8080, 1, 10)));
    EXPECT_TRUE(net.Connect(8080));
    EXPECT_FALSE(net.Connect(8081));

    // The echo request's tuple is cached ALLOW by now; removing the rule must
    // still stop it at once.
    EXPECT_TRUE(net.Ping());
    expectOk(api("DELETE", "/secruledel", rule("1", 0, 0, 0)));
    EXPECT_FALSE(net.Ping());
    expectOk(api("POST", "/secruleadd", rule("1", 0, 1, 10)));
    EXPECT_TRUE(net.Ping());

    // Restart: the kernel state is rebuilt from the database.
    agent->Signal(SIGTERM);
    ASSERT_TRUE(agent->Exited(15s));
    agent = std::make_unique<AgentProcess>(bed_.env("VANTREL_CONFIG"), bed_.dir() + "/agent2.log");
    ASSERT_TRUE(agent->WaitServing(bed_.port())) << agent->Log();
    EXPECT_NE(agent->Log().find("✅ 已成功将 4 条规则下发至 eBPF Map"), std::string::npos) << agent->Log();
    EXPECT_TRUE(net.Ping());
    EXPECT_TRUE(net.Connect(8080));
    EXPECT_FALSE(net.Connect(8081));
    // The restarted agent holds the filter: its changes take effect.
    expectOk(api("POST", "/secruleadd", rule("6", 8080, 0, 1)));
    EXPECT_FALSE(net.Connect(8080));

    // The ports are read behind the IPv4 options: options whose bytes spell
    // the allowed port 8080 (an end-of-list byte, then bytes the receiver
    // ignores) do not carry a datagram to the denied port 8081.
    expectOk(api("POST", "/secruleadd", rule("17", 8080, 1, 10)));
    const std::vector<uint8_t> spells8080 = {0x00, 0x07, 0x1f, 0x90};
    EXPECT_TRUE(net.RawUdpReaches(8080, spells8080));
    EXPECT_FALSE(net.RawUdpReaches(8081, spells8080));
    EXPECT_FALSE(net.RawUdpReaches(8081, {}));

    // Detach removes the filter: everything passes again.
    expectOk(api("DELETE", "/secgpdetach", fmt::format(R"({{"sg_id":{},"vm_prefix":"{}"}})", sg_, prefix)));
    EXPECT_EQ(net.Filters("egress").find("sg_in"), std::string::npos);
    EXPECT_TRUE(net.Connect(8081));
    expectOk(api("DELETE", "/secgpdelete?sgid=" + std::to_string(sg_)));
}

}  // namespace
}  // namespace vantrel
