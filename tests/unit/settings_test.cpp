/*
 * Checks how TOML settings text becomes a settings record, and when a file holding secrets draws a
 * warning. LoadSettings takes a path, while ParseSettings takes the text plus the file name that
 * its errors quote; both give a result that must be tested before it is dereferenced. Rejected
 * texts are matched against errors that start with the file name and line. The secret-file cases
 * work on real files in a temporary directory, because the verdict depends on permission bits.
 */
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/secret_file.h"
#include "core/settings.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

TEST(Settings, MissingFileMeansDefaults) {
    test::TempDir dir;
    // The path is built but nothing is written there: a missing file must load as a success
    // carrying the defaults, not as an error.
    auto s = LoadSettings(dir.file("absent.toml"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->listen, ":2233");
    EXPECT_EQ(s->credential_file, "/home/Vantrel-Agent/Node_info");
    EXPECT_EQ(s->database_file, "/var/lib/vantrel/vantrel-network.db");
    EXPECT_EQ(s->influx_url, "http://127.0.0.1:8086");
    EXPECT_EQ(s->influx_org, "ZYN");
    EXPECT_EQ(s->influx_node_bucket, "NodeStatus");
    EXPECT_EQ(s->influx_vm_bucket, "VmStatus");
    EXPECT_EQ(s->node_id, "Vantrel-Node-01");
    EXPECT_TRUE(s->influx_token.empty());
    EXPECT_EQ(s->ceph_conf, "/etc/ceph/ceph.conf");
    EXPECT_TRUE(s->ceph_pools.empty());
    EXPECT_EQ(s->ovs_rundir, "/var/run/openvswitch");
    EXPECT_EQ(s->storage_local_roots, std::vector<std::string>{"/image"});
}

TEST(Settings, ListsOfStrings) {
    auto ok = ParseSettings("[storage]\nlocal_roots = [\"/srv/a\", \"/srv/b\"]\n", "a.toml");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->storage_local_roots, (std::vector<std::string>{"/srv/a", "/srv/b"}));
    // An explicit empty list replaces the default of /image instead of falling back to it.
    auto none = ParseSettings("[storage]\nlocal_roots = []\n", "a.toml");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->storage_local_roots.empty());
    for (const char* bad : {"[storage]\nlocal_roots = \"/srv/a\"\n", "[storage]\nlocal_roots = [\"/a\", 1]\n"}) {
        auto r = ParseSettings(bad, "a.toml");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "a.toml:2: setting \"storage.local_roots\" must be a list of strings");
    }
}

TEST(Settings, ValuesAndErrors) {
    auto ok =
        ParseSettings("listen = \"127.0.0.1:9000\"\n[http]\nbody_limit = 1024\n[influx]\ntoken = \"t\"\n", "a.toml");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->listen, "127.0.0.1:9000");
    EXPECT_EQ(ok->http_body_limit, 1024);
    EXPECT_EQ(ok->influx_token, "t");

    auto companions = ParseSettings(
        "[ceph]\nconf = \"/bed/ceph.conf\"\npools = [\"rbd\", \"vms\"]\n[ovs]\nrundir = \"/bed/run\"\n", "b.toml");
    ASSERT_TRUE(companions) << companions.error().text();
    EXPECT_EQ(companions->ceph_conf, "/bed/ceph.conf");
    EXPECT_EQ(companions->ceph_pools, (std::vector<std::string>{"rbd", "vms"}));
    EXPECT_EQ(companions->ovs_rundir, "/bed/run");

    struct Case {
        const char* text;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {"listen = \":1\"\n\nlisten_typo = 1\n", "a.toml:3: unknown setting \"listen_typo\""},
             {"[http]\nbody_limitt = 1\n", "a.toml:2: unknown setting \"http.body_limitt\""},
             {"listen = 5\n", "a.toml:1: setting \"listen\" must be a string"},
             {"listen = \"x\n", "a.toml:1:"},
             {"[ceph]\npools = \"rbd\"\n", "a.toml:2: setting \"ceph.pools\" must be a list of strings"},
             {"[ceph]\npools = [\"rbd\", 1]\n", "a.toml:2: setting \"ceph.pools\" must be a list of strings"},
         }) {
        auto r = ParseSettings(c.text, "a.toml");
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    }
}

// A file holding a secret is named when others may read it (through a
// link too); the group may, and a missing file is left to whoever reads it.
TEST(SecretFiles, WarnedWhenOthersMayRead) {
    test::TempDir dir;
    struct Case {
        mode_t mode;
        bool warned;
    };
    for (const Case c : {Case{0644, true}, Case{0604, true}, Case{0640, false}, Case{0600, false}, Case{0400, false}}) {
        // The trace prints the mode in decimal: a failure for 0644 shows up as 420.
        SCOPED_TRACE(c.mode);
        const std::string path = dir.write("vantrel.toml", "[influx]\ntoken = \"t\"\n");
        // The mode is set after writing, because permissions given at creation are narrowed by the
        // umask.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto w = SecretFileWarning(path, "配置 (令牌与密钥)");
        ASSERT_EQ(w.has_value(), c.warned);
        if (w) {
            EXPECT_NE(w->find(path), std::string::npos) << *w;
            EXPECT_NE(w->find("其他用户可读"), std::string::npos) << *w;
            char octal[8];
            // Padding to four digits keeps the leading zero, so mode 0604 is looked for as "0604"
            // and not "604".
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_NE(w->find(octal), std::string::npos) << *w;
        }
    }
    const std::string link = dir.file("link.toml");
    ASSERT_EQ(::symlink(dir.file("vantrel.toml").c_str(), link.c_str()), 0);
    // The loop leaves the file at 0400, which draws no warning, so it is opened to others again
    // before the link is checked.
    ASSERT_EQ(::chmod(dir.file("vantrel.toml").c_str(), 0644), 0);
    EXPECT_TRUE(SecretFileWarning(link, "x"));
    EXPECT_FALSE(SecretFileWarning(dir.file("absent"), "x"));
    EXPECT_FALSE(SecretFileWarning("", "x"));
}

}  // namespace
}  // namespace vantrel
