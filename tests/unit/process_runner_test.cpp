// The process runner against real programs.

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(Process, OutputExitStdinCwdEnv) {
    auto echo = RunProcess({"printf", "%s|", "a b", "$(x)", "`y`"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->out, "a b|$(x)|`y`|") << "arguments reach the program untouched, no shell";
    EXPECT_TRUE(echo->ok());

    auto fail = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail->exitCode, 3);
    EXPECT_EQ(fail->out, "out\n");
    EXPECT_EQ(fail->err, "err\n");
    EXPECT_EQ(fail->combined, "out\nerr\n");

    test::TempDir dir;
    ProcessOptions o;
    o.argv = {"sh", "-c", "cat; pwd; echo $VANTREL_X"};
    o.stdinData = std::string(200000, 'x');  // more than a pipe buffer
    o.workingDir = dir.path().string();
    o.env = {{"VANTREL_X", "set"}};
    auto r = RunProcess(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, std::string(200000, 'x') + dir.path().string() + "\nset\n");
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
}

}  // namespace
}  // namespace vantrel
