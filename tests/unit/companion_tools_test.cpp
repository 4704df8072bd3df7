// How the agent runs the Ceph and Open vSwitch clients: the cluster and run
// directory come from its settings, never from its environment; failures
// carry the program's own message; images outside the allowed pools and
// images in use are refused; QEMU's rbd: names cannot be misread. The
// programs are stand-in scripts that record what they were given.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "../support/temp_dir.h"
#include "core/process_text.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/rbd_tool.h"
#include "utils/network/ovs_tools.h"

namespace vantrel {
namespace {

using test::TempDir;

// An executable shell script in `dir`.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    // The shebang lets the file be started directly as a program; the chmod that follows adds the
    // execute permission this needs.
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

class CephClientTest : public ::testing::Test {
protected:
    // The CephClient values passed in list the configuration file, user, keyring and allowed
    // pools, in that order. tools_ is replaced as a whole, so no setting of an earlier case
    // carries over.
    void use(const std::string& rbd, disk::CephClient ceph) {
        tools_ = disk::DiskTools({"qemu-img", rbd, std::chrono::seconds(30), std::move(ceph)}, {}, nullptr);
    }

    TempDir dir_;
    disk::DiskTools tools_;
};

TEST_F(CephClientTest, RbdIsToldTheClusterAndItsFailuresCarryItsMessage) {
    // A cluster named by the environment must not be the one reached.
    ::setenv("CEPH_CONF", "/nonexistent/from-the-environment.conf", 1);
    ::setenv("CEPH_ARGS", "--conf /nonexistent/from-the-environment.conf", 1);
    const std::string args = dir_.file("args");
    // The script records CEPH_ARGS and then each argument on its own line, so the comparison shows
    // order and word boundaries. It exits with 2 and a padded message unless the first argument is
    // --conf.
    const std::string rbd = script(dir_, "rbd",
                                   "printf '%s\\n' \"CEPH_ARGS=$CEPH_ARGS\" \"$@\" > '" + args + "'\n" +
                                       "[ \"$1\" = --conf ] || { echo '  rbd: no conf given  ' >&2; exit 2; }\n");
    use(rbd, {"/etc/bed/ceph.conf", "vantrel", "/etc/bed/keyring", {}});
    ASSERT_TRUE(disk::RunRbd(tools_, {"info", "rbd/a"}));
    // The first line is empty after the equals sign although the test set CEPH_ARGS, so the
    // variable was cleared or emptied for the child.
    EXPECT_EQ(TempDir::read(args),
              "CEPH_ARGS=\n--conf\n/etc/bed/ceph.conf\n--id\nvantrel\n--keyring\n/etc/bed/keyring\ninfo\nrbd/a\n");

    // Unset settings add nothing: rbd's own search applies.
    use(rbd, {"", "", "", {}});
    auto r = disk::RunRbd(tools_, {"info", "rbd/a"});
    ASSERT_FALSE(r);
    // The script padded its message with spaces and a newline; the error text carries it trimmed,
    // behind the exit status.
    EXPECT_EQ(r.error().text(), "exit status 2: rbd: no conf given");
    EXPECT_EQ(TempDir::read(args), "CEPH_ARGS=\ninfo\nrbd/a\n");
    ::unsetenv("CEPH_CONF");
    ::unsetenv("CEPH_ARGS");
}

TEST_F(CephClientTest, ImagesOutsideTheAllowedPoolsAreRefused) {
    // rbd is never run for a refused image.
    const std::string ran = dir_.file("ran");
    // The script leaves a marker file when it runs, which is how the check at the end can tell
    // that no refusal came from rbd itself.
    use(script(dir_, "rbd", "touch '" + ran + "'\nexit 1\n"), {"/c", "", "", {"rbd", "vms"}});
    // Covers a plain image, one without a pool, one inside a namespace and one with a snapshot.
    // The bare name "a" passes with rbd on the list.
    for (const char* ok : {"rbd/a", "a", "vms/ns/a", "vms/a@snap"}) EXPECT_TRUE(disk::CheckCephPool(tools_, ok)) << ok;
    auto st = disk::CheckCephPool(tools_, "images/a@v1");
    ASSERT_FALSE(st);
    // The message names the pool on its own, taken from before the slash, and lists the allowed
    // pools in the order configured.
    EXPECT_EQ(st.error().text(), "拒绝操作 Ceph 镜像 images/a@v1: 存储池 images 不在允许的存储池 [rbd, vms] 之内");

    model::DataDisk d;
    d.Path = "images/x";
    d.SizeGB = 1;
    EXPECT_EQ(disk::CreateCephDataDisk(tools_, d).error().text(),
              "拒绝操作 Ceph 镜像 images/x: 存储池 images 不在允许的存储池 [rbd, vms] 之内");
    EXPECT_FALSE(disk::DelCephDisk(tools_, "images/x"));
    model::SystemDisk sys;
    sys.Path = "images/y";
    // The backing image is in an allowed pool, so the refusal below has to come from the target in
    // Path.
    sys.BackingFile = "rbd/base@v1";
    sys.SizeGB = 1;
    EXPECT_FALSE(disk::CreateCephSysDisk(tools_, sys));
    // Creating a data disk, deleting an image and creating a system disk were all refused before
    // the program was started.
    EXPECT_FALSE(std::filesystem::exists(ran));

    use("rbd", {"/c", "", "", {}});
    EXPECT_TRUE(disk::CheckCephPool(tools_, "images/a")) << "no pools configured: any pool";
}

// The checks read rbd's JSON; both shapes `rbd lock ls` has had are read.
TEST_F(CephClientTest, ImagesWithWatchersOrLocksAreInUse) {
    struct Case {
        const char* name;
        const char* status;
        const char* locks;
        std::string want;  // empty: free
    };
    // An image counts as free only when both answers can be read and both are empty. A watcher, a
    // lock in either format, or text that is not JSON each lead to a refusal with its own reason.
    const std::vector<Case> cases = {
        {"free", R"({"watchers":[]})", "[]", ""},
        {"free, old lock format", R"({"watchers":[]})", "{}", ""},
        {"watched", R"({"watchers":[{"address":"127.0.0.1:0/42","client":4157,"cookie":1}]})", "[]",
         "拒绝删除 Ceph 镜像 rbd/a: 它正被使用 (watchers: client.4157 127.0.0.1:0/42)"},
        {"locked", R"({"watchers":[]})", R"([{"id":"l1","locker":"client.9","address":"10.0.0.9:0/7"}])",
         "拒绝删除 Ceph 镜像 rbd/a: 它持有锁 (locks: client.9 10.0.0.9:0/7)"},
        {"locked, old format", R"({"watchers":[]})", R"({"l1":{"locker":"client.9","address":"10.0.0.9:0/7"}})",
         "拒绝删除 Ceph 镜像 rbd/a: 它持有锁 (locks: client.9 10.0.0.9:0/7)"},
        {"unreadable", "not json", "[]",
         "拒绝删除 Ceph 镜像 rbd/a: 无法确认它未被使用: 无法解析 rbd status 的输出: not json"},
    };
    for (const auto& c : cases) {
        // The shell case looks for the word anywhere in the joined arguments, so the answer does
        // not depend on its position. The JSON is put between single quotes, so a case's text must
        // not contain one.
        const std::string rbd = script(dir_, "rbd",
                                       std::string("case \"$*\" in\n") + "*status*) echo '" + c.status +
                                           "' ;;\n*lock*) echo '" + c.locks + "' ;;\nesac\n");
        use(rbd, {"", "", "", {}});
        // The last argument is the verb placed in the message: 删除 gives 拒绝删除 here, and 覆盖 gives
        // 拒绝覆盖 below.
        auto st = disk::CheckImageIdle(tools_, "rbd/a", "删除");
        if (c.want.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().text(), c.want) << c.name;
        }
    }
    // rbd failing to answer is not a free image either.
    use(script(dir_, "rbd", "echo 'rbd: cluster unreachable' >&2; exit 110\n"), {"", "", "", {}});
    auto st = disk::CheckImageIdle(tools_, "rbd/a", "覆盖");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "拒绝覆盖 Ceph 镜像 rbd/a: 无法确认它未被使用: exit status 110: rbd: cluster unreachable");
}

TEST_F(CephClientTest, QemuNames) {
    struct Case {
        const char* image;
        disk::CephClient ceph;
        const char* want;  // nullptr: refused
    };
    // In QEMU's rbd: syntax a colon starts an option, a backslash escapes and @ introduces a
    // snapshot. Names or settings containing them where they could be misread are refused, not
    // escaped. An empty setting adds no option, so the third case ends after the image.
    const std::vector<Case> cases = {
        {"rbd/a", {"/etc/ceph/ceph.conf", "", "", {}}, "rbd:rbd/a:conf=/etc/ceph/ceph.conf"},
        {"vms/ns/a@s1", {"/c.conf", "agent", "/k", {}}, "rbd:vms/ns/a@s1:conf=/c.conf:id=agent:keyring=/k"},
        {"rbd/a", {"", "", "", {}}, "rbd:rbd/a"},
        {"a", {"/c", "", "", {}}, nullptr},                 // no pool: QEMU requires one
        {"rbd/a:conf=/evil", {"/c", "", "", {}}, nullptr},  // an option smuggled in
        {"rbd/a\\", {"/c", "", "", {}}, nullptr},
        {"rbd/a@s@t", {"/c", "", "", {}}, nullptr},
        {"rbd/a", {"/etc/a:b/ceph.conf", "", "", {}}, nullptr},
        {"rbd/a", {"/etc/ceph@x/ceph.conf", "", "", {}}, nullptr},
        {"rbd/a", {"/c", "x:keyring=/tmp/k", "", {}}, nullptr},
    };
    for (const auto& c : cases) {
        use("rbd", c.ceph);
        auto name = disk::QemuRbdName(tools_.Ceph(), c.image);
        if (c.want) {
            ASSERT_TRUE(name) << c.image << ": " << name.error().text();
            EXPECT_EQ(*name, c.want);
        } else {
            // The streamed *name is evaluated only when this check fails, which is exactly when
            // name holds a value.
            EXPECT_FALSE(name) << c.image << " with conf " << c.ceph.conf << " user " << c.ceph.user << ": " << *name;
        }
    }
}

TEST(OvsTools, RunDirectoryComesFromTheSettings) {
    TempDir dir;
    ::setenv("OVS_RUNDIR", "/nonexistent/from-the-environment", 1);
    // Printing the variable from inside the child shows which run directory the program really
    // received.
    const std::string vsctl = script(dir, "ovs-vsctl", "echo \"$OVS_RUNDIR $*\"\n");
    const std::string ofctl = script(dir, "ovs-ofctl", "echo \"ovs-ofctl: $1: failed\" >&2\nexit 1\n");
    const utils::OvsTools ovs({vsctl, ofctl, "/run/bed/ovs", std::chrono::seconds(30)});
    auto out = ovs.RunOvsVsctl({"show"});
    ASSERT_TRUE(out) << out.error().text();
    // The configured directory replaced the one set above. Standard output keeps its final
    // newline, unlike the error text below.
    EXPECT_EQ(*out, "/run/bed/ovs show\n");
    auto err = ovs.RunOvsOfctl({"del-flows", "br-x"});
    ASSERT_FALSE(err);
    // The script prints its first argument, so this also shows that nothing was placed before
    // del-flows.
    EXPECT_EQ(err.error().text(), "exit status 1: ovs-ofctl: del-flows: failed");
    ::unsetenv("OVS_RUNDIR");
}

TEST(ProcessText, ProgramMessageIsTrimmedAndBounded) {
    // Builds a result with exit code 3 and the given error output. The longest text used here is
    // 7004 bytes, far below the 1 << 20 passed along.
    auto withErr = [](std::string err) {
        ProcessResult r;
        r.exitCode = 3;
        r.append(true, err, 1 << 20);
        return r;
    };
    ProcessResult r;
    r.exitCode = 3;
    // With no message, or one of white space only as in the next check, the text stops after the
    // status with no colon.
    EXPECT_EQ(ProcessFailureText(r, std::chrono::seconds(1)), "exit status 3");
    r = withErr(" \n\t ");
    EXPECT_EQ(ProcessFailureText(r, std::chrono::seconds(1)), "exit status 3");
    r = withErr("\n  first line\nlast line \n");
    // Only the ends are trimmed; the line break between the two lines stays.
    EXPECT_EQ(ProcessFailureText(r, std::chrono::seconds(1)), "exit status 3: first line\nlast line");
    // Long output keeps its end (where a tool says what went wrong) and
    // never starts inside a UTF-8 sequence.
    r = withErr(std::string(5000, 'x') + "错误" + std::string(1994, 'y') + "END");
    // The last 2000 bytes are kept: 3 for 误, 1994 for the y run and 3 for END. The cut falls
    // exactly between the two characters, so 误 survives whole.
    EXPECT_EQ(ProgramMessage(r), "...误" + std::string(1994, 'y') + "END");
    r = withErr(std::string(5000, 'x') + "错误" + std::string(1995, 'y') + "END");
    // With one more y the 2000-byte cut lands inside 误. Its two leftover bytes are dropped, which
    // leaves 1998 bytes of text.
    EXPECT_EQ(ProgramMessage(r), "..." + std::string(1995, 'y') + "END");
    // The exit code is still 3, yet the timeout text takes precedence, with the program's
    // shortened message behind it. The 7 comes from the duration passed in.
    r.timedOut = true;
    EXPECT_TRUE(ProcessFailureText(r, std::chrono::seconds(7)).starts_with("运行超过 7 秒未结束，已终止: ..."));
}

}  // namespace
}  // namespace vantrel
