// End-to-end tests of kelto_shell on paths that cannot be a database: a directory, a path in a
// missing folder and files that are not databases are reported at once, before the banner,
// with the reason, and end the shell with status 1, leaving the file as it was.
#include "tests/support/scratch_dir.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

struct OpenCase {
    const char *zName;
    const char *zPath;    // relative to the scratch directory
    const char *zDir;     // made there first (null: none)
    std::string sContent; // a file written at zPath first (empty: none)
    const char *zReason;  // what standard error says
};

const OpenCase aOpenCase[] = {
    {"directory", "folder", "folder", "", "IO error while opening the target database file"},
    {"missing_folder", "missing/data.db", nullptr, "",
     "IO error while opening the target database file"},
    {"text_file", "notes.txt", nullptr, std::string(3000, 't') + "\n", "Malformed database image"},
    {"short_file", "short.bin", nullptr, std::string("\x7f\x01\x02\x03\x1a\x00\xff", 7),
     "Malformed database image"},
};

TEST(ShellOpen, PathThatIsNoDatabaseIsReportedAtOnce) {
    for (const OpenCase &c : aOpenCase) {
        SCOPED_TRACE(c.zName);
        ScratchDir dir;
        ASSERT_TRUE(dir.Ok());
        const std::filesystem::path sPath = std::filesystem::path(dir.Dir()) / c.zPath;
        if (c.zDir)
            std::filesystem::create_directory(std::filesystem::path(dir.Dir()) / c.zDir);
        if (!c.sContent.empty())
            std::ofstream(sPath, std::ios::binary) << c.sContent;
        // Default, quiet and -c sessions alike: nothing runs, nothing is printed but the reason.
        for (const std::vector<std::string> &aArgs :
             {std::vector<std::string>{c.zPath}, {"-q", c.zPath}, {"-c", "SET k v", c.zPath}}) {
            const ShellRun run = RunShell("SET k v\nGET k\n", aArgs, dir.Dir());
            EXPECT_TRUE(run.exited);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(c.zReason), std::string::npos) << run.err;
            // Not the message of an allocation failure.
            EXPECT_EQ(run.err.find("running out of memory"), std::string::npos) << run.err;
        }
        if (!c.sContent.empty()) {
            std::ifstream in(sPath, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.sContent);
        }
        EXPECT_FALSE(std::filesystem::exists(sPath.string() + "_kelto_journal"));
    }
}

// A path that does not exist yet opens as a new database, as before.
TEST(ShellOpen, NewPathStillMakesADatabase) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const ShellRun run = RunShell("SET k v\n", {kScratchDbName}, dir.Dir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, Banner() + kPrompt + "true\n" + kPrompt + kExit);
    EXPECT_EQ(RunShell("", {"-c", "GET k", kScratchDbName}, dir.Dir()).out, "v\n");
}

} // namespace

#endif
