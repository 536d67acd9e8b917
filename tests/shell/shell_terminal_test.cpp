// End-to-end tests of kelto_shell at a terminal (a pseudo-terminal of the test's, POSIX only):
// a line edited with the line editor and recalled from its history, Ctrl-C at the prompt that
// drops the line being typed and keeps the session and its transaction, and Ctrl-C that stops
// a command waiting for another process's lock.
#include "tests/support/held_handle.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#if defined(KELTO_SHELL_PATH) && !defined(_WIN32)

namespace {

// True when the shell was built with a line editor, as its --version says.
bool HasLineEditor() {
    const ShellRun run = RunShell("", {"--version"});
    return run.out.find("line editing: none") == std::string::npos;
}

// What a new session reads for the keys, as the shell renders MGET.
std::string ReadBack(const ScratchDir &dir, const std::string &sKeys) {
    const ShellRun run = RunShell("", {"-c", "MGET " + sKeys, kScratchDbName}, dir.Dir());
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// A shell on a terminal, started on the scratch directory's database and shown its first
// prompt.
void StartAtPrompt(TerminalShell *pShell, const ScratchDir &dir,
                   const ChildEnvironment &aEnv = {}) {
    ASSERT_TRUE(pShell->Start({kScratchDbName}, dir.Dir(), aEnv));
    ASSERT_TRUE(pShell->WaitFor(" Simple Kelto Shell")) << pShell->Shown();
    ASSERT_TRUE(pShell->WaitFor(kPrompt)) << pShell->Shown();
}

// Types a whole line at the prompt and waits for its result lines and the next prompt.
::testing::AssertionResult RunTyped(TerminalShell *pShell, const std::string &sKeys,
                                    const std::string &sResult) {
    if (pShell->TypeAtPrompt(sKeys + kKeyEnter) && pShell->WaitFor("\n" + sResult) &&
        pShell->WaitFor(kPrompt))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no \"" << sResult << "\" after typing \"" << sKeys << "\"; the terminal shows:\n"
           << pShell->Shown();
}

// Ends the session with Ctrl-D at an empty prompt: the commit and a clean exit.
void ExpectCleanEnd(TerminalShell *pShell) {
    ASSERT_TRUE(pShell->TypeAtPrompt(kKeyCtrlD)) << pShell->Shown();
    const ShellRun run = pShell->Finish();
    EXPECT_TRUE(EndsWith(run.out, kExit)) << run.out;
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
}

TEST(ShellTerminal, EditedLineRunsAndRecallsFromHistory) {
    if (!HasLineEditor())
        GTEST_SKIP() << "kelto_shell was built without a line editor";
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    TerminalShell shell(true);
    ASSERT_NO_FATAL_FAILURE(StartAtPrompt(&shell, dir));
    // "helo", the cursor moved back one key, the missing letter typed in place.
    EXPECT_TRUE(RunTyped(&shell, std::string("SET k helo") + kKeyLeft + "l", "true\n"));
    EXPECT_TRUE(RunTyped(&shell, "GET k", "hello\n"));
    // Two lines back in the history, its last letter rubbed out and another typed.
    EXPECT_TRUE(RunTyped(&shell, std::string(kKeyUp) + kKeyUp + kKeyBackspace + "!", "true\n"));
    // Two back again: the GET, which reads the new value.
    EXPECT_TRUE(RunTyped(&shell, std::string(kKeyUp) + kKeyUp, "hell!\n"));
    ExpectCleanEnd(&shell);
    // The unedited texts never ran.
    EXPECT_EQ(shell.Shown().find("\nhelo\n"), std::string::npos) << shell.Shown();
    EXPECT_EQ(ReadBack(dir, "k"), Array({"hell!"}));
}

TEST(ShellTerminal, CtrlCAtThePromptDropsTheLineAndKeepsTheSession) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    TerminalShell shell(HasLineEditor());
    ASSERT_NO_FATAL_FAILURE(StartAtPrompt(&shell, dir));
    EXPECT_TRUE(RunTyped(&shell, "SET kept yes", "true\n"));
    ASSERT_TRUE(shell.TypeAtPrompt("SET dropped yes")) << shell.Shown();
    ASSERT_TRUE(shell.WaitFor("dropped yes")) << shell.Shown();
    shell.Type(kKeyCtrlC);
    ASSERT_TRUE(shell.WaitFor(kPrompt)) << "no new prompt after Ctrl-C:\n" << shell.Shown();
    EXPECT_TRUE(RunTyped(&shell, "GET kept", "yes\n"));
    // Ctrl-C again at an empty prompt.
    ASSERT_TRUE(shell.TypeAtPrompt(kKeyCtrlC)) << shell.Shown();
    ASSERT_TRUE(shell.WaitFor(kPrompt)) << shell.Shown();
    EXPECT_TRUE(RunTyped(&shell, "EXISTS dropped", "false\n"));
    // The session's transaction was committed at its end, the dropped line never ran.
    ExpectCleanEnd(&shell);
    EXPECT_EQ(ReadBack(dir, "kept dropped"), Array({"yes", "<null>"}));
}

TEST(ShellTerminal, CtrlCStopsACommandWaitingForALock) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    ASSERT_EQ(RunShell("", {"-c", "SET x 1", kScratchDbName}, dir.Dir()).status, 0);
    HeldHandle writer(dir);
    ASSERT_EQ(writer.HoldWrite(), KELTO_OK);
    TerminalShell shell(HasLineEditor());
    // Without Ctrl-C the command would wait a day for the lock.
    ASSERT_NO_FATAL_FAILURE(StartAtPrompt(&shell, dir, {"KELTO_BUSY_TIMEOUT_MS=86400000"}));
    ASSERT_TRUE(shell.TypeAtPrompt(std::string("SET b 2") + kKeyEnter)) << shell.Shown();
    ASSERT_TRUE(shell.WaitFor("SET b 2\n")) << shell.Shown();
    // Ctrl-C stops the command whenever it comes: a moment later it is most likely inside the
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shell.Type(kKeyCtrlC);
    ASSERT_TRUE(shell.WaitFor("Interrupted\n")) << shell.Shown();
    ASSERT_TRUE(shell.WaitFor(kPrompt)) << shell.Shown();
    // The session goes on and reads; once the writer has gone, it writes too.
    EXPECT_TRUE(RunTyped(&shell, "GET x", "1\n"));
    EXPECT_EQ(writer.Release(), KELTO_OK);
    EXPECT_TRUE(RunTyped(&shell, "SET b 3", "true\n"));
    ExpectCleanEnd(&shell);
    EXPECT_EQ(ReadBack(dir, "x b"), Array({"1", "3"}));
}

} // namespace

#endif
