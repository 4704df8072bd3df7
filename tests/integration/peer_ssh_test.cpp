// Commands and file copies on a peer over SSH, against a real OpenSSH
// server that the test starts on a free loopback port: its own host key,
// password login as root, and a private shadow file (a random root
// password) bound over /etc/shadow inside a mount namespace of its own, so
// the host's shadow file never changes. The "peer" shares this machine's
// file system, so the test looks at the copied files directly.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "../support/processes.h"
#include "../support/shell.h"
#include "../support/temp_dir.h"
#include "core/op_context.h"
#include "service/migration_plan.h"
#include "utils/peer/peer_shell.h"
#include "utils/peer/remote_command.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

std::string randomHex(size_t bytes) {
    std::random_device rd;
    std::string out;
    const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned v = rd() & 0xff;
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string readFile(const std::string& path) { return TempDir::read(path); }

// "<type> <base64>" of a public key file.
std::string publicKey(const std::string& pubFile) {
    std::string line = readFile(pubFile);
    const size_t second = line.find(' ', line.find(' ') + 1);
    return line.substr(0, second);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The private OpenSSH server, stopped and removed with everything it made.
class PrivateSshd {
public:
    // `rootBashrc`: a start-up file for root's shell (bash reads it for
    // the commands sshd runs), put in place of /root/.bashrc inside the
    // server's own mount namespace.
    explicit PrivateSshd(const std::string& rootBashrc = "") : rootBashrc_(rootBashrc) {
        dir_ = tmp_.path().string();
        password_ = "Pw-" + randomHex(12);
        const std::string keys = "ssh-keygen -q -t ed25519 -N '' -C test -f " + dir_ +
                                 "/hostkey && ssh-keygen -q -t ed25519 -N '' -C test -f " + dir_ + "/otherkey";
        if (test::Sh(keys) != 0) {
            error_ = "ssh-keygen failed";
            return;
        }
        if (!writeShadow()) return;
        port_ = freePort();
        std::ofstream(dir_ + "/sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_
                                             << "/hostkey\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                                                "PermitRootLogin yes\nPubkeyAuthentication no\n"
                                                "KbdInteractiveAuthentication no\nAuthorizedKeysFile none\n"
                                                "StrictModes no\nLogLevel ERROR\n";
        std::ofstream(dir_ + "/known_hosts")
            << "[127.0.0.1]:" << port_ << " " << publicKey(dir_ + "/hostkey.pub") << "\n";
        start();
    }

    ~PrivateSshd() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    const std::string& error() const { return error_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    const std::string& password() const { return password_; }
    std::string knownHosts() const { return dir_ + "/known_hosts"; }
    std::string otherKey() const { return publicKey(dir_ + "/otherkey.pub"); }
    std::string hostKey() const { return publicKey(dir_ + "/hostkey.pub"); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    bool writeShadow() {
        // The hash is made by openssl from its standard input (never an argument).
        const std::string hashFile = dir_ + "/hash";
        FILE* p = ::popen(("openssl passwd -6 -stdin > " + hashFile).c_str(), "w");
        if (!p) {
            error_ = "openssl failed";
            return false;
        }
        std::fputs((password_ + "\n").c_str(), p);
        if (::pclose(p) != 0) {
            error_ = "openssl failed";
            return false;
        }
        std::string hash = readFile(hashFile);
        while (!hash.empty() && hash.back() == '\n') hash.pop_back();
        std::ifstream in("/etc/shadow");
        std::string line, out;
        bool root = false;
        while (std::getline(in, line)) {
            if (line.rfind("root:", 0) == 0) {
                const size_t second = line.find(':', 5);
                line = "root:" + hash + line.substr(second);
                root = true;
            }
            out += line + "\n";
        }
        if (!root) {
            error_ = "no root line in /etc/shadow";
            return false;
        }
        const int fd = ::open((dir_ + "/shadow").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
        if (fd >= 0) ::close(fd);
        if (!ok) error_ = "cannot write the private shadow file";
        return ok;
    }

    void start() {
        // A private /run too: sshd wants /run/sshd, which the host need not have.
        std::string inner =
            "mount -t tmpfs tmpfs /run && mkdir /run/sshd && mount --bind " + dir_ + "/shadow /etc/shadow && ";
        if (!rootBashrc_.empty()) inner += "mount -t tmpfs tmpfs /root && cp " + rootBashrc_ + " /root/.bashrc && ";
        inner += "exec /usr/sbin/sshd -D -e -f " + dir_ + "/sshd_config";
        const std::string logPath = dir_ + "/sshd.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // Ends with this test even when it dies without its destructors
            // (kept across the exec of unshare, sh and sshd: same process).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", inner.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        for (int i = 0; i < 200; ++i) {
            if (accepts(port_)) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "sshd ended: " + readFile(logPath);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        error_ = "sshd does not accept connections: " + readFile(logPath);
    }

    TempDir tmp_;
    std::string rootBashrc_;
    std::string dir_;
    std::string password_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class PeerSshTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace, sshd)";
        shadowBefore_ = readFile("/etc/shadow");
        sshd_ = std::make_unique<PrivateSshd>();
        ASSERT_EQ(sshd_->error(), "");
    }
    void TearDown() override {
        sshd_.reset();
        if (!shadowBefore_.empty()) {
            EXPECT_EQ(readFile("/etc/shadow"), shadowBefore_) << "the host's shadow file changed";
        }
    }

    peer::PeerShell shell(const std::string& knownHosts) const {
        return peer::PeerShell(peer::SshOptions{knownHosts, std::chrono::seconds(10)});
    }
    peer::PeerShell shell() const { return shell(sshd_->knownHosts()); }

    // Waits until no process mentions `text` (the receiver of a stopped copy).
    static void waitGone(const std::string& text) {
        for (int i = 0; i < 200 && !test::ProcessesMentioning(text).empty(); ++i) std::this_thread::sleep_for(50ms);
    }

    std::string shadowBefore_;
    std::unique_ptr<PrivateSshd> sshd_;
    TempDir work_;
};

TEST_F(PeerSshTest, CommandRunsAndAFailureCarriesExitCodeAndStderr) {
    const std::string marker = work_.file("ran");
    ASSERT_TRUE(
        shell().RunCommandOnDest(sshd_->address(), "root", sshd_->password(), "touch " + peer::ShellQuote(marker)));
    EXPECT_TRUE(fs::exists(marker));

    auto failed = shell().RunCommandOnDest(sshd_->address(), "root", sshd_->password(),
                                           "echo going; echo 'no such thing' >&2; exit 7");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "命令执行失败: 远程命令退出码 7, stderr: no such thing");
}

// Refusals before any command: the marker command never runs, and the
// known-hosts file is never written.
TEST_F(PeerSshTest, RefusedConnectionsRunNothingAndStoreNoKey) {
    struct Case {
        std::string name;
        std::string address;
        std::string knownHostsText;  // written to a fresh file; "-": no file at all
        bool wrongPassword = false;
        std::string error;  // fragment
    };
    const std::string self = "[127.0.0.1]:" + std::to_string(sshd_->port());
    const std::vector<Case> cases = {
        {"no port", "127.0.0.1", self + " " + sshd_->hostKey() + "\n", false, "目标机地址缺少端口"},
        {"key of another host only", sshd_->address(),
         "[127.0.0.2]:" + std::to_string(sshd_->port()) + " " + sshd_->hostKey() + "\n", false,
         "主机密钥未记录在 known_hosts 中"},
        {"no known-hosts file", sshd_->address(), "-", false, "主机密钥未记录在 known_hosts 中"},
        {"changed key", sshd_->address(), self + " " + sshd_->otherKey() + "\n", false,
         "主机密钥与 known_hosts 中的记录不符"},
        {"wrong password", sshd_->address(), self + " " + sshd_->hostKey() + "\n", true, "密码认证失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string known = work_.file("kh-" + std::to_string(&c - cases.data()));
        if (c.knownHostsText != "-") work_.write(fs::path(known).filename().string(), c.knownHostsText);
        const std::string marker = work_.file("marker");
        const std::string password = c.wrongPassword ? "not-" + sshd_->password() : sshd_->password();
        auto st = shell(known).RunCommandOnDest(c.address, "root", password, "touch " + peer::ShellQuote(marker));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text().rfind("SSH 连接目标机 [" + c.address + "] 失败: ", 0), 0u) << st.error().text();
        EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
        EXPECT_EQ(st.error().text().find(password), std::string::npos);
        EXPECT_FALSE(fs::exists(marker));
        if (c.knownHostsText == "-") {
            EXPECT_FALSE(fs::exists(known));
        } else {
            EXPECT_EQ(readFile(known), c.knownHostsText);
        }

        // A copy is refused the same way, with its own text.
        const std::string local = work_.write("refused-src", "x");
        auto copy = shell(known).CopyLocalFileToRemote(c.address, "root", password, local, work_.file("refused-dst"));
        ASSERT_FALSE(copy);
        EXPECT_EQ(copy.error().text().rfind("SSH 连接失败 [" + c.address + "]: ", 0), 0u) << copy.error().text();
        EXPECT_FALSE(fs::exists(work_.file("refused-dst")));
    }
}

TEST_F(PeerSshTest, CopiedFilesArriveWhole) {
    struct Case {
        std::string name;
        std::string remote;  // below the work directory
        std::string content;
        mode_t mode;
    };
    std::string binary;
    for (int i = 0; i < 3 * 256 * 1024 + 17; ++i) binary += static_cast<char>((i * 7919) & 0xff);
    const std::vector<Case> cases = {
        {"empty file, parents made", "new/deeper/still/empty", "", 0644},
        {"quote and space in the name", "dir/it's a name $(touch pwned)", "secret\n", 0600},
        {"binary over several pieces", "bin/blob", binary, 0640},
        {"replaces a world-readable file, owner-only result", "dir/it's a name $(touch pwned)", "second\n", 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = work_.write("src", c.content);
        ASSERT_EQ(::chmod(local.c_str(), c.mode), 0);
        const std::string remote = work_.file("out/" + c.remote);
        if (fs::exists(remote)) {
            ASSERT_EQ(::chmod(remote.c_str(), 0666), 0);
        }
        auto st = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), local, remote);
        ASSERT_TRUE(st) << st.error().text();
        ASSERT_TRUE(fs::is_regular_file(remote));
        EXPECT_EQ(readFile(remote), c.content);
        EXPECT_EQ(modeOf(remote), c.mode);
    }
    EXPECT_FALSE(fs::exists(work_.file("pwned")));
    EXPECT_FALSE(fs::exists(work_.file("out/dir/pwned")));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(PeerSshTest, FolderCopyTakesTopLevelRegularFilesOnly) {
    const fs::path src = work_.path() / "config";
    fs::create_directories(src / "sub");
    work_.write("config/user-data", "#cloud-config\npassword: x\n");
    ::chmod((src / "user-data").c_str(), 0600);
    work_.write("config/meta-data", "instance-id: a\n");
    ::chmod((src / "meta-data").c_str(), 0644);
    work_.write("config/sub/nested", "no");
    fs::create_symlink("/etc/hostname", src / "link");

    const std::string dst = work_.file("peer/kvm9/config");
    auto st = shell().CopyFolderToRemote(sshd_->address(), "root", sshd_->password(), src.string(), dst);
    ASSERT_TRUE(st) << st.error().text();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dst)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"meta-data", "user-data"}));
    EXPECT_EQ(readFile(dst + "/user-data"), "#cloud-config\npassword: x\n");
    EXPECT_EQ(modeOf(dst + "/user-data"), 0600u);
    EXPECT_EQ(modeOf(dst + "/meta-data"), 0644u);

    // The first file that cannot be written stops the folder copy: the
    // remote "directory" is a file.
    const std::string notDir = work_.write("not-a-dir", "x");
    auto stopped = shell().CopyFolderToRemote(sshd_->address(), "root", sshd_->password(), src.string(), notDir);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text().rfind("同步文件 [", 0), 0u) << stopped.error().text();
    EXPECT_NE(stopped.error().text().find("] 失败: 等待远程进程接收确认失败: "), std::string::npos)
        << stopped.error().text();
    EXPECT_EQ(readFile(notDir), "x");

    auto missing = shell().CopyFolderToRemote(sshd_->address(), "root", sshd_->password(), work_.file("nope"), dst);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().rfind("读取本地目录失败: ", 0), 0u) << missing.error().text();
}

// While a copy streams: the password is in no process's command line or
// environment, and no log line; the file being written is its owner's only.
TEST_F(PeerSshTest, PasswordStaysInTheProcessAndTheFileStaysPrivate) {
    test::LogCapture log;
    const std::string local = work_.file("big");
    ASSERT_EQ(::truncate(work_.write("big", "").c_str(), 256LL << 20), 0);
    ASSERT_EQ(::chmod(local.c_str(), 0644), 0);
    const std::string remote = work_.file("dst/big copy");

    std::atomic<bool> done{false};
    Status result;
    std::jthread copy([&] {
        result = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), local, remote);
        done = true;
    });
    std::vector<int> seen;
    std::vector<mode_t> modesWhileWritten;
    while (!done) {
        for (int pid : test::ProcessesMentioning(sshd_->password(), true)) seen.push_back(pid);
        // Short of its full size the file is still being written (its
        // final mode is set only after the last byte).
        struct stat st {};
        if (::stat(remote.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) < (256ULL << 20))
            modesWhileWritten.push_back(st.st_mode & 07777);
    }
    copy.join();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(seen.empty()) << "the password is visible in /proc/" << seen.front();
    const auto open =
        std::find_if(modesWhileWritten.begin(), modesWhileWritten.end(), [](mode_t m) { return (m & 077) != 0; });
    EXPECT_TRUE(open == modesWhileWritten.end()) << "mode while written: " << std::oct << *open;
    EXPECT_EQ(modeOf(remote), 0644u);
    EXPECT_EQ(fs::file_size(remote), 256ULL << 20);
    EXPECT_TRUE(log.contains("进行流式传输"));
    EXPECT_FALSE(log.contains(sshd_->password()));
}

// A stop request or a passed deadline ends a copy: the stream stops, the
// peer's receiver ends, and the partial file keeps owner-only bits.
TEST_F(PeerSshTest, EndedContextStopsACopy) {
    const std::string local = work_.file("large");
    ASSERT_EQ(::truncate(work_.write("large", "").c_str(), 1LL << 30), 0);
    ASSERT_EQ(::chmod(local.c_str(), 0644), 0);

    // Stop requested while the bytes flow.
    {
        const std::string remote = work_.file("stopped/large");
        std::stop_source stop;
        const OpContext ctx(stop.get_token(), OpContext::Clock::now() + 1h);
        Status result;
        std::jthread copy([&] {
            result = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), local, remote, &ctx);
        });
        for (int i = 0; i < 6000 && !(fs::exists(remote) && fs::file_size(remote) > 0); ++i)
            std::this_thread::sleep_for(5ms);
        stop.request_stop();
        copy.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "向远程管道写入数据流失败: 传输被中止: context canceled");
        waitGone(remote);
        EXPECT_TRUE(test::ProcessesMentioning(remote).empty()) << "the receiver still runs";
        ASSERT_TRUE(fs::exists(remote));
        EXPECT_LT(fs::file_size(remote), 1ULL << 30);
        EXPECT_EQ(modeOf(remote), 0600u);
    }
    // A deadline already passed: nothing is sent.
    {
        const std::string remote = work_.file("late/large");
        std::stop_source stop;
        const OpContext ctx(stop.get_token(), OpContext::Clock::now() - 1s);
        auto st = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), local, remote, &ctx);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "向远程管道写入数据流失败: 传输被中止: context deadline exceeded");
        EXPECT_FALSE(fs::exists(remote));
    }
}

// The pid of the `cat` that a receiver shell started for `remote`, or 0.
int receiverCat(const std::string& remote) {
    for (int shellPid : test::ProcessesMentioning(remote)) {
        for (int pid : test::OtherPids()) {
            const std::string stat = test::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
            if (ppid == shellPid &&
                test::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline") == std::string("cat\0", 4))
                return pid;
        }
    }
    return 0;
}

// A stop request wakes a copy that waits for the peer to take more bytes
// (the peer's receiver is frozen): with a one-hour session time-out, only
// the stop can end that wait.
TEST_F(PeerSshTest, StopWakesACopyWaitingForThePeer) {
    const std::string local = work_.file("large");
    ASSERT_EQ(::truncate(work_.write("large", "").c_str(), 1LL << 30), 0);
    const std::string remote = work_.file("frozen/large");
    const peer::PeerShell patient(peer::SshOptions{sshd_->knownHosts(), std::chrono::hours(1)});
    std::stop_source stop;
    const OpContext ctx(stop.get_token(), OpContext::Clock::now() + 1h);
    Status result;
    std::atomic<bool> done{false};
    std::jthread copy([&] {
        result = patient.CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), local, remote, &ctx);
        done = true;
    });
    int cat = 0;
    for (int i = 0; i < 2000 && !done && cat == 0; ++i) {
        if (fs::exists(remote)) cat = receiverCat(remote);
        if (cat == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(cat, 0) << "no receiver found";
    ASSERT_EQ(::kill(cat, SIGSTOP), 0);
    // Until the file stops growing: the channel's window is full and the
    // copy waits inside a write.
    uintmax_t last = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        std::error_code ec;
        const uintmax_t now = fs::file_size(remote, ec);
        if (i > 2 && now == last) break;
        last = now;
    }
    stop.request_stop();
    copy.join();
    ::kill(cat, SIGCONT);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "向远程管道写入数据流失败: 传输被中止: context canceled");
    waitGone(remote);
    EXPECT_LT(fs::file_size(remote), 1ULL << 30);
    EXPECT_EQ(modeOf(remote) & 077, 0u);
}

TEST_F(PeerSshTest, LocalFileProblems) {
    auto missing = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), work_.file("absent"),
                                                 work_.file("dst"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().rfind("打开本地文件失败 [" + work_.file("absent") + "]: ", 0), 0u)
        << missing.error().text();

    // The peer cannot write there: the receiver's failure and its stderr.
    const std::string local = work_.write("src", "data");
    fs::create_directories(work_.path() / "blocked");
    auto blocked =
        shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), local, work_.file("blocked"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text().rfind("等待远程进程接收确认失败: 远程命令退出码 ", 0), 0u)
        << blocked.error().text();
    EXPECT_NE(blocked.error().text().find("Is a directory"), std::string::npos) << blocked.error().text();
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The peer's shell prints a banner on standard output before every command
// (its start-up file does): the directories a migration made are read from
// the marked section of the output, never from the banner, which here
// names a directory that exists and one that looks like a mark.
TEST_F(PeerSshTest, ABannerIsNeverTakenForMadeDirectories) {
    const std::string banner = work_.write(
        "banner.sh", "echo 'Welcome to the peer'\necho " + work_.path().string() + "\necho '<<vantrel-x-begin>>'\n");
    PrivateSshd chatty(banner);
    ASSERT_EQ(chatty.error(), "");

    const std::string root = work_.file("peer");
    const auto chain = service::DirectoryChain({root + "/kvm7/config"});
    const std::string marker = "vantrel-" + randomHex(16);
    auto out = shell(chatty.knownHosts())
                   .RunCommandOutput(chatty.address(), "root", chatty.password(),
                                     service::MarkedOutputCommand(service::PeerMakeDirsCommand(chain), marker));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_NE(out->find("Welcome to the peer\n" + work_.path().string() + "\n"), std::string::npos)
        << "the banner is printed: " << *out;
    auto made = service::MarkedLines(*out, marker);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, (std::vector<std::string>{root, root + "/kvm7", root + "/kvm7/config"}));

    // Without its end mark (a command cut short) nothing is taken.
    auto cut = service::MarkedLines(out->substr(0, out->find("<<" + marker + "-end>>")), marker);
    EXPECT_FALSE(cut);
}

// Two migrations writing one path on the peer: each makes its files
// exclusively, so exactly one of two copies started together wins, the
// other is refused (Conflict) and the winner's file stays as it wrote it;
// a disk image is never made over an existing file either.
TEST_F(PeerSshTest, TwoMovesToOnePathCannotClobberEachOther) {
    std::string first(3 << 20, 'A'), second(3 << 20, 'B');
    const std::string localA = work_.write("a", first), localB = work_.write("b", second);
    const std::string remote = work_.file("peer/kvm8/config/user-data");

    Status results[2];
    {
        std::jthread a([&] {
            results[0] = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), localA, remote,
                                                       nullptr, peer::Overwrite::Never);
        });
        std::jthread b([&] {
            results[1] = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), localB, remote,
                                                       nullptr, peer::Overwrite::Never);
        });
    }
    ASSERT_NE(bool(results[0]), bool(results[1])) << "exactly one copy makes the file";
    const int loser = results[0] ? 1 : 0;
    EXPECT_EQ(results[loser].error().kind(), ErrorKind::Conflict) << results[loser].error().text();
    EXPECT_EQ(results[loser].error().text(), "远程拉起接收进程失败: 目标机上已存在: " + remote);
    EXPECT_TRUE(readFile(remote) == (loser == 1 ? first : second)) << "the winner's bytes, whole";

    // A later copy is refused the same way, a dangling link counts as
    // there, and a replacing copy (the default) still writes over.
    auto again = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), localB, remote, nullptr,
                                               peer::Overwrite::Never);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
    const std::string link = work_.file("peer/dangling");
    fs::create_symlink(work_.file("peer/nowhere"), link);
    auto viaLink = shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), localB, link, nullptr,
                                                 peer::Overwrite::Never);
    ASSERT_FALSE(viaLink);
    EXPECT_EQ(viaLink.error().kind(), ErrorKind::Conflict);
    EXPECT_FALSE(fs::exists(work_.file("peer/nowhere")));
    ASSERT_TRUE(shell().CopyLocalFileToRemote(sshd_->address(), "root", sshd_->password(), localB, remote));
    EXPECT_TRUE(readFile(remote) == second);

    // The disk image a live move makes: refused over an existing file,
    // which keeps its bytes.
    const std::string disk = work_.write("peer/disk.qcow2", "someone else's disk");
    auto image = shell().RunCommandOutput(sshd_->address(), "root", sshd_->password(),
                                          service::PeerCreateImageCommand(disk, {"qcow2", 16u << 20, "", ""}, 0600));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), ErrorKind::Conflict) << image.error().text();
    EXPECT_EQ(readFile(disk), "someone else's disk");
    const std::string fresh = work_.file("peer/fresh.qcow2");
    auto made = shell().RunCommandOutput(sshd_->address(), "root", sshd_->password(),
                                         service::PeerCreateImageCommand(fresh, {"qcow2", 16u << 20, "", ""}, 0640));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(modeOf(fresh), 0640u);
}

}  // namespace
}  // namespace vantrel
