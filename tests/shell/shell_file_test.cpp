// End-to-end tests of kelto_shell on database files: every session is a new shell process on
// the same file in a scratch directory, so what a session reads back is what the file held.
// Covered: the string, hash, set and list commands across sessions (compared with the same
// script on an in-memory database), what changes after a table is loaded again, COMMIT and
// ROLLBACK, sessions that end on a failure, a shell killed with uncommitted changes, two
// shells on one file (one writer at a time, an idle shell lets another commit), and volumes of
// thousands of records with values larger than a page.
#include "tests/support/live_shell.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

const char *const kDbName = kScratchDbName;

// Long texts are cut in failure messages.
std::string Shown(const std::string &s) {
    const size_t nMax = 160;
    if (s.size() <= nMax)
        return "\"" + s + "\"";
    return "\"" + s.substr(0, nMax) + "\"... (" + std::to_string(s.size()) + " bytes)";
}

// How the output of a session ends after its steps.
enum class SessionEnd {
    ExitMessage, // end of input: the last prompt and the exit message
    Failure,     // the last line ended the shell: nothing more
    StillRunning // the shell is still running: its output may go on
};

// Compares a session's output with the banner and, per step, the prompt and what the step
// prints; reports the first step whose output differs, with the line that produced it.
::testing::AssertionResult SessionMatches(const std::string &sOut, const std::vector<Step> &aSteps,
                                          SessionEnd eEnd) {
    const std::string &sBanner = Banner();
    if (sOut.compare(0, sBanner.size(), sBanner) != 0)
        return ::testing::AssertionFailure() << "no banner; the output is " << Shown(sOut);
    size_t iPos = sBanner.size();
    for (size_t i = 0; i < aSteps.size(); i++) {
        const std::string sWant = kPrompt + aSteps[i].sOut;
        if (sOut.compare(iPos, sWant.size(), sWant) != 0) {
            return ::testing::AssertionFailure()
                   << "step " << i + 1 << " of " << aSteps.size() << " (line "
                   << Shown(aSteps[i].sLine) << "): expected " << Shown(sWant) << ", got "
                   << Shown(sOut.substr(iPos, std::max<size_t>(sWant.size(), 80)));
        }
        iPos += sWant.size();
    }
    const std::string sTail = eEnd == SessionEnd::ExitMessage ? kPrompt + kExit : "";
    if (eEnd == SessionEnd::StillRunning || sOut.substr(iPos) == sTail)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "after the last step: expected " << Shown(sTail)
                                         << ", got " << Shown(sOut.substr(iPos));
}

std::string InputOf(const std::vector<Step> &aSteps) {
    std::string s;
    for (const Step &step : aSteps)
        s += step.sLine + "\n";
    return s;
}

// Runs the steps as one shell process on the scratch directory's database file (with the
// variables of aEnv in its environment) and checks the whole output, a clean exit (status 1
// after a failing line) and (unless another process is in a transaction) that the session left
// no journal behind.
void ExpectFileSession(const ScratchDir &dir, const std::vector<Step> &aSteps,
                       SessionEnd eEnd = SessionEnd::ExitMessage, bool bJournalGone = true,
                       const ChildEnvironment &aEnv = {}) {
    const ShellRun run = RunShell(InputOf(aSteps), {kDbName}, dir.Dir(), aEnv);
    EXPECT_TRUE(SessionMatches(run.out, aSteps, eEnd));
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, eEnd == SessionEnd::Failure ? 1 : 0);
    EXPECT_EQ(run.err, "");
    if (bJournalGone) {
        EXPECT_FALSE(dir.JournalLeft()) << "a journal is left after the session";
    }
}

// The same, on an in-memory database.
void ExpectMemorySession(const std::vector<Step> &aSteps) {
    const ShellRun run = RunShell(InputOf(aSteps), {":mem:"});
    EXPECT_TRUE(SessionMatches(run.out, aSteps, SessionEnd::ExitMessage));
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

// Sessions that run one after the other on one database file, each in a new process.
struct FileCase {
    const char *zName;
    std::vector<std::vector<Step>> aSessions;
};

void PrintTo(const FileCase &c, std::ostream *pOut) {
    *pOut << c.zName;
}

std::string FileCaseName(const ::testing::TestParamInfo<FileCase> &info) {
    return info.param.zName;
}

void RunFileSessions(const FileCase &c) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    for (size_t i = 0; i < c.aSessions.size(); i++) {
        SCOPED_TRACE("file session " + std::to_string(i + 1));
        ExpectFileSession(dir, c.aSessions[i]);
    }
}

// ---------------------------------------------------------------------------------------
// The commands give the same answers whether the data was written by this process or by an
// earlier one: each case runs once as a single session on ":mem:" and once on a file, split
// into sessions at the same points.

class FileMatchesMemory : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileMatchesMemory, SessionsOnAFileAnswerAsOneSessionInMemory) {
    const FileCase &c = GetParam();
    std::vector<Step> aAll;
    for (const std::vector<Step> &aSession : c.aSessions)
        aAll.insert(aAll.end(), aSession.begin(), aSession.end());
    {
        SCOPED_TRACE("in memory");
        ExpectMemorySession(aAll);
    }
    RunFileSessions(c);
}

const FileCase kMatchCases[] = {
    {"string_commands",
     {{{"SET a hello", "true\n"},
       {"SET empty ''", "true\n"},
       {"SET spaced 'two words; and more'", "true\n"},
       {"SET num 0x10", "true\n"},
       {"SETNX a other", "false\n"},
       {"SETNX fresh 1", "true\n"},
       {"MSET m1 x m2 y", "true\n"},
       {"MSETNX m1 no m3 z", "true\n"},
       {"GETSET a world", "hello\n"},
       {"GETSET newkey first", "<null>\n"},
       {"APPEND log ab", "2\n"},
       {"APPEND log cd", "4\n"},
       {"INCR counter", "1\n"},
       {"INCRBY counter 41", "42\n"},
       {"DECR down", "-1\n"},
       {"DECRBY down 9", "-10\n"},
       {"SET gone 1", "true\n"},
       {"SET gone2 1", "true\n"},
       {"DEL gone gone2 missing", "2\n"},
       {"SET tmp 5", "true\n"},
       {"REMOVE tmp", "1\n"},
       {"COPY a acopy", "true\n"},
       {"SET src moved", "true\n"},
       {"MOVE src dst", "true\n"},
       {"COMMIT", "true\n"},
       {"SET late after-commit", "true\n"}}, // committed when the session ends
      {{"GET a", "world\n"},
       {"GET empty", "\n"},
       {"EXISTS empty", "true\n"},
       {"GET spaced", "two words; and more\n"},
       {"STRLEN spaced", "19\n"},
       {"GET num", "16\n"},
       {"GET fresh", "1\n"},
       {"GET newkey", "first\n"},
       {"MGET m1 m2 m3 missing", Array({"x", "y", "z", "<null>"})},
       {"GET log", "abcd\n"},
       {"STRLEN log", "4\n"},
       {"GET counter", "42\n"},
       {"GET down", "-10\n"},
       {"EXISTS gone", "false\n"},
       {"EXISTS gone2", "false\n"},
       {"EXISTS tmp", "false\n"},
       {"GET acopy", "world\n"},
       {"EXISTS src", "false\n"},
       {"GET dst", "moved\n"},
       {"GET late", "after-commit\n"},
       {"INCR counter", "43\n"},
       {"APPEND log ef", "6\n"},
       {"SET a again", "true\n"},
       {"DEL dst", "1\n"},
       {"GETSET acopy new", "world\n"},
       {"SETNX fresh 2", "false\n"},
       {"MSETNX m2 no m4 w", "true\n"}},
      {{"GET counter", "43\n"},
       {"GET log", "abcdef\n"},
       {"GET a", "again\n"},
       {"EXISTS dst", "false\n"},
       {"GET acopy", "new\n"},
       {"MGET a empty fresh m2 m4", Array({"again", "", "1", "y", "w"})},
       {"DEL a empty fresh m2 m4 missing", "5\n"},
       {"MGET a empty", Array({"<null>", "<null>"})}}}},
    {"hash_commands",
     {{{"HSET h b 1", "true\n"},
       {"HSET h a 2", "true\n"},
       {"HMSET h c 3 d 4 lone", "2\n"},
       {"HSET h b 9", "true\n"}, // a replaced value keeps its place
       {"HSETNX h a x", "false\n"},
       {"HSETNX h e 5", "true\n"},
       {"HDEL h d", "1\n"},
       {"HSET other f 'v w; x'", "true\n"},
       {"HSET blank f ''", "true\n"},
       {"HSET h hex 0x10", "true\n"},
       {"HDEL h hex", "1\n"}},
      {{"HLEN h", "4\n"},
       {"HGET h b", "9\n"},
       {"HGET h d", "<null>\n"},
       {"HEXISTS h e", "true\n"},
       {"HEXISTS h d", "false\n"},
       {"HMGET h a d c", Array({"2", "<null>", "3"})},
       {"HKEYS h", Array({"b", "a", "c", "e"})},
       {"HVALS h", Array({"9", "2", "3", "5"})},
       {"HGETALL h", Array({"b", "9", "a", "2", "c", "3", "e", "5"})},
       {"HGET other f", "v w; x\n"},
       {"HGET blank f", "\n"},
       {"HLEN missing", "0\n"},
       {"HGETALL missing", "<null>\n"},
       {"HDEL h a", "1\n"},
       {"HSET h a 7", "true\n"}, // back at the end
       {"HSET h c 33", "true\n"},
       {"HSETNX h f 6", "true\n"},
       {"HMSET other g 1 h 2", "2\n"}},
      {{"HGETALL h", Array({"b", "9", "c", "33", "e", "5", "a", "7", "f", "6"})},
       {"HLEN h", "5\n"},
       {"HKEYS other", Array({"f", "g", "h"})},
       {"HDEL other f g h", "3\n"}},
      {{"HLEN other", "0\n"},
       {"HGETALL other", ""},
       {"HVALS h", Array({"9", "33", "5", "7", "6"})}}}},
    {"set_commands",
     {{{"SADD s a b c d", "4\n"},
       {"SADD s b", "1\n"},
       {"SREM s c", "1\n"},
       {"SADD s e", "1\n"},
       {"SPOP s", "e\n"},
       {"SADD s 'two words'", "1\n"},
       {"SADD t b d x", "3\n"}},
      {{"SCARD s", "4\n"},
       {"SLEN s", "4\n"},
       {"SISMEMBER s a", "true\n"},
       {"SISMEMBER s c", "false\n"},
       {"SISMEMBER s e", "false\n"},
       {"SISMEMBER none a", "<null>\n"},
       {"SMEMBERS s", Array({"a", "b", "d", "two words"})},
       {"STOP s", "a\n"},
       {"SPEEK s", "two words\n"},
       {"SINTER s t", Array({"b", "d"})},
       {"SDIFF s t", Array({"a", "two words"})},
       {"SINTER t s", Array({"b", "d"})},
       {"SDIFF t s", Array({"x"})},
       {"SINTER s missing t", Array({"b", "d"})},
       {"SPOP s", "two words\n"},
       {"SREM s a", "1\n"},
       {"SADD s f", "1\n"}},
      {{"SMEMBERS s", Array({"b", "d", "f"})},
       {"STOP s", "b\n"},
       {"SPEEK s", "f\n"},
       {"SCARD s", "3\n"},
       {"SDIFF s t", Array({"f"})},
       {"SREM t b d x", "3\n"}},
      {{"SCARD t", "0\n"}, {"SMEMBERS t", ""}, {"SINTER s t", ""}}}},
    {"list_commands",
     {{{"LPUSH q a b c", "3\n"},
       {"LPUSH q 'd e'", "4\n"},
       {"LPUSH q 0x10", "5\n"},
       {"LLEN q", "5\n"},
       {"LPUSH other x", "1\n"}},
      {{"LLEN q", "5\n"},
       {"LINDEX q 0", "a\n"},
       {"LINDEX q 3", "d e\n"},
       {"LINDEX q -1", "16\n"},
       {"LINDEX q 5", "<null>\n"},
       {"LINDEX other 0", "x\n"},
       {"LLEN none", "0\n"},
       {"LPOP q", "a\n"},
       {"LPOP q", "b\n"},
       {"LLEN q", "3\n"},
       {"LPUSH q f", "4\n"}},
      {{"LLEN q", "4\n"},
       {"LPOP q", "c\n"},
       {"LPOP q", "d e\n"},
       {"LPOP q", "16\n"},
       {"LPOP q", "f\n"},
       {"LPOP q", "<null>\n"},
       {"LLEN q", "0\n"},
       {"LPOP other", "x\n"}},
      {{"LLEN q", "0\n"}, {"LLEN other", "0\n"}, {"LPOP other", "<null>\n"}}}},
    {"tables_and_a_record_of_one_name",
     {{{"HSET x f v", "true\n"},
       {"SADD x m", "1\n"},
       {"LPUSH x e", "1\n"},
       {"SET x plain", "true\n"}},
      {{"GET x", "plain\n"},
       {"HGET x f", "v\n"},
       {"SMEMBERS x", Array({"m"})},
       {"LPOP x", "e\n"},
       {"HLEN x", "1\n"},
       {"SCARD x", "1\n"},
       {"LLEN x", "0\n"},
       {"DEL x", "1\n"}},
      {{"GET x", "<null>\n"}, {"HGETALL x", Array({"f", "v"})}, {"SCARD x", "1\n"}}}},
};

INSTANTIATE_TEST_SUITE_P(ShellFile, FileMatchesMemory, ::testing::ValuesIn(kMatchCases),
                         FileCaseName);

// ---------------------------------------------------------------------------------------
// What only a file database does: tables loaded again from the file, COMMIT and ROLLBACK.

class FileSessions : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileSessions, EachSessionSeesWhatTheEarlierOnesCommitted) {
    RunFileSessions(GetParam());
}

const FileCase kFileCases[] = {
    // A list loaded again numbers its elements 0, 1, 2, ... in order; an integer hash field or
    // set member comes back under the next automatic integer key; TABLE_LIST shows only the
    // tables this session has loaded.
    {"tables_loaded_again",
     {{{"LPUSH q a b c", "3\n"},
       {"LPOP q", "a\n"},
       {"LINDEX q 0", "<null>\n"},
       {"HSET h 5 five", "true\n"},
       {"HSET h x ex", "true\n"},
       {"SADD s 7", "1\n"},
       {"SADD s m", "1\n"},
       {"TABLE_LIST", Array({"s", "h", "q"})}},
      {{"TABLE_LIST", ""},
       {"LINDEX q 0", "b\n"},
       {"LINDEX q 1", "c\n"},
       {"LINDEX q 2", "<null>\n"},
       {"LPUSH q d", "3\n"},
       {"LINDEX q 2", "d\n"},
       {"HGET h 5", "<null>\n"},
       {"HGET h 0", "five\n"},
       {"HKEYS h", Array({"x"})},
       {"HVALS h", Array({"five", "ex"})},
       {"SISMEMBER s 7", "false\n"},
       {"SISMEMBER s 0", "true\n"},
       {"SCARD s", "2\n"},
       {"SMEMBERS s", Array({"m"})},
       {"TABLE_LIST", Array({"s", "h", "q"})}}}},
    // ROLLBACK gives back the file as the last COMMIT left it, tables included, in the session
    // itself and for the next one.
    {"rollback_returns_to_the_last_commit",
     {{{"SET a 1", "true\n"},
       {"SET keep k", "true\n"},
       {"HSET h f 1", "true\n"},
       {"SADD s x", "1\n"},
       {"LPUSH q e1", "1\n"},
       {"COMMIT", "true\n"},
       {"SET a 2", "true\n"},
       {"SET b new", "true\n"},
       {"DEL keep", "1\n"},
       {"APPEND a more", "5\n"},
       {"HSET h f 2", "true\n"},
       {"HSET h g 3", "true\n"},
       {"SADD s y", "1\n"},
       {"SREM s x", "1\n"},
       {"LPUSH q e2", "2\n"},
       {"LPOP q", "e1\n"},
       {"SADD newset a", "1\n"},
       {"ROLLBACK", "true\n"},
       {"MGET a b keep", Array({"1", "<null>", "k"})},
       {"HGETALL h", Array({"f", "1"})},
       {"SMEMBERS s", Array({"x"})},
       {"LLEN q", "1\n"},
       {"LINDEX q 0", "e1\n"},
       {"SCARD newset", "0\n"},
       {"SISMEMBER newset a", "<null>\n"},
       {"SET c 3", "true\n"},
       {"HSET h g 30", "true\n"},
       {"LPUSH q e3", "2\n"},
       {"COMMIT", "true\n"},
       {"BEGIN", "true\n"},
       {"SET d 4", "true\n"},
       {"SADD s z", "1\n"},
       {"HDEL h f", "1\n"},
       {"ROLLBACK", "true\n"},
       {"HGETALL h", Array({"f", "1", "g", "30"})},
       {"SET e 5", "true\n"}}, // committed when the session ends
      {{"MGET a b c d e keep", Array({"1", "<null>", "3", "<null>", "5", "k"})},
       {"HGETALL h", Array({"f", "1", "g", "30"})},
       {"SMEMBERS s", Array({"x"})},
       {"SISMEMBER newset a", "<null>\n"},
       {"LPOP q", "e1\n"},
       {"LPOP q", "e3\n"},
       {"LLEN q", "0\n"},
       {"ROLLBACK", "true\n"},
       {"LLEN q", "2\n"}}}},
    // A session that never commits leaves nothing when it rolls back.
    {"rollback_of_the_first_transaction_leaves_nothing",
     {{{"SET x 1", "true\n"},
       {"HSET hh f v", "true\n"},
       {"LPUSH q e", "1\n"},
       {"ROLLBACK", "true\n"},
       {"GET x", "<null>\n"},
       {"HLEN hh", "0\n"}},
      {{"GET x", "<null>\n"}, {"HGETALL hh", "<null>\n"}, {"LLEN q", "0\n"}, {"SET y 2", "true\n"}},
      {{"GET y", "2\n"}, {"EXISTS x", "false\n"}}}},
};

INSTANTIATE_TEST_SUITE_P(ShellFile, FileSessions, ::testing::ValuesIn(kFileCases), FileCaseName);

// A session that ends on a failure (ABORT, an invalid command) still commits what it did, and
// exits with status 1.
TEST(ShellFile, SessionsEndedByAFailureCommit) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string sAbort = "ABORT: -Error- User request an operation abort\n"
                               "Kelto command 'ABORT' request an operation abort\n\n";
    ExpectFileSession(dir, {{"SET k v", "true\n"}, {"HSET h f v", "true\n"}, {"ABORT", sAbort}},
                      SessionEnd::Failure);
    ExpectFileSession(dir,
                      {{"GET k", "v\n"},
                       {"HGET h f", "v\n"},
                       {"SET k2 v2", "true\n"},
                       {"SADD s m", "1\n"},
                       {"123 abc", "Invalid Kelto command\n\n"}},
                      SessionEnd::Failure);
    ExpectFileSession(dir, {{"MGET k k2", Array({"v", "v2"})}, {"SMEMBERS s", Array({"m"})}});
}

// ---------------------------------------------------------------------------------------
// A shell killed before COMMIT: the next session finds exactly what was committed, and the
// journal the killed shell left is gone after that session.

// Letters and digits, different for every seed; starting with a letter, so that the shell
// reads it as a word, never as a number.
std::string Text(size_t nLen, uint32_t iSeed) {
    static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    s.reserve(nLen);
    uint32_t x = iSeed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < nLen; i++) {
        x = x * 1103515245u + 12345u;
        s += kAlnum[(x >> 16) % (i == 0 ? 52 : 62)];
    }
    return s;
}

std::string Num(size_t i) {
    return std::to_string(i);
}

struct CrashCase {
    const char *zName;
    std::vector<Step> aCommitted;   // ends with COMMIT (or is empty)
    std::vector<Step> aUncommitted; // changes after it, lost with the process
    std::vector<Step> aAfter;       // a new session after the kill: the committed state
    // The uncommitted changes take so many pages that the pager writes dirty pages out to the
    // file before any commit: they reach the file before the kill, and recovery must undo them.
    bool bWrittenEarly;
    // While the killed shell still runs, a second shell reads the file: it sees aAfter too.
    bool bConcurrentReader;
};

void PrintTo(const CrashCase &c, std::ostream *pOut) {
    *pOut << c.zName;
}

std::string CrashCaseName(const ::testing::TestParamInfo<CrashCase> &info) {
    return info.param.zName;
}

// Lines whose output fills any output buffer, so that everything before them reaches the
// pipe: the shell does not flush its output itself.
std::vector<Step> FillerSteps() {
    const std::string sFiller(4000, 'f');
    return std::vector<Step>(32, Step{"ECHO " + sFiller, sFiller + "\n"});
}

class ShellFileCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ShellFileCrash, KilledShellLosesExactlyTheUncommittedChanges) {
    const CrashCase &c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::vector<Step> aFiller = FillerSteps();
    const Step sCommitted{"ECHO committed-point", "committed-point\n"};
    const Step sCrash{"ECHO crash-point", "crash-point\n"};
    std::vector<Step> aFirst = c.aCommitted;
    aFirst.push_back(sCommitted);
    aFirst.insert(aFirst.end(), aFiller.begin(), aFiller.end());
    std::vector<Step> aSecond = c.aUncommitted;
    aSecond.push_back(sCrash);
    aSecond.insert(aSecond.end(), aFiller.begin(), aFiller.end());

    LiveShell shell;
    ASSERT_TRUE(shell.Start({kDbName}, dir.Dir()));
    shell.Send(InputOf(aFirst));
    ASSERT_TRUE(shell.WaitForOutput(sCommitted.sOut)) << Shown(shell.Out()) << shell.Err();
    const std::string sAtCommit = dir.DbBytes();
    shell.Send(InputOf(aSecond));
    ASSERT_TRUE(shell.WaitForOutput(sCrash.sOut)) << Shown(shell.Out()) << shell.Err();

    // Every line before the kill ran with the expected result.
    std::vector<Step> aLive = aFirst;
    aLive.insert(aLive.end(), c.aUncommitted.begin(), c.aUncommitted.end());
    aLive.push_back(sCrash);
    EXPECT_TRUE(SessionMatches(shell.Out(), aLive, SessionEnd::StillRunning));
    EXPECT_TRUE(dir.JournalLeft()) << "the open transaction has no journal";
    if (c.bWrittenEarly) {
        EXPECT_NE(dir.DbBytes(), sAtCommit) << "the uncommitted changes never reached the file";
    }
    if (c.bConcurrentReader) {
        SCOPED_TRACE("a reader while the writer runs");
        ExpectFileSession(dir, c.aAfter, SessionEnd::ExitMessage, false);
        EXPECT_TRUE(dir.JournalLeft()) << "the reader removed the live writer's journal";
    }

    ASSERT_TRUE(shell.Kill()) << "the shell ended before the kill: " << shell.Err();
    EXPECT_EQ(shell.Err(), "");
    EXPECT_TRUE(dir.JournalLeft()) << "the killed shell left no journal";
    {
        SCOPED_TRACE("the session after the kill");
        ExpectFileSession(dir, c.aAfter);
    }
    // Recovery put back every page the killed shell changed and dropped the pages it added; the
    // session after it only read.
    EXPECT_TRUE(dir.DbBytes() == sAtCommit) << "the file differs from the committed one";
    // The recovered file takes new changes like any other.
    ExpectFileSession(dir, {{"SET recovered yes", "true\n"}, {"GET recovered", "yes\n"}});
    std::vector<Step> aAgain = c.aAfter;
    aAgain.push_back({"GET recovered", "yes\n"});
    SCOPED_TRACE("the session after the recovery");
    ExpectFileSession(dir, aAgain);
}

// Writes that take many pages: n records of 3000 bytes (300 of them fill some 220 pages).
std::vector<Step> BulkWrites(const std::string &sPrefix, size_t n) {
    std::vector<Step> aSteps;
    for (size_t i = 0; i < n; i++)
        aSteps.push_back({"SET " + sPrefix + Num(i) + " " + Text(3000, uint32_t(i)), "true\n"});
    return aSteps;
}

CrashCase EarlyWriteCase() {
    CrashCase c{"uncommitted_pages_written_early_are_undone", {}, {}, {}, true, false};
    const size_t nKeys = 300;
    const std::string sBig1 = Text(3900, 7), sBig2 = Text(3900, 8), sBig3 = Text(3900, 9);
    for (size_t i = 0; i < nKeys; i++)
        c.aCommitted.push_back({"SET c" + Num(i) + " w" + Num(i), "true\n"});
    c.aCommitted.insert(c.aCommitted.end(), {{"HMSET ch a 1 b 2", "2\n"},
                                             {"SADD cs x y", "2\n"},
                                             {"LPUSH cl p q", "2\n"},
                                             {"SET cbig " + sBig1, "true\n"},
                                             {"APPEND cbig " + sBig2, "7800\n"},
                                             {"COMMIT", "true\n"}});

    std::string sDel = "DEL";
    for (size_t i = 0; i < nKeys; i++) {
        c.aUncommitted.push_back({"SET c" + Num(i) + " changed" + Text(20, uint32_t(i)), "true\n"});
        if (i < 50)
            sDel += " c" + Num(i);
    }
    c.aUncommitted.push_back({sDel, "50\n"});
    const std::vector<Step> aBulk = BulkWrites("n", 300);
    c.aUncommitted.insert(c.aUncommitted.end(), aBulk.begin(), aBulk.end());
    c.aUncommitted.insert(c.aUncommitted.end(), {{"HSET ch a changed", "true\n"},
                                                 {"HSET ch z 26", "true\n"},
                                                 {"HDEL ch b", "1\n"},
                                                 {"SADD cs w", "1\n"},
                                                 {"SREM cs x", "1\n"},
                                                 {"LPUSH cl r", "3\n"},
                                                 {"LPOP cl", "p\n"},
                                                 {"APPEND cbig " + sBig3, "11700\n"}});

    for (size_t i = 0; i < nKeys; i++)
        c.aAfter.push_back({"GET c" + Num(i), "w" + Num(i) + "\n"});
    c.aAfter.insert(c.aAfter.end(), {{"EXISTS n0", "false\n"},
                                     {"GET n299", "<null>\n"},
                                     {"HGETALL ch", Array({"a", "1", "b", "2"})},
                                     {"SMEMBERS cs", Array({"x", "y"})},
                                     {"LLEN cl", "2\n"},
                                     {"LINDEX cl 0", "p\n"},
                                     {"LINDEX cl 1", "q\n"},
                                     {"STRLEN cbig", "7800\n"},
                                     {"GET cbig", sBig1 + sBig2 + "\n"}});
    return c;
}

CrashCase NewDatabaseCase() {
    CrashCase c{"a_new_database_never_committed_stays_empty", {}, {}, {}, true, false};
    c.aUncommitted = BulkWrites("n", 300);
    c.aUncommitted.insert(c.aUncommitted.end(), {{"SET k v", "true\n"},
                                                 {"HSET h f v", "true\n"},
                                                 {"SADD s m", "1\n"},
                                                 {"LPUSH q e", "1\n"}});
    c.aAfter = {{"GET k", "<null>\n"},     {"EXISTS n0", "false\n"}, {"EXISTS n299", "false\n"},
                {"HGETALL h", "<null>\n"}, {"SCARD s", "0\n"},       {"LLEN q", "0\n"}};
    return c;
}

CrashCase SmallChangeCase() {
    CrashCase c{"a_small_uncommitted_change_is_lost_and_never_seen", {}, {}, {}, false, true};
    c.aCommitted = {{"SET a 1", "true\n"},
                    {"SET b 2", "true\n"},
                    {"HSET h f v", "true\n"},
                    {"COMMIT", "true\n"},
                    {"SET a rolled-back", "true\n"},
                    {"HSET h f rolled-back", "true\n"},
                    {"ROLLBACK", "true\n"},
                    {"SADD s m", "1\n"},
                    {"LPUSH l e", "1\n"},
                    {"COMMIT", "true\n"}};
    c.aUncommitted = {{"SET a changed", "true\n"}, {"DEL b", "1\n"},
                      {"SET c new", "true\n"},     {"HSET h g w", "true\n"},
                      {"HSET h f x", "true\n"},    {"SADD s n", "1\n"},
                      {"SREM s m", "1\n"},         {"LPUSH l e2", "2\n"},
                      {"LPOP l", "e\n"},           {"APPEND a more", "11\n"}};
    c.aAfter = {{"MGET a b c", Array({"1", "2", "<null>"})},
                {"HGETALL h", Array({"f", "v"})},
                {"SMEMBERS s", Array({"m"})},
                {"LLEN l", "1\n"},
                {"LINDEX l 0", "e\n"}};
    return c;
}

INSTANTIATE_TEST_SUITE_P(ShellFile, ShellFileCrash,
                         ::testing::Values(EarlyWriteCase(), NewDatabaseCase(), SmallChangeCase()),
                         CrashCaseName);

// Two shells on one file. While one is in a transaction, another reads the committed data and
// cannot write: its change waits out its busy timeout (shortened here) and is refused. A shell
// idle at its prompt holds no lock: another commits meanwhile, and the idle one, still open,
// then reads that commit.
TEST(ShellFile, OneWriterAtATimeAndAnIdleSessionLetsOthersCommit) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::vector<Step> aFiller = FillerSteps();
    std::vector<Step> aLive = {{"SET base 0", "true\n"},
                               {"COMMIT", "true\n"},
                               {"SET a 1", "true\n"},
                               {"ECHO in-transaction", "in-transaction\n"}};
    aLive.insert(aLive.end(), aFiller.begin(), aFiller.end());
    LiveShell shell;
    ASSERT_TRUE(shell.Start({kDbName}, dir.Dir()));
    shell.Send(InputOf(aLive));
    ASSERT_TRUE(shell.WaitForOutput("in-transaction\n")) << Shown(shell.Out()) << shell.Err();
    {
        SCOPED_TRACE("a second shell while the first is in a transaction");
        ExpectFileSession(dir,
                          {{"GET base", "0\n"},
                           {"EXISTS a", "false\n"},
                           {"SET b 2", "false\n"},
                           {"GET b", "<null>\n"}},
                          SessionEnd::ExitMessage, false, {"KELTO_BUSY_TIMEOUT_MS=100"});
    }

    std::vector<Step> aCommit = {{"COMMIT", "true\n"}, {"ECHO committed", "committed\n"}};
    aCommit.insert(aCommit.end(), aFiller.begin(), aFiller.end());
    shell.Send(InputOf(aCommit));
    ASSERT_TRUE(shell.WaitForOutput("committed\n")) << Shown(shell.Out()) << shell.Err();
    aLive.insert(aLive.end(), aCommit.begin(), aCommit.begin() + 2);
    EXPECT_TRUE(SessionMatches(shell.Out(), aLive, SessionEnd::StillRunning));
    aLive.insert(aLive.end(), aFiller.begin(), aFiller.end());
    {
        SCOPED_TRACE("a second shell while the first is idle at its prompt");
        ExpectFileSession(dir, {{"MGET base a", Array({"0", "1"})},
                                {"SET b 2", "true\n"},
                                {"COMMIT", "true\n"},
                                {"GET b", "2\n"}});
    }
    const std::vector<Step> aRead = {{"MGET base a b", Array({"0", "1", "2"})},
                                     {"ECHO read-after-commit", "read-after-commit\n"}};
    shell.Send(InputOf(aRead) + InputOf(aFiller));
    ASSERT_TRUE(shell.WaitForOutput("read-after-commit\n")) << Shown(shell.Out()) << shell.Err();
    aLive.insert(aLive.end(), aRead.begin(), aRead.end());
    EXPECT_TRUE(SessionMatches(shell.Out(), aLive, SessionEnd::StillRunning))
        << "the first shell does not see the second one's commit";
    ASSERT_TRUE(shell.Kill()) << "the shell ended before the kill: " << shell.Err();

    // Alone on the file, a shell commits again.
    ExpectFileSession(
        dir,
        {{"MGET base a b", Array({"0", "1", "2"})}, {"SET b 3", "true\n"}, {"COMMIT", "true\n"}});
    ExpectFileSession(dir, {{"MGET base a b", Array({"0", "1", "3"})}});
}

// ---------------------------------------------------------------------------------------
// Volume: thousands of records, values spanning several pages, tables of a thousand entries;
// read back, changed (deletions, growth, shrinking), and read back again.

TEST(ShellFile, ThousandsOfRecordsAndValuesLargerThanAPage) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const size_t nKeys = 3000, nMore = 1000, nBig = 5, nEntries = 1000;
    auto value = [](size_t i) { return "v" + Num(i) + "x" + Text(8 + i % 40, uint32_t(i)); };
    auto updated = [](size_t i) { return "u" + Num(i) + "x" + Text(60, uint32_t(i) + 77777u); };
    auto field = [](size_t i) { return "v" + Text(10, uint32_t(i) + 5000u); };
    auto element = [](size_t i) { return "e" + Num(i); };

    // Values of 10,000 bytes and one of 70,200 bytes, sent in pieces: a line holds at most
    // 4095 bytes.
    std::vector<std::vector<std::string>> aBigPieces(nBig);
    for (size_t j = 0; j < nBig; j++) {
        aBigPieces[j] = {Text(4000, uint32_t(100 + j)), Text(3000, uint32_t(200 + j)),
                         Text(3000, uint32_t(300 + j))};
    }
    std::vector<std::string> aHugePieces;
    for (size_t k = 0; k < 18; k++)
        aHugePieces.push_back(Text(3900, uint32_t(400 + k)));
    auto joined = [](const std::vector<std::string> &a) {
        std::string s;
        for (const std::string &p : a)
            s += p;
        return s;
    };
    const std::string sHuge = joined(aHugePieces);
    std::vector<std::string> aTall;
    for (size_t k = 0; k < 3; k++)
        aTall.push_back(Text(3900, uint32_t(500 + k)));

    // ---- session 1: write everything
    std::vector<Step> aWrite;
    for (size_t i = 0; i < nKeys; i++)
        aWrite.push_back({"SET key" + Num(i) + " " + value(i), "true\n"});
    for (size_t j = 0; j < nBig; j++) {
        const std::string sKey = "big" + Num(j);
        aWrite.push_back({"SET " + sKey + " " + aBigPieces[j][0], "true\n"});
        aWrite.push_back({"APPEND " + sKey + " " + aBigPieces[j][1], "7000\n"});
        aWrite.push_back({"APPEND " + sKey + " " + aBigPieces[j][2], "10000\n"});
    }
    for (size_t k = 0; k < aHugePieces.size(); k++)
        aWrite.push_back({"APPEND huge " + aHugePieces[k], Num((k + 1) * 3900) + "\n"});
    for (size_t i = 0; i < nEntries; i += 50) {
        std::string sHmset = "HMSET wide", sSadd = "SADD members", sPush = "LPUSH queue";
        for (size_t k = i; k < i + 50; k++) {
            sHmset += " f" + Num(k) + " " + field(k);
            sSadd += " m" + Num(k);
            sPush += " " + element(k);
        }
        aWrite.push_back({sHmset, "50\n"});
        aWrite.push_back({sSadd, "50\n"});
        aWrite.push_back({sPush, Num(i + 50) + "\n"});
    }
    for (size_t k = 0; k < aTall.size(); k++)
        aWrite.push_back({"HSET tall f" + Num(k) + " " + aTall[k], "true\n"});

    // ---- session 2: read everything back, then change much of it
    std::vector<Step> aRead;
    for (size_t i = 0; i < nKeys; i++)
        aRead.push_back({"GET key" + Num(i), value(i) + "\n"});
    aRead.push_back({"MGET key0 key1500 key2999 key3000",
                     Array({value(0), value(1500), value(2999), "<null>"})});
    for (size_t j = 0; j < nBig; j++) {
        aRead.push_back({"STRLEN big" + Num(j), "10000\n"});
        aRead.push_back({"GET big" + Num(j), joined(aBigPieces[j]) + "\n"});
    }
    aRead.push_back({"STRLEN huge", "70200\n"});
    aRead.push_back({"GET huge", sHuge + "\n"});
    std::vector<std::string> aAll, aMembers, aOddFields, aKeptMembers;
    for (size_t i = 0; i < nEntries; i++) {
        aAll.insert(aAll.end(), {"f" + Num(i), field(i)});
        aMembers.push_back("m" + Num(i));
        if (i % 2 == 1)
            aOddFields.insert(aOddFields.end(), {"f" + Num(i), field(i)});
        if (i >= 500)
            aKeptMembers.push_back("m" + Num(i));
    }
    aRead.insert(aRead.end(), {{"HLEN wide", "1000\n"},
                               {"HGET wide f777", field(777) + "\n"},
                               {"HGETALL wide", Array(aAll)},
                               {"SCARD members", "1000\n"},
                               {"SISMEMBER members m999", "true\n"},
                               {"SMEMBERS members", Array(aMembers)},
                               {"LLEN queue", "1000\n"},
                               {"LINDEX queue 0", "e0\n"},
                               {"LINDEX queue 500", "e500\n"},
                               {"LINDEX queue 999", "e999\n"}});
    for (size_t k = 0; k < aTall.size(); k++)
        aRead.push_back({"HGET tall f" + Num(k), aTall[k] + "\n"});
    // Deletions, longer values, a shrunk and a grown large value, released overflow pages,
    // and new records that take the freed space.
    for (size_t i = 0; i < nKeys; i++) {
        if (i % 3 == 0)
            aRead.push_back({"DEL key" + Num(i), "1\n"});
        else if (i % 5 == 1)
            aRead.push_back({"SET key" + Num(i) + " " + updated(i), "true\n"});
    }
    const std::string sGrow = Text(3000, 600);
    aRead.insert(aRead.end(), {{"SET big0 small", "true\n"},
                               {"APPEND big1 " + sGrow, "13000\n"},
                               {"DEL big2", "1\n"},
                               {"DEL huge", "1\n"}});
    for (size_t i = nKeys; i < nKeys + nMore; i++)
        aRead.push_back({"SET key" + Num(i) + " " + value(i), "true\n"});
    for (size_t i = 0; i < nEntries; i += 100) {
        std::string sHdel = "HDEL wide", sSrem = "SREM members";
        for (size_t k = i; k < i + 100; k += 2)
            sHdel += " f" + Num(k);
        for (size_t k = i; k < i + 100 && k < 500; k++)
            sSrem += " m" + Num(k);
        aRead.push_back({sHdel, "50\n"});
        if (i < 500)
            aRead.push_back({sSrem, "100\n"});
    }
    for (size_t i = 0; i < 100; i++)
        aRead.push_back({"LPOP queue", element(i) + "\n"});

    // ---- session 3: the changed state
    std::vector<Step> aCheck;
    for (size_t i = 0; i < nKeys + nMore; i++) {
        std::string sWant = value(i) + "\n";
        if (i < nKeys && i % 3 == 0)
            sWant = "<null>\n";
        else if (i < nKeys && i % 5 == 1)
            sWant = updated(i) + "\n";
        aCheck.push_back({"GET key" + Num(i), sWant});
    }
    aCheck.insert(aCheck.end(), {{"GET big0", "small\n"},
                                 {"STRLEN big1", "13000\n"},
                                 {"GET big1", joined(aBigPieces[1]) + sGrow + "\n"},
                                 {"EXISTS big2", "false\n"},
                                 {"GET big3", joined(aBigPieces[3]) + "\n"},
                                 {"GET big4", joined(aBigPieces[4]) + "\n"},
                                 {"EXISTS huge", "false\n"},
                                 {"HLEN wide", "500\n"},
                                 {"HGETALL wide", Array(aOddFields)},
                                 {"SCARD members", "500\n"},
                                 {"SMEMBERS members", Array(aKeptMembers)},
                                 {"LLEN queue", "900\n"},
                                 // Loaded again: the elements left are numbered from 0.
                                 {"LINDEX queue 0", "e100\n"},
                                 {"LINDEX queue 899", "e999\n"}});
    for (size_t k = 0; k < aTall.size(); k++)
        aCheck.push_back({"HGET tall f" + Num(k), aTall[k] + "\n"});

    {
        SCOPED_TRACE("writing");
        ExpectFileSession(dir, aWrite);
    }
    {
        SCOPED_TRACE("reading back and changing");
        ExpectFileSession(dir, aRead);
    }
    SCOPED_TRACE("reading the changes back");
    ExpectFileSession(dir, aCheck);
}

} // namespace

#endif
