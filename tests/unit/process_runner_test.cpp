// The process runner against real programs.

#include <gtest/gtest.h>

#include <filesystem>

#include <pthread.h>
#include <signal.h>

#include <sstream>

#include "../support/temp_dir.h"
#include "core/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(Process, OutputExitStdinCwdEnv) {
    auto echo = RunProcess({"printf", "%s|", "a b", "$(x)", "`y`"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->out(), "a b|$(x)|`y`|") << "arguments reach the program untouched, no shell";
    EXPECT_TRUE(echo->ok());

    auto fail = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail->exitCode, 3);
    EXPECT_EQ(fail->out(), "out\n");
    EXPECT_EQ(fail->err(), "err\n");
    EXPECT_EQ(fail->combined(), "out\nerr\n");

    test::TempDir dir;
    ProcessOptions o;
    o.argv = {"sh", "-c", "cat; pwd; echo $VANTREL_X"};
    o.stdinData = std::string(200000, 'x');  // more than a pipe buffer
    o.workingDir = dir.path().string();
    o.env = {{"VANTREL_X", "set"}};
    auto r = RunProcess(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out(), std::string(200000, 'x') + dir.path().string() + "\nset\n");
}

TEST(Process, TimeoutKillsTheGroupAndMissingProgramIsAnError) {
    auto t0 = std::chrono::steady_clock::now();
    auto slow = RunProcess({"sh", "-c", "sleep 30 & sleep 30"}, 200ms);
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->timedOut);
    EXPECT_FALSE(slow->ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

    auto missing = RunProcess({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(RunProcess(std::vector<std::string>{}));

    ProcessOptions nowhere;
    nowhere.argv = {"/bin/true"};
    nowhere.workingDir = "/nonexistent/dir";
    EXPECT_FALSE(RunProcess(nowhere)) << "a working directory that cannot be entered is an error";
}

// The child's exit, not the end of its output, ends a run: a child that
// closes its pipes and keeps running is killed at its time-out and reaped;
// one that exits while a grandchild holds the pipes is not waited for.
TEST(Process, PipesClosedEarlyOrHeldByAGrandchild) {
    test::TempDir dir;
    const std::string pidFile = dir.file("pid");
    auto t0 = std::chrono::steady_clock::now();
    auto closed = RunProcess({"sh", "-c", "echo $$ > '" + pidFile + "'; exec >&- 2>&-; exec sleep 30"}, 300ms);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    const std::string pid = test::TempDir::read(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n'))))
        << "killed and reaped, not left a zombie";

    t0 = std::chrono::steady_clock::now();
    auto held = RunProcess({"sh", "-c", "sleep 30 & echo $! > '" + pidFile + "'; echo done"}, 60s);
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string grandchild = test::TempDir::read(pidFile);
    if (!grandchild.empty()) ::kill(std::stoi(grandchild), SIGKILL);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->ok());
    EXPECT_EQ(held->out(), "done\n");
    EXPECT_LT(took, 20s) << "the grandchild's pipe is not waited on until the time-out";
}

// Output is kept once, in arrival order, up to the limit; the rest is read
// and dropped so the program still runs to its end.
TEST(Process, OutputIsCappedAndKeptOnce) {
    ProcessOptions o;
    o.argv = {"sh", "-c", "head -c 3000000 /dev/zero; echo tail >&2"};
    o.outputLimit = 1000;
    auto r = RunProcess(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok());
    EXPECT_TRUE(r->truncated);
    EXPECT_EQ(r->combined().size(), 1000u);
    EXPECT_EQ(r->out(), std::string(1000, '\0'));
    EXPECT_EQ(r->err(), "");

    auto mixed = RunProcess({"sh", "-c", "echo a; echo b >&2; echo c"});
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(mixed->truncated);
    EXPECT_EQ(mixed->out(), "a\nc\n");
    EXPECT_EQ(mixed->err(), "b\n");
    EXPECT_EQ(mixed->combined().size(), 6u);
}

// The child starts in a process group of its own, with no signal blocked
// and SIGPIPE at its default action, whatever the agent's own settings.
TEST(Process, ChildSignalStateAndGroup) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto prev = ::signal(SIGPIPE, SIG_IGN);
    auto r = RunProcess({"sh", "-c", "grep -E '^(SigBlk|SigIgn):' /proc/$$/status; ps -o pgid= -p $$; echo $$"}, 10s);
    ::signal(SIGPIPE, prev);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(r && r->ok()) << (r ? r->combined() : r.error().text());
    EXPECT_NE(r->out().find("SigBlk:\t0000000000000000"), std::string::npos) << r->out();
    // SIGPIPE is signal 13: bit 12 of the ignored mask (0x1000).
    const auto ign = r->out().find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    EXPECT_EQ(std::stoull(r->out().substr(ign + 8, 16), nullptr, 16) & 0x1000ull, 0ull) << r->out();
    std::istringstream rest(r->out().substr(r->out().find('\n', r->out().find("SigIgn:")) + 1));
    long pgid = 0, pid = -1;
    rest >> pgid >> pid;
    EXPECT_EQ(pgid, pid) << r->out();
}

}  // namespace
}  // namespace vantrel
