// The root password in a guest's seed: the password check, the user-data and
// meta-data edits, the refresh (files and image replaced only once the new
// image exists; the password never in a child's arguments or environment)
// and its serialisation with the network script's rebuild.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "../support/temp_dir.h"
#include "core/process.h"
#include "utils/seed/cloud_init.h"
#include "utils/seed/seed_password.h"
#include "utils/text/base64.h"

namespace vantrel {
namespace {

using test::TempDir;

// The hostile password of these tests: shell, YAML and regex-replacement
// characters, quotes, a backslash, a colon and a non-ASCII letter.
const std::string kHostile = "p$1 '\"\\ :\xc3\xa4";

// A child that cannot be started or does not end ok() yields text beginning with "<failed: ", so a
// comparison with expected output fails and shows the cause.
std::string run(const std::vector<std::string>& argv) {
    ProcessOptions p;
    p.argv = argv;
    auto r = RunProcess(p);
    if (!r || !r->ok()) return "<failed: " + (r ? r->combined() : r.error().text()) + ">";
    return r->out();
}

// The refused inputs fall into three groups: the empty password, control characters with Unicode
// line breaks and a noncharacter, and bytes that are not valid UTF-8.
TEST(SeedPassword, CheckPassword) {
    struct Case {
        std::string password;
        bool ok;
    };
    // The NUL case passes the length 3 explicitly, because a string built from the bare literal
    // would end at the NUL and hold just "a".
    const std::vector<Case> cases = {
        {kHostile, true},
        {"a: b # c", true},
        {"\xe5\xaf\x86\xe7\xa0\x81", true},  // 密码
        {"", false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"a\x1b[0m", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},      // NEL
        {"a\xe2\x80\xa8", false},  // LS
        {"a\xe2\x80\xa9", false},  // PS
        {"a\xef\xbf\xbf", false},  // U+FFFF
        {"a\xff", false},          // not UTF-8
        {"a\xc3", false},          // cut short
        {"a\xc0\xaf", false},      // overlong "/"
        {"a\xed\xa0\x80", false},  // surrogate
    };
    for (const auto& c : cases) {
        auto st = seed::CheckPassword(c.password);
        // The password is printed as Base64 because several cases hold control bytes or invalid
        // UTF-8 that would garble the test output.
        EXPECT_EQ(static_cast<bool>(st), c.ok) << text::Base64Encode(c.password);
        // The empty password is left out because find("") returns 0 on any text, so the check
        // would fail whatever the error says.
        if (!st && !c.password.empty()) {
            EXPECT_EQ(st.error().text().find(c.password), std::string::npos) << "the error quotes the password";
        }
    }
}

TEST(SeedPassword, ReplaceRootPassword) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    // In the second case the tab before "root:b" and the CR after "root:a" lie outside the
    // replaced part and survive. "rooty:", "#root:" and "x root:" do not count as root lines,
    // while the last "root:", with no value and no newline, is filled in.
    const std::vector<Case> cases = {
        {"list line", "chpasswd:\n  list: |\n    root:old\n  expire: False\n",
         "chpasswd:\n  list: |\n    root:" + kHostile + "\n  expire: False\n"},
        {"every root line, CRLF kept, others untouched",
         "root:a\r\n\troot:b\nrooty:c\n#root:d\nx root:e\nroot:",
         "root:" + kHostile + "\r\n\troot:" + kHostile + "\nrooty:c\n#root:d\nx root:e\nroot:" + kHostile},
        {"replacement syntax is literal", "    root:x\n", "    root:$& \\1 $1 ${0}\n"},
        {"no root line", "#cloud-config\n", "#cloud-config\n"},
    };
    for (const auto& c : cases) {
        // The password is picked by the case's name, so renaming that case here or in the table
        // alone would test it with kHostile. Its text would expand to matched groups if it were
        // used as a regex replacement format.
        const std::string pw = std::string(c.name) == "replacement syntax is literal" ? "$& \\1 $1 ${0}" : kHostile;
        EXPECT_EQ(seed::ReplaceRootPassword(c.in, pw), c.want) << c.name;
    }
}

TEST(SeedPassword, SetInstanceId) {
    EXPECT_EQ(seed::SetInstanceId("instance-id: web-1\nlocal-hostname: web-1\n", "kvm12-3f9a0c1d"),
              "instance-id: kvm12-3f9a0c1d\nlocal-hostname: web-1\n");
    // The three spaces after the colon stay, the old value goes together with its quotes, and the
    // same text on the local-hostname line is untouched. No final newline is added where the input
    // had none.
    EXPECT_EQ(seed::SetInstanceId("instance-id:   \"a: b\"\nlocal-hostname: \"a: b\"", "kvm1-00000000"),
              "instance-id:   kvm1-00000000\nlocal-hostname: \"a: b\"");
    // Without an instance-id line the text comes back unchanged; none is added.
    EXPECT_EQ(seed::SetInstanceId("local-hostname: x\n", "kvm1-00000000"), "local-hostname: x\n");
}

// Each test starts from a real seed for guest kvm12, built with genisoimage in a temporary
// directory, so that a refresh has files and an image to replace.
class SeedRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        seed::SeedRequest req;
        req.VmName = "kvm12";
        req.HostName = "web-1";
        req.Password = "old-pass";
        req.SshPort = 22;
        model::InterfaceConfig n;
        n.Mac = "52:54:00:12:34:56";
        n.IpList.push_back({{"10.0.0.12/24"}, ""});
        req.Network.Interfaces["eth0"] = n;
        // A fatal failure here makes gtest skip the test body, so no test runs against a half-made
        // seed.
        ASSERT_TRUE(seeds_.CreateCloudInitIso(req));
    }

    // The program is a parameter so that a test can put a failing script, a recorder or a missing
    // name in place of genisoimage.
    seed::SeedBuilder builder(const std::string& genisoimage) const {
        return seed::SeedBuilder(layout_, {genisoimage, std::chrono::seconds(60)});
    }
    std::string cfg(const std::string& name = "") const {
        return dir_.file("kvm12/config") + (name.empty() ? "" : "/" + name);
    }
    // A file that cannot be examined gives 0, which cannot match the expected 0600. The mask drops
    // the file type bits and keeps the permission and special bits.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Every file of the seed directory with its content.
    std::map<std::string, std::string> snapshot() const {
        // The sorted map makes two snapshots comparable, since directory_iterator promises no
        // order.
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(cfg())) files[e.path().filename()] = TempDir::read(e.path());
        return files;
    }
    // The -R option looks names up through Rock Ridge, which keeps lower-case names such as
    // user-data.
    std::string isoFile(const std::string& name) const {
        return run({"isoinfo", "-R", "-i", cfg("Cloud-Init.iso"), "-x", "/" + name});
    }

    // These members depend on their order: layout_ needs the path of dir_, and builder() reads
    // layout_ while seeds_ is initialised.
    TempDir dir_;
    const guest::GuestLayout layout_{dir_.path().string()};
    const seed::SeedBuilder seeds_ = builder("genisoimage");
};

TEST_F(SeedRefresh, PasswordAndInstanceIdByteForByte) {
    const std::string userBefore = TempDir::read(cfg("user-data"));
    ASSERT_TRUE(seeds_.ReSpawnPass("kvm12", kHostile));

    const std::string user = TempDir::read(cfg("user-data"));
    std::string want = userBefore;
    // The expected text comes from a plain string replacement on the old file, independent of the
    // code under test, so a change to any other byte shows up.
    want.replace(want.find("root:old-pass"), std::string("root:old-pass").size(), "root:" + kHostile);
    EXPECT_EQ(user, want) << "only the root line changes";
    EXPECT_NE(user.find("\n    root:" + kHostile + "\n"), std::string::npos);
    const std::string meta = TempDir::read(cfg("meta-data"));
    // The id becomes the guest name plus eight hex digits. cloud-init runs its per-instance
    // modules again when the instance id changes, which is what applies a new password at the next
    // boot.
    EXPECT_TRUE(std::regex_match(meta, std::regex("instance-id: kvm12-[0-9a-f]{8}\nlocal-hostname: web-1\n"))) << meta;

    EXPECT_EQ(isoFile("user-data"), user);
    EXPECT_EQ(isoFile("meta-data"), meta);
    EXPECT_EQ(isoFile("network-config"), seed::kNetworkConfig);
    EXPECT_EQ(modeOf(cfg("user-data")), 0600u);
    EXPECT_EQ(modeOf(cfg("Cloud-Init.iso")), 0600u);
    std::set<std::string> names;
    for (const auto& [name, content] : snapshot()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Cloud-Init.iso", "meta-data", "network-config", "user-data"}))
        << "no working directory left";

    // A second refresh gives another instance id.
    ASSERT_TRUE(seeds_.ReSpawnPass("kvm12", "second"));
    EXPECT_NE(TempDir::read(cfg("meta-data")), meta);
    EXPECT_NE(TempDir::read(cfg("user-data")).find("\n    root:second\n"), std::string::npos);
}

// A refused password, a failing genisoimage, a missing user-data: the seed
// stays exactly as it was (the old image included), and no error quotes
// the password.
TEST_F(SeedRefresh, FailuresLeaveTheSeedAsItWas) {
    const auto before = snapshot();
    // The script lies in the temporary root, outside kvm12/config, so it does not appear in the
    // snapshots.
    const std::string failing = dir_.write("genisoimage-failing", "#!/bin/sh\necho broken >&2\nexit 3\n");
    ASSERT_EQ(::chmod(failing.c_str(), 0755), 0);
    struct Case {
        const char* name;
        const seed::SeedBuilder* seeds;
        std::string password;
        std::string errorStart;
    };
    // The cases keep pointers to these builders, so both must be named objects that outlive the
    // loop.
    const auto failingSeeds = builder(failing);
    const auto missingSeeds = builder("genisoimage-does-not-exist");
    const std::vector<Case> cases = {
        {"line break", &seeds_, "new\nssh_authorized_keys: [k]", "密码不能包含换行符或控制字符"},
        {"not UTF-8", &seeds_, "new\xff", "密码不能包含换行符或控制字符"},
        {"genisoimage fails", &failingSeeds, kHostile, "重新生成 cloud-init iso 失败: exit status 3, 输出: broken"},
        {"genisoimage missing", &missingSeeds, kHostile, "重新生成 cloud-init iso 失败: "},
    };
    for (const auto& c : cases) {
        auto st = c.seeds->ReSpawnPass("kvm12", c.password);
        ASSERT_FALSE(st) << c.name;
        EXPECT_TRUE(st.error().text().starts_with(c.errorStart)) << c.name << ": " << st.error().text();
        EXPECT_EQ(st.error().text().find(c.password), std::string::npos) << c.name;
        // The snapshot covers meta-data too, so a failed refresh must not leave a new instance id
        // behind.
        EXPECT_EQ(snapshot(), before) << c.name;
    }

    // Removing the file already changes the directory, so this part checks that the image survives
    // instead of comparing snapshots.
    std::filesystem::remove(cfg("user-data"));
    auto st = seeds_.ReSpawnPass("kvm12", kHostile);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("读取原 user-data 失败: ")) << st.error().text();
    EXPECT_TRUE(std::filesystem::exists(cfg("Cloud-Init.iso")));
}

// genisoimage gets file names only: a stand-in records its arguments,
// its environment and the files it was given, then runs the real one.
TEST_F(SeedRefresh, PasswordNeverReachesTheChildsArgumentsOrEnvironment) {
    const std::string record = dir_.file("record");
    const std::string recorder = dir_.write("genisoimage-recording", "#!/bin/sh\n{ printf '%s\\n' \"$@\"; env; } >> '" +
                                                                         record + "'\nexec genisoimage \"$@\"\n");
    ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
    ASSERT_TRUE(builder(recorder).ReSpawnPass("kvm12", kHostile));
    const std::string seen = TempDir::read(record);
    // This proves that the recorder ran; with an empty record the two absence checks below would
    // pass for nothing.
    EXPECT_NE(seen.find("-volid\ncidata\n-joliet\n-rock\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(kHostile), std::string::npos);
    // Escaping the quotes would keep the whole password from matching, but its first three
    // characters would still be found.
    EXPECT_EQ(seen.find("p$1"), std::string::npos);
    EXPECT_NE(isoFile("user-data").find("root:" + kHostile + "\n"), std::string::npos);
}

// Password refreshes and network script rebuilds of one guest, from two
// threads at once: neither loses the other's change, so the seed ends with
// the last password and the last script, the image agreeing.
TEST_F(SeedRefresh, RefreshAndRebuildAreSerialised) {
    constexpr int kRounds = 25;
    auto scriptOf = [](int i) { return text::Base64Encode("echo script " + std::to_string(i) + "\n"); };
    // Each thread writes its own element and the elements are read after both joins, so no lock is
    // needed.
    std::vector<std::string> errors(2);
    std::thread passwords([&] {
        for (int i = 0; i < kRounds; ++i)
            if (auto st = seeds_.ReSpawnPass("kvm12", "pass-" + std::to_string(i)); !st) errors[0] = st.error().text();
    });
    // The rebuild is given the directory and the refresh the guest name, yet the two must exclude
    // each other on the same seed.
    std::thread scripts([&] {
        for (int i = 0; i < kRounds; ++i)
            if (auto st = seeds_.RebuildCloudInitISO(cfg(), scriptOf(i)); !st) errors[1] = st.error().text();
    });
    passwords.join();
    scripts.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    const std::string user = TempDir::read(cfg("user-data"));
    // The last round is 24, so the file must hold pass-24 and script 24. If one side wrote back
    // text read before the other's final write, one of the two would be an older value.
    EXPECT_NE(user.find("\n    root:pass-" + std::to_string(kRounds - 1) + "\n"), std::string::npos) << user;
    EXPECT_NE(user.find("echo '" + scriptOf(kRounds - 1) + "'"), std::string::npos) << user;
    EXPECT_EQ(isoFile("user-data"), user);
}

}  // namespace
}  // namespace vantrel
