// End-to-end tests of kelto_shell's command line: --help and --version, command lines it does
// not understand, "--" before a path, -c TEXT, -q for scripts and --bail, with the exit status
// of each way a session ends.
#include "kelto.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

// The scratch directory holds no file: an option was not taken for a database path.
::testing::AssertionResult NoFileMade(const ScratchDir &dir) {
    for (const auto &entry : std::filesystem::directory_iterator(dir.Dir()))
        return ::testing::AssertionFailure() << "the shell made " << entry.path().string();
    return ::testing::AssertionSuccess();
}

TEST(ShellOptions, HelpAndVersionPrintAndExit) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string sVersion = std::string("kelto_shell ") + kelto_lib_version() + "\n";
    for (const std::vector<std::string> &aArgs :
         {std::vector<std::string>{"-h"}, {"--help"}, {"--help", "data.db"}, {"--version"}}) {
        SCOPED_TRACE(aArgs[0]);
        const ShellRun run = RunShell("SET k v\n", aArgs, dir.Dir());
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        if (aArgs[0] == "--version") {
            EXPECT_TRUE(run.out.starts_with(sVersion)) << run.out;
            EXPECT_NE(run.out.find("line editing: "), std::string::npos) << run.out;
        } else {
            EXPECT_TRUE(run.out.starts_with("Usage: kelto_shell [OPTION]... [DATABASE]\n"))
                << run.out;
            for (const char *zOption : {"-c TEXT", "--quiet", "--bail", "--version", "Exit status"})
                EXPECT_NE(run.out.find(zOption), std::string::npos) << zOption;
        }
        EXPECT_TRUE(NoFileMade(dir));
    }
}

TEST(ShellOptions, CommandLineNotUnderstoodExitsWithStatus2) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const struct {
        std::vector<std::string> aArgs;
        const char *zError;
    } aCase[] = {
        {{"-x"}, "kelto_shell: '-x' is not an option\n"},
        {{"--quite", "data.db"}, "kelto_shell: '--quite' is not an option\n"},
        {{"data.db", "-c"}, "kelto_shell: '-c' needs the command text to run\n"},
    };
    for (const auto &c : aCase) {
        const ShellRun run = RunShell("SET k v\n", c.aArgs, dir.Dir());
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  std::string(c.zError) + "Try 'kelto_shell --help' for more information.\n");
        EXPECT_TRUE(NoFileMade(dir));
    }
}

TEST(ShellOptions, DoubleDashEndsTheOptions) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const ShellRun run = RunShell("", {"-c", "SET k v", "--", "-q"}, dir.Dir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "true\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.Dir()) / "-q"));
    EXPECT_EQ(RunShell("GET k\n", {"-q", "--", "-q"}, dir.Dir()).out, "v\n");
}

// One run of the shell on the scratch directory's database and what it must give.
struct OptionCase {
    const char *zName;
    std::vector<std::string> aArgs; // the database path is added at the end
    std::string sInput;
    std::string sOut; // with the prompts when the case does not leave them out
    std::string sErr;
    int iStatus;
    std::string sAfter;   // what "MGET a b" reads in a session after it
    bool bBanner = false; // the output starts with the banner
};

void PrintTo(const OptionCase &c, std::ostream *pOut) {
    *pOut << c.zName;
}

const std::string kUnknownFoo = "Unknown Kelto command: 'FOO'\n";
const std::string kAbortLines = "ABORT: -Error- User request an operation abort\n"
                                "Kelto command 'ABORT' request an operation abort\n";
const std::string kLong(100000, 'L');
// Longer than a line of the default mode, within the 32767 characters of a Windows command line.
const std::string kLongArgument(10000, 'A');

const OptionCase aOptionCase[] = {
    // -c runs its text, never standard input, prints only the results and commits.
    {"command", {"-c", "SET a 1; GET a"}, "SET b 2\n", "true\n1\n", "", 0, Array({"1", "<null>"})},
    {"command_quiet", {"-q", "-c", "SET a 1"}, "", "true\n", "", 0, Array({"1", "<null>"})},
    {"command_empty", {"-c", ""}, "", "", "", 0, Array({"<null>", "<null>"})},
    {"command_long",
     {"-c", "ECHO " + kLongArgument},
     "",
     kLongArgument + "\n",
     "",
     0,
     Array({"<null>", "<null>"})},
    // A failing text: its messages on standard error, status 1; what ran before it is kept.
    {"command_unknown",
     {"-c", "SET a 1; FOO; SET b 2"},
     "",
     "true\n",
     kUnknownFoo,
     1,
     Array({"1", "<null>"})},
    {"command_abort",
     {"-c", "SET a 1; ABORT"},
     "",
     "true\n",
     kAbortLines,
     1,
     Array({"1", "<null>"})},
    // A usage message of a text that did not fail is not an error of the session.
    {"command_usage", {"-c", "GET; SET a 1"}, "", "<null>\ntrue\n", "", 0, Array({"1", "<null>"})},
    // -q: results only; each error once on standard error; an unknown command goes on.
    {"quiet",
     {"-q"},
     "SET a 1\nFOO\nGET\nBAR\nSET b 2\n",
     "true\n<null>\ntrue\n",
     kUnknownFoo + "GET: -Error- Missing key\nUnknown Kelto command: 'BAR'\n",
     0,
     Array({"1", "2"})},
    {"quiet_blank_line_ends",
     {"--quiet"},
     "SET a 1\n\nSET b 2\n",
     "true\n",
     "",
     0,
     Array({"1", "<null>"})},
    {"quiet_invalid_ends",
     {"-q"},
     "SET a 1\n123 abc\nSET b 2\n",
     "true\n",
     "Invalid Kelto command\n",
     1,
     Array({"1", "<null>"})},
    // A line longer than 4095 bytes is read whole.
    {"quiet_long_line",
     {"-q"},
     "ECHO " + kLong + "\nSET a 1\n",
     kLong + "\ntrue\n",
     "",
     0,
     Array({"1", "<null>"})},
    // --bail: the first failing line, an unknown command too, ends the session with status 1.
    {"bail",
     {"--bail"},
     "SET a 1\nFOO\nSET b 2\n",
     kPrompt + "true\n" + kPrompt + kUnknownFoo + "\n",
     "",
     1,
     Array({"1", "<null>"}),
     true},
    {"bail_quiet",
     {"-q", "--bail"},
     "SET a 1\nFOO\nSET b 2\n",
     "true\n",
     kUnknownFoo,
     1,
     Array({"1", "<null>"})},
    {"bail_without_failure",
     {"--bail"},
     "SET a 1\nSET b 2\n",
     kPrompt + "true\n" + kPrompt + "true\n" + kPrompt + kExit,
     "",
     0,
     Array({"1", "2"}),
     true},
    // Without options: a failing line ends the session with status 1 (after its commit).
    {"default_abort",
     {},
     "SET a 1\nABORT\nSET b 2\n",
     kPrompt + "true\n" + kPrompt + kAbortLines + "\n",
     "",
     1,
     Array({"1", "<null>"}),
     true},
};

class ShellOptionRun : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ShellOptionRun, OutputErrorsStatusAndWhatWasCommitted) {
    const OptionCase &c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    std::vector<std::string> aArgs = c.aArgs;
    aArgs.push_back(kScratchDbName);
    const ShellRun run = RunShell(c.sInput, aArgs, dir.Dir());
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.iStatus);
    EXPECT_EQ(run.out, (c.bBanner ? Banner() : "") + c.sOut);
    EXPECT_EQ(run.err, c.sErr);
    EXPECT_FALSE(dir.JournalLeft());
    const ShellRun after = RunShell("", {"-c", "MGET a b", kScratchDbName}, dir.Dir());
    EXPECT_EQ(after.out, c.sAfter);
}

INSTANTIATE_TEST_SUITE_P(ShellOptions, ShellOptionRun, ::testing::ValuesIn(aOptionCase),
                         [](const ::testing::TestParamInfo<OptionCase> &info) {
                             return std::string(info.param.zName);
                         });

} // namespace

#endif
