// Credential file, guards, binding and the watcher.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "core/crypto.h"
#include "core/file_write.h"
#include "router/guard_reply.h"
#include "utils/auth/auth_manager.h"
#include "utils/auth/credential_file.h"

namespace vantrel::auth {
namespace {

using namespace std::chrono_literals;

// What goes back to the caller for a guard's outcome: the router's refusal,
// or status 0 with no body when the request passes.
struct GuardReply {
    int status = 0;
    std::string body;
};
// An empty refusal means the request passes, which becomes status 0 with an empty body.
GuardReply replyTo(const GuardOutcome& outcome) {
    auto r = router::GuardRefusal(outcome);
    return r ? GuardReply{r->status, r->body} : GuardReply{};
}

// The rows fix the file format: keys ignore case and surrounding blanks, values keep their inner
// blanks, the last duplicate wins, and the first '=' splits the line, so "secret=x=y" yields
// "x=y". An absent secret is nullopt, while "secret=" is an empty string; an absent ip is simply
// empty.
TEST(CredentialFile, ParseTable) {
    struct Case {
        const char* text;
        std::optional<std::string> secret;
        std::string ip;
    };
    for (const Case& c : std::vector<Case>{
             {"secret=abc\nip=null\n", "abc", "null"},
             {"  SECRET = a b c  \r\n IP = 10.0.0.1 ", "a b c", "10.0.0.1"},
             {"# secret=commented\nsecret\nip=1.2.3.4", std::nullopt, "1.2.3.4"},
             {"secret=first\nsecret=second\nip=a\nip=b", "second", "b"},
             {"secret=x=y\n", "x=y", ""},
             {"secret=\n", "", ""},
             {"", std::nullopt, ""},
         }) {
        Credentials got = ParseCredentials(c.text);
        EXPECT_EQ(got.secret, c.secret) << c.text;
        EXPECT_EQ(got.ip, c.ip) << c.text;
    }
    // An empty address and the word null in these spellings all mean that no caller is bound yet.
    for (const char* unbound : {"", "null", "NULL", "Null"}) EXPECT_TRUE(IsUnbound(unbound)) << unbound;
    EXPECT_FALSE(IsUnbound("127.0.0.1"));
}

// The rows show that matching lines are normalised to "ip=" plus the address, that a commented
// line stays as it is, and that a file without an ip line gets one appended after a newline. That
// newline is added even when the text already ends in one, so "secret=s\n" gains an empty line.
TEST(CredentialFile, RewriteIpLineTable) {
    struct Case {
        const char* text;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {"secret=s\nip=null", "secret=s\nip=1.1.1.1"},
             // Later ip lines are rewritten too: the last one is what a
             // reload reads, and a stale one would undo the binding.
             {"secret=s\nIP = Null\nip=x\n", "secret=s\nip=1.1.1.1\nip=1.1.1.1\n"},
             {"ip=null\nsecret=s\n ip = null \n#ip=c", "ip=1.1.1.1\nsecret=s\nip=1.1.1.1\n#ip=c"},
             {"i p=1\nip=2", "ip=1.1.1.1\nip=1.1.1.1"},
             {"secret=s", "secret=s\nip=1.1.1.1"},
             {"secret=s\n", "secret=s\n\nip=1.1.1.1"},
             {"# c\n  ip =\nsecret=s", "# c\nip=1.1.1.1\nsecret=s"},
         }) {
        const std::string got = RewriteIpLine(c.text, "1.1.1.1");
        EXPECT_EQ(got, c.want) << c.text;
        // The rewriter and the parser have to agree: what was written must read back as the
        // address, and the secret must come through unchanged.
        EXPECT_EQ(ParseCredentials(got).ip, "1.1.1.1") << c.text;
        EXPECT_EQ(ParseCredentials(got).secret, ParseCredentials(c.text).secret) << c.text;
    }
}

// Each test gets a fresh unbound file. Members initialise in declaration order, so dir has to stay
// ahead of file, which is written into it. key is the SHA-256 hex of the secret, the form in which
// callers present it.
class Guard : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string file = dir.write("Node_info", "secret=s3cret\nip=null\n");
    std::string key = crypto::Sha256Hex("s3cret");
};

// Walks one manager through the guard's outcomes in order: a missing or empty key gives 401, a
// wrong key 403, the first right key binds its address, and a later address gets 403. The refused
// calls come first, so the binding checked afterwards shows that they did not claim the node.
TEST_F(Guard, KeyChecksAndBinding) {
    test::LogCapture logs;
    AuthManager mgr(file);
    ASSERT_TRUE(mgr.loadConfig());

    auto none = replyTo(mgr.CheckFull(nullptr, "127.0.0.1"));
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, R"({"code":401,"error":"未提供 API 密钥"})");
    std::string empty;
    EXPECT_EQ(replyTo(mgr.CheckFull(&empty, "127.0.0.1")).status, 401);

    // The same digest in upper case is still refused: the comparison is on the exact text, not on
    // the hexadecimal value.
    std::string upper = key;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto bad = replyTo(mgr.CheckFull(&upper, "127.0.0.1"));
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.body, R"({"code":403,"error":"无效的 API 密钥"})");

    EXPECT_TRUE(mgr.CheckFull(&key, "127.0.0.2").passed());
    // The binding must reach the file, not just memory, or it would be lost on the next load.
    EXPECT_EQ(test::TempDir::read(file), "secret=s3cret\nip=127.0.0.2\n");
    EXPECT_TRUE(mgr.CheckFull(&key, "127.0.0.2").passed());
    auto other = replyTo(mgr.CheckFull(&key, "127.0.0.3"));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, R"({"code":403,"error":"非法的来源 IP，访问拒绝"})");
    // The key-only guard ignores the address.
    EXPECT_TRUE(mgr.CheckKeyOnly(&key, "127.0.0.3").passed());
    EXPECT_EQ(replyTo(mgr.CheckKeyOnly(&upper, "127.0.0.3")).status, 403);

    const std::string log = logs.text();
    EXPECT_NE(log.find("已自动绑定至发起请求的来源 IP: 127.0.0.2"), std::string::npos);
    EXPECT_NE(log.find("来源IP: 127.0.0.3, 预期IP: 127.0.0.2"), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos) << "the digest must never be logged";
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the secret must never be logged";
}

TEST_F(Guard, ConcurrentFirstCallersBindOnce) {
    for (int round = 0; round < 20; ++round) {
        // Clears the binding left by the previous round. The text has no final newline here, so
        // the expected content at the end of the round has none either.
        dir.write("Node_info", "secret=s3cret\nip=null");
        AuthManager mgr(file);
        ASSERT_TRUE(mgr.loadConfig());
        std::atomic<int> go{0};
        GuardOutcome a, b;
        std::thread ta([&] {
            // Each thread counts itself in and spins until both have arrived, so the two guard
            // calls start nearly together.
            go++;
            while (go < 2) {}
            a = mgr.CheckFull(&key, "127.0.0.2");
        });
        std::thread tb([&] {
            go++;
            while (go < 2) {}
            b = mgr.CheckFull(&key, "127.0.0.3");
        });
        ta.join();
        tb.join();
        // Two different booleans mean exactly one caller passed; both passing or both failing
        // stops the test.
        ASSERT_NE(a.passed(), b.passed());
        const GuardReply loser = replyTo(a.passed() ? b : a);
        const std::string winner = a.passed() ? "127.0.0.2" : "127.0.0.3";
        // The loser either raced into the binder (500) or already saw the
        // winner's address (403); it is never let through.
        if (loser.status == 500) {
            EXPECT_EQ(loser.body,
                      R"({"code":500,"error":"自动绑定IP失败: 节点已被其他 IP ()" + winner + R"() 抢先绑定"})");
        } else {
            EXPECT_EQ(loser.status, 403);
        }
        // The file must name the address of the caller that passed, whichever one that was.
        EXPECT_EQ(test::TempDir::read(file), "secret=s3cret\nip=" + winner);
    }
}

// Reloads running beside the binder must never reopen a binding: the first
// caller binds, and a second address is refused however the reloads fall.
TEST_F(Guard, ReloadsRacingABindNeverAcceptASecondAddress) {
    for (int round = 0; round < 100; ++round) {
        dir.write("Node_info", "secret=s3cret\nip=null\n");
        AuthManager mgr(file);
        ASSERT_TRUE(mgr.loadConfig());
        std::atomic<bool> done{false};
        // Reloads back to back for as long as the two checks run, so that a reload can fall
        // before, during or after the bind.
        std::thread reloader([&] {
            while (!done) (void)mgr.loadConfig();
        });
        const bool first = mgr.CheckFull(&key, "127.0.0.2").passed();
        const bool second = mgr.CheckFull(&key, "127.0.0.3").passed();
        // The thread is stopped and joined before the assertions: a failing ASSERT returns at
        // once, and destroying a joinable std::thread terminates the process.
        done = true;
        reloader.join();
        ASSERT_TRUE(first) << "round " << round;
        ASSERT_FALSE(second) << "round " << round << ": two addresses accepted";
        // File and cache are checked separately, since a reload that read the old text could leave
        // the two disagreeing.
        ASSERT_EQ(ParseCredentials(test::TempDir::read(file)).ip, "127.0.0.2") << "round " << round;
        ASSERT_EQ(mgr.boundAddressForTesting(), "127.0.0.2") << "round " << round;
    }
}

// The binder goes by the file, not by a cache that a pending reload has left
// behind, in both directions.
TEST_F(Guard, BinderDecidesFromTheFile) {
    AuthManager mgr(file);
    ASSERT_TRUE(mgr.loadConfig());
    // Bound in the file, not yet in the cache: another address is refused
    // and the file keeps its address; the bound address itself passes.
    dir.write("Node_info", "secret=s3cret\nip=127.0.0.5\n");
    // The cache still says unbound, so the call gets as far as the binder, and the answer is its
    // 500 rather than the 403 given for an address that differs from a cached binding.
    auto refused = replyTo(mgr.CheckFull(&key, "127.0.0.2"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"code":500,"error":"自动绑定IP失败: 节点已被其他 IP (127.0.0.5) 抢先绑定"})");
    EXPECT_EQ(test::TempDir::read(file), "secret=s3cret\nip=127.0.0.5\n");
    EXPECT_TRUE(mgr.CheckFull(&key, "127.0.0.5").passed());
    EXPECT_EQ(mgr.boundAddressForTesting(), "127.0.0.5");

    // Re-opened in the file (ip=NULL), the cache still bound: the binder
    // follows the file.
    dir.write("Node_info", "secret=s3cret\nip=NULL\n");
    ASSERT_TRUE(mgr.bindIP("127.0.0.6"));
    EXPECT_EQ(test::TempDir::read(file), "secret=s3cret\nip=127.0.0.6\n");
    EXPECT_EQ(mgr.boundAddressForTesting(), "127.0.0.6");
}

TEST_F(Guard, BinderRefusesASecondAddress) {
    AuthManager mgr(file);
    ASSERT_TRUE(mgr.loadConfig());
    ASSERT_TRUE(mgr.bindIP("127.0.0.2"));
    EXPECT_TRUE(mgr.bindIP("127.0.0.2")) << "the same address again is a no-op";
    auto second = mgr.bindIP("127.0.0.3");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "节点已被其他 IP (127.0.0.2) 抢先绑定");
    EXPECT_EQ(test::TempDir::read(file), "secret=s3cret\nip=127.0.0.2\n");
}

TEST_F(Guard, FailedRewriteLeavesAgentUnbound) {
    AuthManager mgr(file);
    ASSERT_TRUE(mgr.loadConfig());
    // Tests run as root, which ignores file modes: a directory in the file's
    // place makes the rewrite fail.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    // The key is right and the node is free, so the failure is reported as a 500 from binding and
    // not as a refusal of the caller.
    auto d = replyTo(mgr.CheckFull(&key, "127.0.0.2"));
    EXPECT_EQ(d.status, 500);
    EXPECT_NE(d.body.find("自动绑定IP失败: "), std::string::npos);
    // The cache must not take an address that the file could not record, or memory and file would
    // disagree until the next reload.
    EXPECT_TRUE(IsUnbound(mgr.boundAddressForTesting()));
}

TEST(AuthInit, StartFailures) {
    test::TempDir dir;
    auto missing = InitAuthManager(dir.file("absent"));
    ASSERT_FALSE(missing);
    // rfind with position 0 is a prefix test; the system's own reason follows and is not compared.
    EXPECT_EQ(missing.error().text().rfind("启动失败: 无法加载鉴权文件 " + dir.file("absent") + ": ", 0), 0u);

    // Neither a commented secret nor a bare "secret" without '=' counts as the field.
    auto noSecret = InitAuthManager(dir.write("Node_info", "# secret=x\nsecret\nip=null\n"));
    ASSERT_FALSE(noSecret);
    EXPECT_EQ(noSecret.error().text(),
              "启动失败: 无法加载鉴权文件 " + dir.file("Node_info") + ": 配置文件中缺少 secret 字段");
}

// Waits until `pred` holds or a few seconds passed.
template <typename P>
bool eventually(P pred) {
    // 300 tries 10 ms apart give about 3 seconds. The last call after the loop catches a change
    // made during the final sleep. The predicate may run many times, so it has to tolerate
    // repetition.
    for (int i = 0; i < 300; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST(AuthWatcher, ReloadsAfterInPlaceWriteAndRename) {
    test::TempDir dir;
    test::LogCapture logs;
    const std::string file = dir.write("Node_info", "secret=one\nip=127.0.0.1\n");
    auto mgr = InitAuthManager(file);
    ASSERT_TRUE(mgr) << mgr.error().text();
    std::string k1 = crypto::Sha256Hex("one"), k2 = crypto::Sha256Hex("two"), k3 = crypto::Sha256Hex("three");
    EXPECT_TRUE((*mgr)->CheckFull(&k1, "127.0.0.1").passed());

    // Key rotation by an in-place write.
    dir.write("Node_info", "secret=two\nip=127.0.0.1\n");
    // The reload happens on the watcher's side, so the new key is polled for. Once it passes, the
    // old key can be checked at once, because one secret replaces the other.
    EXPECT_TRUE(eventually([&] { return (*mgr)->CheckFull(&k2, "127.0.0.1").passed(); }));
    EXPECT_EQ(replyTo((*mgr)->CheckFull(&k1, "127.0.0.1")).status, 403);
    EXPECT_TRUE(logs.contains("检测到 Node_info 文件发生变化，正在热重载内存配置..."));
    EXPECT_TRUE(logs.contains("热重载成功！"));

    // Replacement by rename, re-opening the binding.
    dir.write("staged", "secret=three\nip=null\n");
    std::filesystem::rename(dir.file("staged"), file);
    // Polls with the key-only guard, which ignores the address and so does not claim the reopened
    // binding. The CheckFull that follows is then the first to bind.
    EXPECT_TRUE(eventually([&] { return (*mgr)->CheckKeyOnly(&k3, "x").passed(); }));
    EXPECT_TRUE((*mgr)->CheckFull(&k3, "127.0.0.9").passed());
    EXPECT_EQ(replyTo((*mgr)->CheckFull(&k3, "127.0.0.1")).status, 403);

    // A broken file keeps the old cache.
    dir.write("Node_info", "nothing here\n");
    // A rejected reload leaves the cache as it was, so the log message is the sign that the
    // watcher has handled the broken file.
    EXPECT_TRUE(eventually([&] { return logs.contains("热重载失败: 配置文件中缺少 secret 字段"); }));
    EXPECT_TRUE((*mgr)->CheckFull(&k3, "127.0.0.9").passed());
    (*mgr)->StopWatcher();
}

// Each way of re-provisioning the directory, one after the other on one
// running watcher: after each, only the new secret's key passes.
TEST(AuthWatcher, FollowsAReplacedDirectory) {
    test::TempDir root;
    test::LogCapture logs;
    namespace fs = std::filesystem;
    const fs::path outer = root.path() / "outer";
    const fs::path agent = outer / "agent";
    const fs::path file = agent / "Node_info";
    // The temporary stream closes at the end of its statement, so the file is complete when
    // provision returns.
    auto provision = [](const fs::path& dir, const std::string& secret) {
        fs::create_directories(dir);
        std::ofstream(dir / "Node_info") << "secret=" << secret << "\nip=127.0.0.1\n";
    };
    provision(agent, "s0");
    auto mgr = InitAuthManager(file.string());
    ASSERT_TRUE(mgr) << mgr.error().text();

    struct Case {
        const char* name;
        std::function<void(const std::string& secret)> replace;
    };
    // Each case must leave a Node_info holding the given secret at the same path, as the next one
    // starts from there. The lambdas capture local paths by reference and must not outlive the
    // test.
    const std::vector<Case> cases = {
        {"removed and made again",
         [&](const std::string& s) {
             fs::remove_all(agent);
             provision(agent, s);
         }},
        {"renamed away, a staged one renamed in",
         [&](const std::string& s) {
             provision(root.path() / "staged", s);
             fs::rename(agent, root.path() / "old");
             fs::rename(root.path() / "staged", agent);
             // The old directory is no longer watched.
             std::ofstream(root.path() / "old" / "Node_info") << "secret=stale\n";
         }},
        {"removed, then made again empty, the file written later",
         [&](const std::string& s) {
             fs::remove_all(agent);
             fs::create_directory(agent);
             std::ofstream(file) << "secret=" << s << "\nip=127.0.0.1\n";
         }},
        {"its parent removed and made again",
         [&](const std::string& s) {
             fs::remove_all(outer);
             provision(agent, s);
         }},
    };
    std::string previous = crypto::Sha256Hex("s0");
    const std::string stale = crypto::Sha256Hex("stale");
    for (size_t i = 0; i < cases.size(); ++i) {
        // The start state uses s0 and case i installs s(i+1), so each case has a secret of its
        // own: the first replaces s0 with s1, the last s3 with s4.
        const std::string secret = "s" + std::to_string(i + 1);
        const std::string next = crypto::Sha256Hex(secret);
        cases[i].replace(secret);
        // This wait comes first: the previous key is expected to fail only after the watcher has
        // picked up the new file.
        EXPECT_TRUE(eventually([&] { return (*mgr)->CheckFull(&next, "127.0.0.1").passed(); })) << cases[i].name;
        EXPECT_EQ(replyTo((*mgr)->CheckFull(&previous, "127.0.0.1")).status, 403) << cases[i].name;
        // The stale secret is written by the second case into the directory that was moved away.
        // Checking it from then on shows that writes there no longer reach the cache.
        EXPECT_EQ(replyTo((*mgr)->CheckFull(&stale, "127.0.0.1")).status, 403) << cases[i].name;
        previous = next;
    }
    (*mgr)->StopWatcher();
    EXPECT_TRUE(logs.contains("已重新监听目录 " + agent.string()));
}

// The iterator's own descriptor is listed too. Linux hands out the lowest free number, so two
// snapshots match when nothing leaked; if descriptor 3 leaked, the iterator would move to 4 and
// the set would grow.
std::set<std::string> openDescriptors() {
    std::set<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(e.path().filename());
    return fds;
}

TEST(FileReplace, KeepsTheModeAndNeverFollowsALinkAtTheTemporaryName) {
    test::TempDir dir;
    const std::string victim = dir.write("victim", "untouched");
    struct Case {
        const char* name;
        std::optional<mode_t> before;  // the file's mode, or no file
        mode_t after;
    };
    for (const Case& c : std::vector<Case>{
             {"existing 0640", 0640, 0640},
             {"existing 0644", 0644, 0644},
             {"new file", std::nullopt, 0600},
         }) {
        const std::string file = dir.file("Node_info");
        // Removes the file of the previous row, so the "new file" row really starts without one.
        std::filesystem::remove(file);
        if (c.before) {
            dir.write("Node_info", "old");
            // The mode given at creation depends on the umask, so it is set explicitly.
            ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
        }
        // Occupies the temporary name with a link to another file. A plain open for writing would
        // go through the link and overwrite the victim.
        ASSERT_EQ(::symlink(victim.c_str(), TemporaryNameFor(file).c_str()), 0) << c.name;

        // With keepExisting the given 0600 applies only when there is no file yet: an existing
        // 0644 stays 0644, and the new file gets 0600.
        ASSERT_TRUE(WriteFile(file, "new", {.mode = 0600, .keepExisting = true})) << c.name;
        EXPECT_EQ(test::TempDir::read(file), "new") << c.name;
        EXPECT_EQ(test::TempDir::read(victim), "untouched") << c.name;
        struct stat st {};
        // lstat examines the name itself, so a link left in the file's place would not pass as a
        // regular file.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(TemporaryNameFor(file)))) << c.name;
    }
}

// Each case makes one step of the replacement fail: open, write or rename. The error text has to
// begin with that step, and afterwards the descriptors and the temporary name must be as they were
// before the call.
TEST(FileReplace, FailuresLeaveNoDescriptorAndNoTemporaryFile) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // returns the path to replace
        std::string want;                      // the failing step
        // Cases that fail because of the path alone keep these defaults; the write case supplies a
        // longer text and its own setup and cleanup.
        std::string text = "secret=s\nip=127.0.0.1\n";
        std::function<void()> during = [] {};
        std::function<void()> after = [] {};
    };
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    std::vector<Case> cases = {
        {"the directory is missing", [&] { return dir.file("absent/Node_info"); }, "open "},
        {"a non-empty directory in the file's place: the rename fails",
         [&] {
             std::filesystem::create_directories(dir.file("occupied/inside"));
             return dir.file("occupied");
         },
         "rename "},
        // Beyond the file-size limit the write fails (EFBIG) instead of
        // raising SIGXFSZ while that signal is ignored.
        {"the write fails", [&] { return dir.write("Node_info", "old"); }, "write ", std::string(64 * 1024, 'x'),
         [&] {
             ::signal(SIGXFSZ, SIG_IGN);
             struct rlimit small = saved;
             // 64 KiB of text exceeds the 4096-byte limit, so the write cannot complete. Only the
             // soft limit is lowered, which lets the saved value be restored afterwards.
             small.rlim_cur = 4096;
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] {
             ::setrlimit(RLIMIT_FSIZE, &saved);
             ::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    for (const Case& c : cases) {
        const std::string path = c.prepare();
        // Taken after prepare, so that the comparison covers the write under test and not the
        // setup.
        const auto before = openDescriptors();
        c.during();
        auto st = WriteFile(path, c.text, {.mode = 0600, .keepExisting = true});
        // Restores the limit before the first assertion, because a failing ASSERT would return and
        // leave the rest of the process under the small limit.
        c.after();
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << c.name << ": " << st.error().text();
        EXPECT_EQ(openDescriptors(), before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(TemporaryNameFor(path)))) << c.name;
    }
    // The failed write went to the temporary file, so the original must still hold its old text.
    EXPECT_EQ(test::TempDir::read(dir.file("Node_info")), "old");
}

}  // namespace
}  // namespace vantrel::auth
