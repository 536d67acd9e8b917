// Whole-session shell tests: feed lines to a fresh in-memory kelto_shell and compare the entire
// standard output (banner, one prompt per line, results, the closing message).
#ifndef KELTO_TESTS_SUPPORT_SESSION_H
#define KELTO_TESTS_SUPPORT_SESSION_H

#include "tests/support/shell_runner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

inline const std::string kPrompt = "kelto>";
inline const std::string kExit = "Exiting...comitting the transaction\n";
// The last line on standard error of a session whose closing commit failed.
inline const std::string kCommitFailed = "Commit failed: the transaction was rolled back\n";

inline bool EndsWith(const std::string &s, const std::string &sEnd) {
    return s.size() >= sEnd.size() && s.compare(s.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

// One input line and everything the shell prints for it.
struct Step {
    std::string sLine;
    std::string sOut;
};

// The banner, taken from a session without input whose output must be the banner, one prompt
// and the exit message (the shell's own tests check the banner byte for byte).
inline const std::string &Banner() {
    static const std::string sBanner = [] {
        ShellRun run = RunShell("");
        const std::string sTail = kPrompt + kExit;
        EXPECT_GT(run.out.size(), sTail.size());
        EXPECT_EQ(run.out.substr(run.out.size() - sTail.size()), sTail);
        return run.out.substr(0, run.out.size() - sTail.size());
    }();
    return sBanner;
}

// A line that fails: the shell prints the error log's lines it has not shown before, a newline,
// and goes on. Usage errors reach the output only this way.
inline Step LogThenUnknown(const std::string &sLog) {
    return {"NOSUCH", sLog + "Unknown Kelto command: 'NOSUCH'\n\n"};
}

// Runs the steps as one session. bEndsOnFailure: the last line ends the shell (no last prompt,
// no exit message, exit status 1).
inline void RunSteps(const char *zName, const std::vector<Step> &aSteps,
                     bool bEndsOnFailure = false) {
    std::string sInput, sExpected = Banner();
    for (const Step &s : aSteps) {
        sInput += s.sLine + "\n";
        sExpected += kPrompt + s.sOut;
    }
    if (!bEndsOnFailure)
        sExpected += kPrompt + kExit;
    ShellRun run = RunShell(sInput);
    EXPECT_EQ(run.out, sExpected) << zName;
    EXPECT_TRUE(run.exited) << zName;
    EXPECT_EQ(run.status, bEndsOnFailure ? 1 : 0) << zName;
    EXPECT_EQ(run.err, "") << zName;
}

// A named session for a table of cases.
struct SessionCase {
    const char *zName;
    std::vector<Step> aSteps;
    bool bEndsOnFailure = false; // the last line ends the shell: no last prompt, no exit message
};

// A failing case is named, not dumped as bytes.
inline void PrintTo(const SessionCase &c, std::ostream *pOut) {
    *pOut << c.zName;
}

// A table of sessions: each parameter runs as one whole session. Instantiate with
// ::testing::ValuesIn(the table) and SessionCaseName.
class SessionTest : public ::testing::TestWithParam<SessionCase> {
  protected:
    static void RunCase(const SessionCase &c) { RunSteps(c.zName, c.aSteps, c.bEndsOnFailure); }
};

// The case's name as the test's name.
inline std::string SessionCaseName(const ::testing::TestParamInfo<SessionCase> &info) {
    return info.param.zName;
}

// The shell's rendering of an array of texts: "1) a\n2) b\n..."; nothing for an empty array.
inline std::string Array(const std::vector<std::string> &aElem) {
    std::string s;
    for (size_t i = 0; i < aElem.size(); i++)
        s += std::to_string(i + 1) + ") " + aElem[i] + "\n";
    return s;
}

#endif
#endif
