// End-to-end tests of kelto_shell sessions that share one database file with another shell or
// with a handle of the test's own: a shell idle at its prompt lets another session commit and
// then sees that commit; a closing commit waits for a reader that leaves within the shell's
// busy timeout; a closing commit that meets a reader past the timeout rolls back, says so on
// standard error and exits with status 1, whichever way the session ended.
#include "tests/support/held_handle.h"
#include "tests/support/live_shell.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

// The session that every test starts from: x is 1 in the file.
void MakeDatabase(const ScratchDir &dir) {
    const ShellRun run = RunShell("SET x 1\n", {kScratchDbName}, dir.Dir());
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(EndsWith(run.out, kPrompt + "true\n" + kPrompt + kExit)) << run.out;
}

// What a new session reads for the keys, as the shell renders MGET.
std::string ReadBack(const ScratchDir &dir, const std::string &sKeys) {
    const ShellRun run = RunShell("MGET " + sKeys + "\n", {kScratchDbName}, dir.Dir());
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string sHead = Banner() + kPrompt, sTail = kPrompt + kExit;
    if (run.out.size() < sHead.size() + sTail.size() || !EndsWith(run.out, sTail))
        return "unexpected output: " + run.out;
    return run.out.substr(sHead.size(), run.out.size() - sHead.size() - sTail.size());
}

// Session A ran "SET b 2" and ended: it exited cleanly, its commit reached the file and left
// no journal.
void ExpectCommittedB(const ScratchDir &dir, const ShellRun &a) {
    EXPECT_TRUE(a.exited);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, Banner() + kPrompt + "true\n" + kPrompt + kExit);
    EXPECT_FALSE(dir.JournalLeft());
    EXPECT_EQ(ReadBack(dir, "x b"), Array({"1", "2"}));
}

// Lines that make a live shell's buffered output reach the test: they fill its buffer.
std::string Filler() {
    std::string s;
    for (int i = 0; i < 32; i++)
        s += "ECHO " + std::string(4000, 'f') + "\n";
    return s;
}

// Shell B reads a key and sits at its prompt while shell A changes the file and ends: A's
// commit does not wait for B, and B, still open, reads what A committed.
TEST(ShellSharing, ShellIdleAtItsPromptLetsAnotherCommitAndSeesIt) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(dir));

    LiveShell b;
    ASSERT_TRUE(b.Start({kScratchDbName}, dir.Dir()));
    b.Send("GET x\nECHO first-read\n" + Filler());
    ASSERT_TRUE(b.WaitForOutput("first-read\n")) << b.Out() << b.Err();
    EXPECT_TRUE(b.Out().starts_with(Banner() + kPrompt + "1\n" + kPrompt + "first-read\n"))
        << b.Out().substr(0, Banner().size() + 40);

    const ShellRun a = RunShell("SET b 2\n", {kScratchDbName}, dir.Dir());
    ExpectCommittedB(dir, a);

    b.Send("GET b\nECHO second-read\n" + Filler());
    ASSERT_TRUE(b.WaitForOutput("second-read\n")) << b.Err();
    const std::string sOut = b.Out();
    const std::string sRead = sOut.substr(0, sOut.find(kPrompt + "second-read\n"));
    EXPECT_TRUE(EndsWith(sRead, kPrompt + "2\n"))
        << "B does not see A's commit: " << sRead.substr(sRead.rfind(kPrompt));
    const ShellRun sB = b.Finish();
    EXPECT_TRUE(sB.exited);
    EXPECT_EQ(sB.status, 0) << sB.err;
    EXPECT_EQ(sB.err, "");
    EXPECT_TRUE(EndsWith(sB.out, kPrompt + kExit));
}

// A reader holds its lock while the shell's closing commit starts, and leaves a second later:
// the commit waits for it (the shell's busy timeout is 5 seconds) and succeeds.
TEST(ShellSharing, ClosingCommitWaitsForAReaderThatLeaves) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(dir));
    HeldHandle reader(dir);
    ASSERT_EQ(reader.Hold(), "1");

    LiveShell a;
    ASSERT_TRUE(a.Start({kScratchDbName}, dir.Dir()));
    a.Send("SET b 2\n\n");
    // The shell shows its closing message before it commits.
    ASSERT_TRUE(a.WaitForOutput(kExit)) << a.Out() << a.Err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(reader.Release(), KELTO_OK);

    const ShellRun run = a.Finish();
    ExpectCommittedB(dir, run);
}

// How a session that changed the file ends while a reader holds its lock past the wait.
struct RefusedCase {
    const char *zName;
    std::string sInput;
    std::string sOut; // after the banner
};

void PrintTo(const RefusedCase &c, std::ostream *pOut) {
    *pOut << c.zName;
}

const std::string kAbortLog = "ABORT: -Error- User request an operation abort\n"
                              "Kelto command 'ABORT' request an operation abort\n\n";

const RefusedCase aRefused[] = {
    {"end_of_input", "SET b 2\n", kPrompt + "true\n" + kPrompt + kExit},
    {"blank_line", "SET b 2\n\nECHO not-run\n", kPrompt + "true\n" + kPrompt + kExit},
    {"failing_line", "SET b 2\nABORT\nECHO not-run\n", kPrompt + "true\n" + kPrompt + kAbortLog},
};

class ShellSharingRefused : public ::testing::TestWithParam<RefusedCase> {};

// The shell's wait is shortened to 200 ms through its environment; the reader leaves only
// after the shell has ended. The closing commit fails: the shell prints the error log and the
// rollback message on standard error and exits with status 1, and the change is gone.
TEST_P(ShellSharingRefused, ClosingCommitPastTheBusyTimeoutRollsBack) {
    const RefusedCase &c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(dir));
    const std::string sBefore = dir.DbBytes();
    {
        HeldHandle reader(dir);
        ASSERT_EQ(reader.Hold(), "1");
        const ShellRun run =
            RunShell(c.sInput, {kScratchDbName}, dir.Dir(), {"KELTO_BUSY_TIMEOUT_MS=200"});
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, Banner() + c.sOut);
        // The error log's lines of the refused commit come first.
        EXPECT_TRUE(EndsWith(run.err, kCommitFailed)) << run.err;
        EXPECT_GT(run.err.size(), kCommitFailed.size()) << "no error log: " << run.err;
        EXPECT_FALSE(dir.JournalLeft());
        EXPECT_EQ(reader.Read(), "1") << "the reader's view changed";
        EXPECT_EQ(reader.Release(), KELTO_OK);
    }
    EXPECT_EQ(dir.DbBytes(), sBefore);
    EXPECT_EQ(ReadBack(dir, "x b"), Array({"1", "<null>"}));
}

INSTANTIATE_TEST_SUITE_P(ShellSharing, ShellSharingRefused, ::testing::ValuesIn(aRefused),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) {
                             return std::string(info.param.zName);
                         });

} // namespace

#endif
