// End-to-end tests of kelto_shell: the whole standard output of a session is compared, from
// the banner to the last line, for the exit paths, result rendering and the command language.
#include "tests/support/shell_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

const std::string kPrompt = "kelto>";
const std::string kExit = "Exiting...comitting the transaction\n";

std::string Padded(const std::string &s) {
    return s + std::string(60 - s.size(), ' ') + "\n";
}

std::string Banner() {
    const std::string sRule = std::string(60, '=') + "\n";
    return sRule + Padded(" Simple Kelto Shell") +
           "                                    http://kelto.example.org\n" +
           Padded(" Enter one or more Kelto commands.") + Padded("") +
           Padded(" Type 'CMD_LIST' for a list of built-in Kelto commands.") + Padded("") +
           Padded(" Enter a blank line to exit the shell") + sRule + "\n";
}

// The output of a session: the banner, then a prompt before each line's output, then (unless
// the session ended on a failure) the last prompt and the exit message.
std::string Session(const std::vector<std::string> &aLineOutputs, bool bExitMessage = true) {
    std::string s = Banner();
    for (const std::string &o : aLineOutputs)
        s += kPrompt + o;
    if (bExitMessage)
        s += kPrompt + kExit;
    return s;
}

// Runs the input and checks the whole output, the exit status (1 for a session that ended on a
// failing line) and a silent standard error.
void ExpectSession(const std::string &sInput, const std::string &sExpected,
                   const std::vector<std::string> &aArgs = {}, const char *zDir = nullptr,
                   int iStatus = 0) {
    ShellRun run = RunShell(sInput, aArgs, zDir);
    EXPECT_EQ(run.out, sExpected) << "input: " << sInput;
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, iStatus);
    EXPECT_EQ(run.err, "");
}

TEST(Shell, BannerLinesAreSixtyCharacters) {
    const std::string s = Banner();
    size_t nLine = 0;
    for (size_t i = 0; nLine < 9; nLine++) {
        size_t j = s.find('\n', i);
        ASSERT_NE(j, std::string::npos);
        EXPECT_EQ(j - i, 60u) << "line " << nLine + 1;
        i = j + 1;
    }
}

TEST(Shell, EndOfInputCommitsAndExits) {
    ExpectSession("", Session({}));
    ExpectSession("ECHO 1\n", Session({"1\n"}));
    // A last line without its newline still runs.
    ExpectSession("ECHO 1", Session({"1\n"}));
}

TEST(Shell, BlankLineEndsTheSession) {
    for (const std::string sBlank : {"\n", " \t\n", "\r\n", "\v\f  \n"})
        ExpectSession(sBlank + "ECHO not-run\n", Session({}));
    ExpectSession(" \t ", Session({})); // white space, then the end of input
    // A line whose first byte is NUL has nothing before its NUL: it counts as blank.
    ExpectSession(std::string("\0ECHO 1\n", 8), Session({}));
}

TEST(Shell, DatabaseArgument) {
    ExpectSession("ECHO 1\n", Session({"1\n"}), {":memory:"});
    ExpectSession("ECHO 1\n", Session({"1\n"}), {":MEM:", "ignored", "too"});
    // A file path opens (or creates) that database file, relative to the working directory.
    const std::string sDir = MakeScratchDir("kelto_shell_");
    ASSERT_FALSE(sDir.empty());
    ExpectSession("SET k v\n", Session({"true\n"}), {"test.db"}, sDir.c_str());
    ExpectSession("GET k\n", Session({"v\n"}), {"test.db"}, sDir.c_str());
    EXPECT_TRUE(std::filesystem::exists(sDir + "/test.db"));
    std::filesystem::remove_all(sDir);
}

struct EchoCase {
    const char *zLine;
    const char *zOutput;
};

TEST(Shell, ArgumentTyping) {
    const EchoCase aCase[] = {
        {"ECHO", "<null>\n"},
        {"ECHO 12", "12\n"},
        {"ECHO 0x1F", "31\n"},
        {"ECHO 0XfF", "255\n"},
        {"ECHO 017", "15\n"},
        {"ECHO 08", "0\n"},
        {"ECHO 0b101", "5\n"},
        {"ECHO 12x5", "12\n"},
        {"ECHO 12abc", "12\n"},
        {"ECHO 1.50", "1.5\n"},
        {"ECHO 1e3", "1000\n"},
        {"ECHO 2.5e-2", "0.025\n"},
        {"ECHO 0.1", "0.1\n"},
        {"ECHO 1e20", "1e+20\n"},
        {"ECHO 1e+", "1\n"},
        {"ECHO -5", "-5\n"},
        {"ECHO 'x y'", "x y\n"},
        {"ECHO \"a 'b' c\"", "a 'b' c\n"},
        {"ECHO 'it\\'s'", "it\\'s\n"},
        {"ECHO ''", "\n"},
        {"ECHO a b c", "a\n"},
        {"PRINT hi", "hi\n"},
        {"'ECHO' quoted-name", "quoted-name\n"},
        {"ECHO 1; ECHO 2", "1\n2\n"},
        {"ECHO 1;;; ECHO 2;", "1\n2\n"},
        {";;;", ""},
        {"ECHO x;ECHO y", "x\ny\n"},
    };
    for (const EchoCase &c : aCase)
        ExpectSession(std::string(c.zLine) + "\n", Session({c.zOutput}));
    // An unterminated quote takes the rest of the line, its newline included.
    ExpectSession("ECHO 'rest of it\n", Session({"rest of it\n\n"}));
}

TEST(Shell, UnknownCommandKeepsReadingAndEachMessageShowsOnce) {
    const std::string sFoo = "Unknown Kelto command: 'foo'\n";
    const std::string sBar = "Unknown Kelto command: 'bar'\n";
    ExpectSession("foo\nbar\nECHO still-here\n",
                  Session({sFoo + "\n", sBar + "\n", "still-here\n"}));
    // A usage message of a line that did not fail shows with the next failure.
    ExpectSession("GET\nfoo\nbar\n",
                  Session({"<null>\n", "GET: -Error- Missing key\n" + sFoo + "\n", sBar + "\n"}));
    // Names are case-sensitive.
    ExpectSession("echo 1\n", Session({"Unknown Kelto command: 'echo'\n\n"}));
    // A command text stops at the first unknown command.
    ExpectSession("ECHO 1; FOO; ECHO 2\n", Session({"1\nUnknown Kelto command: 'FOO'\n\n"}));
}

TEST(Shell, InvalidCommandEndsTheSessionWithoutCommitMessage) {
    ExpectSession("123 abc\nECHO not-run\n", Session({"Invalid Kelto command\n\n"}, false), {},
                  nullptr, 1);
    // Only the lines not shown before are printed.
    ExpectSession("foo\n1.5\nECHO not-run\n",
                  Session({"Unknown Kelto command: 'foo'\n\n", "Invalid Kelto command\n\n"}, false),
                  {}, nullptr, 1);
}

TEST(Shell, AbortEndsTheSession) {
    const std::string sAbort = "ABORT: -Error- User request an operation abort\n"
                               "Kelto command 'ABORT' request an operation abort\n\n";
    ExpectSession("ABORT\nECHO not-run\n", Session({sAbort}, false), {}, nullptr, 1);
    ExpectSession("ECHO 1; ABORT; ECHO 2\n", Session({"1\n" + sAbort}, false), {}, nullptr, 1);
}

TEST(Shell, CommandListNumbersEveryRegisteredCommand) {
    // The built-in table in registration order; CMD_LIST shows the newest registration first.
    const char *aTable[] = {
        "DEL",       "REMOVE",     "EXISTS",     "APPEND",     "STRLEN",  "GET",      "COPY",
        "MOVE",      "MGET",       "SET",        "SETNX",      "MSET",    "MSETNX",   "GETSET",
        "INCR",      "DECR",       "INCRBY",     "DECRBY",     "HGET",    "HEXISTS",  "HDEL",
        "HLEN",      "HMGET",      "HKEYS",      "HVALS",      "HGETALL", "HSET",     "HMSET",
        "HSETNX",    "SADD",       "SCARD",      "SISMEMBER",  "SPOP",    "SPEEK",    "STOP",
        "SREM",      "SMEMBERS",   "SDIFF",      "SINTER",     "SLEN",    "LINDEX",   "LLEN",
        "LPOP",      "LPUSH",      "RAND",       "GETRANDMAX", "RANDSTR", "BASE64",   "BASE64_DEC",
        "SOUNDEX",   "SIZE_FMT",   "MD5",        "SHA1",       "CRC32",   "GETCSV",   "STRIP_TAG",
        "STR_SPLIT", "TIME",       "DATE",       "OS",         "ECHO",    "PRINT",    "ABORT",
        "CMD_LIST",  "TABLE_LIST", "CHECKPOINT", "KELTO",      "COMMIT",  "ROLLBACK", "BEGIN"};
    static_assert(std::size(aTable) == 70, "every built-in command");
    std::string sList;
    int i = 0;
    for (auto it = std::rbegin(aTable); it != std::rend(aTable); ++it)
        sList += std::to_string(++i) + ") " + *it + "\n";
    ExpectSession("CMD_LIST\n", Session({sList}));
}

TEST(Shell, RendersEveryResultType) {
    ExpectSession("SET a hello\n"
                  "GET a\n"
                  "GET missing\n"
                  "INCR n\n"
                  "INCRBY n 41\n"
                  "EXISTS a\n"
                  "EXISTS missing\n"
                  "ECHO 2.25\n"
                  "MGET a missing n\n"
                  "SET empty ''\n"
                  "GET empty\n"
                  "COMMIT\n",
                  Session({"true\n", "hello\n", "<null>\n", "1\n", "42\n", "true\n", "false\n",
                           "2.25\n", "1) hello\n2) <null>\n3) 42\n", "true\n", "\n", "true\n"}));
}

TEST(Shell, TransactionCommandsOnAnInMemoryDatabase) {
    // Rolling back an in-memory database keeps its changes.
    ExpectSession("SET k v\nBEGIN\nROLLBACK\nGET k\n",
                  Session({"true\n", "true\n", "true\n", "v\n"}));
}

TEST(Shell, LongLineIsReadInChunksOf4095Bytes) {
    const size_t nLine = 100000;
    const std::string sLine = "ECHO " + std::string(nLine - 5, 'a');
    std::vector<std::string> aOut;
    for (size_t i = 0; i < sLine.size(); i += 4095) {
        const std::string sChunk = sLine.substr(i, 4095);
        if (i == 0) {
            aOut.push_back(sChunk.substr(5) + "\n");
        } else {
            // Every further chunk starts with a word of a's: an unknown command.
            aOut.push_back("Unknown Kelto command: '" + sChunk + "'\n\n");
        }
    }
    ExpectSession(sLine + "\n", Session(aOut));
}

TEST(Shell, BlankRestOfALongLineDoesNotEndTheSession) {
    // 4095 bytes fill one chunk, so the newline arrives as a chunk of its own; it ends the
    // long line, not the session.
    const std::string sLine = "ECHO " + std::string(4090, 'b');
    ExpectSession(sLine + "\nECHO next\n", Session({std::string(4090, 'b') + "\n", "", "next\n"}));
    // The same when the long line carries a NUL: the text before it runs, the rest is dropped.
    const std::string sNul = std::string("ECHO 1\0", 7) + std::string(4088, 'x');
    ExpectSession(sNul + "\nECHO next\n", Session({"1\n", "", "next\n"}));
    // A blank line after the long one still ends the session.
    ExpectSession(sLine + "\n\nECHO not-run\n", Session({std::string(4090, 'b') + "\n", ""}));
}

TEST(Shell, NulAndHighBytes) {
    // Only the text before a NUL byte runs.
    ExpectSession(std::string("ECHO ab\0cd\nECHO 2\n", 18), Session({"ab\n", "2\n"}));
    ExpectSession(std::string("ECHO 1\0; ABORT\n", 15), Session({"1\n"}));
    // Bytes of 0x80 and above are ordinary word bytes.
    ExpectSession("ECHO \xC3\xA9t\xE9\n", Session({"\xC3\xA9t\xE9\n"}));
    ExpectSession("\xC3\xA9\n", Session({"Unknown Kelto command: '\xC3\xA9'\n\n"}));
    ExpectSession("ECHO '\x80\xff'\n", Session({"\x80\xff\n"}));
}

// Standard input is read as bytes on every build: a 0x1A byte (the end of a text file on
// Windows) is data, and a line that ends in "\r\n" runs as one ending in "\n".
TEST(Shell, ControlBytesAreReadAsData) {
    const std::string sData = "a\x1a"
                              "b";
    for (const std::vector<std::string> &aArgs : {std::vector<std::string>{}, {"-q"}}) {
        const ShellRun run = RunShell("SET k " + sData + "\r\nSTRLEN k\nGET k\nECHO 1\r\n", aArgs);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string sResults = "true\n3\n" + sData + "\n1\n";
        if (aArgs.empty()) {
            EXPECT_EQ(run.out, Session({"true\n", "3\n", sData + "\n", "1\n"}));
        } else {
            EXPECT_EQ(run.out, sResults);
        }
    }
}

} // namespace

#endif
