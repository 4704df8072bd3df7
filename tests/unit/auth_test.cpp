// Credential file, guards, binding and the watcher.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "core/crypto.h"
#include "utils/auth/auth_manager.h"
#include "utils/auth/credential_file.h"

namespace vantrel::auth {
namespace {

using namespace std::chrono_literals;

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
    for (const char* unbound : {"", "null", "NULL", "Null"}) EXPECT_TRUE(IsUnbound(unbound)) << unbound;
    EXPECT_FALSE(IsUnbound("127.0.0.1"));
}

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
        EXPECT_EQ(ParseCredentials(got).ip, "1.1.1.1") << c.text;
        EXPECT_EQ(ParseCredentials(got).secret, ParseCredentials(c.text).secret) << c.text;
    }
}

class Guard : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string file = dir.write("Node_info", "secret=s3cret\nip=null\n");
    std::string key = crypto::Sha256Hex("s3cret");
};

TEST_F(Guard, KeyChecksAndBinding) {
    test::LogCapture logs;
    AuthManager mgr(file);
    ASSERT_TRUE(mgr.loadConfig());

    auto none = mgr.CheckFull(nullptr, "127.0.0.1");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, R"({"code":401,"error":"未提供 API 密钥"})");
    std::string empty;
    EXPECT_EQ(mgr.CheckFull(&empty, "127.0.0.1").status, 401);

    std::string upper = key;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto bad = mgr.CheckFull(&upper, "127.0.0.1");
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.body, R"({"code":403,"error":"无效的 API 密钥"})");

    EXPECT_TRUE(mgr.CheckFull(&key, "127.0.0.2").pass);
    EXPECT_EQ(test::TempDir::read(file), "secret=s3cret\nip=127.0.0.2\n");
    EXPECT_TRUE(mgr.CheckFull(&key, "127.0.0.2").pass);
    auto other = mgr.CheckFull(&key, "127.0.0.3");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, R"({"code":403,"error":"非法的来源 IP，访问拒绝"})");
    // The key-only guard ignores the address.
    EXPECT_TRUE(mgr.CheckKeyOnly(&key, "127.0.0.3").pass);
    EXPECT_EQ(mgr.CheckKeyOnly(&upper, "127.0.0.3").status, 403);

    const std::string log = logs.text();
    EXPECT_NE(log.find("已自动绑定至发起请求的来源 IP: 127.0.0.2"), std::string::npos);
    EXPECT_NE(log.find("来源IP: 127.0.0.3, 预期IP: 127.0.0.2"), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos) << "the digest must never be logged";
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the secret must never be logged";
}

TEST_F(Guard, ConcurrentFirstCallersBindOnce) {
    for (int round = 0; round < 20; ++round) {
        dir.write("Node_info", "secret=s3cret\nip=null");
        AuthManager mgr(file);
        ASSERT_TRUE(mgr.loadConfig());
        std::atomic<int> go{0};
        GuardDecision a, b;
        std::thread ta([&] {
            go++;
            while (go < 2) {
            }
            a = mgr.CheckFull(&key, "127.0.0.2");
        });
        std::thread tb([&] {
            go++;
            while (go < 2) {
            }
            b = mgr.CheckFull(&key, "127.0.0.3");
        });
        ta.join();
        tb.join();
        ASSERT_NE(a.pass, b.pass);
        const auto& loser = a.pass ? b : a;
        const std::string winner = a.pass ? "127.0.0.2" : "127.0.0.3";
        // The loser either raced into the binder (500) or already saw the
        // winner's address (403); it is never let through.
        if (loser.status == 500) {
            EXPECT_EQ(loser.body, R"({"code":500,"error":"自动绑定IP失败: 节点已被其他 IP ()" + winner + R"() 抢先绑定"})");
        } else {
            EXPECT_EQ(loser.status, 403);
        }
        EXPECT_EQ(test::TempDir::read(file), "secret=s3cret\nip=" + winner);
    }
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
    auto d = mgr.CheckFull(&key, "127.0.0.2");
    EXPECT_EQ(d.status, 500);
    EXPECT_NE(d.body.find("自动绑定IP失败: "), std::string::npos);
    EXPECT_TRUE(IsUnbound(mgr.boundAddressForTesting()));
}

TEST(AuthInit, StartFailures) {
    test::TempDir dir;
    auto missing = InitAuthManager(dir.file("absent"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().rfind("启动失败: 无法加载鉴权文件 " + dir.file("absent") + ": ", 0), 0u);

    auto noSecret = InitAuthManager(dir.write("Node_info", "# secret=x\nsecret\nip=null\n"));
    ASSERT_FALSE(noSecret);
    EXPECT_EQ(noSecret.error().text(),
              "启动失败: 无法加载鉴权文件 " + dir.file("Node_info") + ": 配置文件中缺少 secret 字段");
}

// Waits until `pred` holds or a few seconds passed.
template <typename P>
bool eventually(P pred) {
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
    EXPECT_TRUE((*mgr)->CheckFull(&k1, "127.0.0.1").pass);

    // Key rotation by an in-place write.
    dir.write("Node_info", "secret=two\nip=127.0.0.1\n");
    EXPECT_TRUE(eventually([&] { return (*mgr)->CheckFull(&k2, "127.0.0.1").pass; }));
    EXPECT_EQ((*mgr)->CheckFull(&k1, "127.0.0.1").status, 403);
    EXPECT_TRUE(logs.contains("检测到 Node_info 文件发生变化，正在热重载内存配置..."));
    EXPECT_TRUE(logs.contains("热重载成功！"));

    // Replacement by rename, re-opening the binding.
    dir.write("staged", "secret=three\nip=null\n");
    std::filesystem::rename(dir.file("staged"), file);
    EXPECT_TRUE(eventually([&] { return (*mgr)->CheckKeyOnly(&k3, "x").pass; }));
    EXPECT_TRUE((*mgr)->CheckFull(&k3, "127.0.0.9").pass);
    EXPECT_EQ((*mgr)->CheckFull(&k3, "127.0.0.1").status, 403);

    // A broken file keeps the old cache.
    dir.write("Node_info", "nothing here\n");
    EXPECT_TRUE(eventually([&] { return logs.contains("热重载失败: 配置文件中缺少 secret 字段"); }));
    EXPECT_TRUE((*mgr)->CheckFull(&k3, "127.0.0.9").pass);
    (*mgr)->StopWatcher();
}

}  // namespace
}  // namespace vantrel::auth
