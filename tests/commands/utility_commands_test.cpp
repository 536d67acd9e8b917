// The utility commands end to end through kelto_exec on an in-memory handle: table-driven
// command text against the whole result, the random and clock commands by their properties,
// and odd input (unterminated quotes and tags, trailing escapes, non-ASCII and huge texts);
// then a few whole sessions of the real shell once the built-in table has the rows.
#include "commands/utility_commands.h"
#include "tests/support/mem_handle.h"
#include "tests/support/shell_runner.h"
#include "tests/support/lib_fixture.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace {

// An in-memory handle: the utility commands are built in.
class UtilityCommandsTest : public MemHandleTest {
  protected:
    struct Case {
        std::string text;
        std::string expect; // the described result ("str:...", "int:...", "array:[...]")
    };

    void RunTable(const std::vector<Case> &cases) {
        for (const Case &c : cases)
            EXPECT_EQ(c.expect, run(c.text)) << c.text;
        EXPECT_EQ("", log()) << "utility commands write no messages";
    }

    // The result string of text, which must be a string.
    std::string runString(const std::string &text) {
        std::string s = run(text);
        EXPECT_EQ(0u, s.rfind("str:", 0)) << text << " gave " << s;
        return s.size() >= 4 ? s.substr(4) : s;
    }

    kelto_int64 runInt(const std::string &text) {
        EXPECT_EQ(KELTO_OK, exec(text)) << text;
        kelto_value *pVal = nullptr;
        EXPECT_EQ(KELTO_OK, kelto_exec_result(pDb, &pVal));
        EXPECT_TRUE(kelto_value_is_int(pVal)) << text;
        return kelto_value_to_int64(pVal);
    }
};

// ------------------------------------------------------------------ digests and encodings

TEST_F(UtilityCommandsTest, DigestsAndEncodings) {
    RunTable({
        {"MD5 abc", "str:900150983cd24fb0d6963f7d28e17f72"},
        {"MD5 abc def", "str:900150983cd24fb0d6963f7d28e17f72"}, // extra arguments ignored
        {"MD5 123", "str:202cb962ac59075b964b07152d234b70"},     // an integer's text form
        {"MD5", "str:"},
        {"MD5 ''", "str:"}, // not the digest of the empty text
        {"SHA1 abc", "str:a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA1", "str:"},
        {"SHA1 \"\"", "str:"},
        {"CRC32 abc", "int:891568578"},
        {"CRC32 123456789", "int:3421780262"}, // above 2^31: still non-negative
        {"CRC32", "int:0"},
        {"CRC32 ''", "int:0"},
        {"SOUNDEX Robert", "str:R163"},
        {"SOUNDEX Tymczak x", "str:T522"},
        {"SOUNDEX 1234", "str:?000"},
        {"SOUNDEX ''", "str:?000"},
        {"SOUNDEX", "str:"},
        {"BASE64 abc", "str:YWJj"},
        {"BASE64 ab", "str:YWI="},
        {"BASE64 a", "str:YQ=="},
        {"BASE64", "bool:false"},
        {"BASE64 ''", "bool:false"},
        {"BASE64_DEC YQ==", "str:a"},
        {"BASE64_DEC Zm9vYmFy Zg==", "str:foobar"},
        {"BASE64_DEC ==", "null"},
        {"BASE64_DEC Z", "null"}, // no whole byte decoded
        {"BASE64_DEC ''", "bool:false"},
        {"BASE64_DEC", "bool:false"},
    });
}

TEST_F(UtilityCommandsTest, Base64OfALongTextRoundTrips) {
    std::string text;
    for (int k = 0; k < 20000; k++)
        text += char('a' + k % 26);
    std::string coded = runString("BASE64 " + text);
    EXPECT_EQ(4 * ((text.size() + 2) / 3), coded.size());
    EXPECT_EQ(text, runString("BASE64_DEC " + coded));
    EXPECT_EQ(std::string("\xff\xfe", 2), runString("BASE64_DEC //4="));
}

// ------------------------------------------------------------------ SIZE_FMT

TEST_F(UtilityCommandsTest, SizeFormat) {
    RunTable({
        {"SIZE_FMT", "str:"},
        {"SIZE_FMT 0", "str:0.1 KB"},
        {"SIZE_FMT -5", "str:0.1 KB"},
        {"SIZE_FMT 99", "str:0.1 KB"},
        {"SIZE_FMT 100", "str:0.1 KB"},
        {"SIZE_FMT 1023", "str:0.9 KB"},
        {"SIZE_FMT 1024", "str:1.0 KB"},
        {"SIZE_FMT 1536", "str:1.5 KB"},
        {"SIZE_FMT 2047", "str:1.9 KB"},
        {"SIZE_FMT 1000000", "str:976.5 KB"},
        {"SIZE_FMT 1024000", "str:0.9 MB"}, // 1000 KB moves up a unit
        {"SIZE_FMT 1048576", "str:1.0 MB"},
        {"SIZE_FMT 1048576000", "str:0.9 GB"},
        {"SIZE_FMT 1073741824", "str:1.0 GB"},
        {"SIZE_FMT 0x10000000000", "str:1.0 TB"},
        {"SIZE_FMT 9223372036854775807", "str:7.9 EB"}, // the largest size stays in the table
        {"SIZE_FMT abc", "str:0.1 KB"},
    });
}

// ------------------------------------------------------------------ STR_SPLIT

TEST_F(UtilityCommandsTest, StrSplit) {
    RunTable({
        {"STR_SPLIT abcde 2", R"(array:["ab","cd","e"])"},
        {"STR_SPLIT abcde 10", R"(array:["abcde"])"},
        {"STR_SPLIT abcde 5", R"(array:["abcde"])"},
        {"STR_SPLIT abcd 2", R"(array:["ab","cd"])"},
        {"STR_SPLIT abc", R"(array:["a","b","c"])"},
        {"STR_SPLIT 12345 2", R"(array:["12","34","5"])"},
        {"STR_SPLIT 'a\"b'", R"(array:["a","\"","b"])"},
        {"STR_SPLIT abcde 0", "bool:false"},
        {"STR_SPLIT abcde -1", "bool:false"},
        {"STR_SPLIT abcde x", "bool:false"},
        // The length is read with all its bits: 2^32 + 1 is longer than the text, not 1.
        {"STR_SPLIT abc 4294967297", R"(array:["abc"])"},
        {"STR_SPLIT abc -4294967295", "bool:false"},
        {"STR_SPLIT ''", "bool:false"},
        {"STR_SPLIT", "bool:false"},
    });
}

TEST_F(UtilityCommandsTest, StrSplitOfAHugeText) {
    std::string text(100000, 'x');
    ASSERT_EQ(KELTO_OK, exec("STR_SPLIT " + text + " 3"));
    kelto_value *pVal = nullptr;
    ASSERT_EQ(KELTO_OK, kelto_exec_result(pDb, &pVal));
    ASSERT_EQ(33334u, kelto_array_count(pVal));
    int n = 0;
    EXPECT_STREQ("xxx", kelto_value_to_string(kelto_array_fetch(pVal, 0), &n));
    EXPECT_STREQ("x", kelto_value_to_string(kelto_array_fetch(pVal, 33333), &n));
}

// ------------------------------------------------------------------ GETCSV

TEST_F(UtilityCommandsTest, GetCsv) {
    RunTable({
        {"GETCSV 'a,,b'", R"(array:["a","b"])"},
        {"GETCSV 'a,\"b,c\",d'", R"(array:["a","b,c","d"])"},
        {"GETCSV ' a , b ,c '", R"(array:["a","b","c"])"},
        {"GETCSV 'a, ,b'", R"(array:["a","b"])"},
        {"GETCSV '\" x \",y'", R"(array:["x","y"])"},         // trimmed inside the quotes too
        {"GETCSV '\"a\"\"b\",c'", R"(array:["a\"\"b","c"])"}, // doubled quotes stay
        {R"(GETCSV 'a\,b,c')", R"(array:["a\\,b","c"])"},     // the escape keeps the comma
        {"GETCSV ''", "array:[]"},
        {"GETCSV ',,, ,'", "array:[]"},
        {"GETCSV '\"\",a'", R"(array:["a"])"},
        {"GETCSV 'a;b,c' ';'", R"(array:["a","b,c"])"},
        {"GETCSV \"x|'y|z'\" '|' \"'\"", R"(array:["x","y|z"])"},
        {"GETCSV 'a|b' '|' '\"' '|'", R"(array:["a","b"])"}, // the delimiter wins
        {"GETCSV 'a;b' 5", R"(array:["a;b"])"},              // a number is no delimiter
        {"GETCSV 'a,b' ''", R"(array:["a","b"])"},           // nor an empty text
        {"GETCSV 123", "null"},
        {"GETCSV", "null"},
    });
}

// Input that would run the field scan past the line or cut a field at a negative length.
TEST_F(UtilityCommandsTest, GetCsvOddInput) {
    RunTable({
        {R"(GETCSV ab\)", R"(array:["ab\\"])"},       // escape as the last byte
        {R"(GETCSV a,\)", R"(array:["a","\\"])"},     // a field that is only an escape
        {"GETCSV '\"abc'", R"(array:["abc"])"},       // unterminated quote keeps its text
        {"GETCSV 'a,\"b,c'", R"(array:["a","b,c"])"}, // and runs to the end of the line
        {"GETCSV '\"'", "array:[]"},                  // a field that is only the quote
        {"GETCSV 'a,\"'", R"(array:["a"])"},
        {"GETCSV 'a, \"b,c\" ,d'", R"(array:["a","b,c","d"])"}, // blanks outside the quotes
        {"GETCSV ' \"\" '", "array:[]"},
        {"GETCSV '\xc3\xa9,\xe2\x82\xac '", "array:[\"\xc3\xa9\",\"\xe2\x82\xac\"]"},
        {"GETCSV '\xc2\xa0x\xc2\xa0'", "array:[\"\xc2\xa0x\xc2\xa0\"]"}, // no blank in UTF-8
    });
    const char zWithNul[] = "GETCSV '\0a\0,b'";
    const std::string withNul(zWithNul, sizeof(zWithNul) - 1);
    EXPECT_EQ(R"(array:["a","b"])", run(withNul));
    std::string huge(200000, 'x');
    huge[100000] = ',';
    ASSERT_EQ(KELTO_OK, exec("GETCSV '\"" + huge + "'"));
    kelto_value *pVal = nullptr;
    ASSERT_EQ(KELTO_OK, kelto_exec_result(pDb, &pVal));
    EXPECT_EQ(1u, kelto_array_count(pVal)); // one unterminated quoted field, comma inside
}

// ------------------------------------------------------------------ STRIP_TAG

TEST_F(UtilityCommandsTest, StripTags) {
    RunTable({
        {"STRIP_TAG '<p>Hello <b>World</b></p>'", "str:Hello World"},
        {"STRIP_TAG '<b>bold</b> and <i>it</i>' '<b>'", "str:<b>bold</b> and it"},
        {"STRIP_TAG '<B>x</B><i>y</i>' '<b>'", "str:<B>x</B>y"}, // names ignore case
        {"STRIP_TAG '<br>x<b>y</b>' '<b>'", "str:x<b>y</b>"},    // whole names only
        {"STRIP_TAG '<b>1</b><i>2</i><u>3</u>' '<b><i>'", "str:<b>1</b><i>2</i>3"},
        {"STRIP_TAG '<b>1</b><i>2</i><u>3</u>' 'b,u'", "str:<b>1</b>2<u>3</u>"},
        {"STRIP_TAG '< b >1</ b>' 'b'", "str:< b >1</ b>"},
        {"STRIP_TAG 'a<!-- note -->b' '<b>'", "str:ab"}, // comments are dropped
        {"STRIP_TAG 'a<?php x ?>b'", "str:ab"},
        {"STRIP_TAG 'a < b'", "str:a "},      // a lone "<" swallows the rest
        {"STRIP_TAG 'x<b' '<b>'", "str:x<b"}, // a kept tag without ">"
        {"STRIP_TAG 'x<b'", "str:x"},
        {"STRIP_TAG 'x<' 'b'", "str:x"},
        {"STRIP_TAG \"<a href='x>y'>t</a>\"", "str:y'>t"}, // quotes do not protect ">"
        {"STRIP_TAG '<b>x</b>' '<>'", "str:x"},            // a list without names
        {"STRIP_TAG '<b>x</b>' 5", "str:x"},               // a number is no list
        {"STRIP_TAG '<b>x</b>' '<b'", "str:<b>x</b>"},     // a name ending the list
        {"STRIP_TAG '<\xc3\xa9>x</\xc3\xa9><e>y</e>' '<\xc3\xa9>'", "str:<\xc3\xa9>x</\xc3\xa9>y"},
        {"STRIP_TAG 'plain text'", "str:plain text"},
        {"STRIP_TAG ''", "str:"},
        {"STRIP_TAG 5", "str:"},
        {"STRIP_TAG", "str:"},
    });
    const char zWithNul[] = "STRIP_TAG 'a\0b<i>\0</i>c'";
    const std::string withNul(zWithNul, sizeof(zWithNul) - 1);
    EXPECT_EQ("str:abc", run(withNul));
}

TEST_F(UtilityCommandsTest, StripTagsOfHugeInput) {
    std::string text, expect;
    for (int k = 0; k < 20000; k++) {
        text += "<b>x</b><i>y</i>";
        expect += "<b>x</b>y";
    }
    EXPECT_EQ(expect, runString("STRIP_TAG '" + text + "' '<b>'"));
    EXPECT_EQ("", runString("STRIP_TAG '" + std::string(100000, '<') + "' b"));
}

// ------------------------------------------------------------------ random draws

TEST_F(UtilityCommandsTest, RandRanges) {
    EXPECT_EQ(4294967295, runInt("GETRANDMAX"));
    std::set<kelto_int64> seen;
    bool bLarge = false;
    for (int k = 0; k < 300; k++) {
        kelto_int64 r = runInt("RAND");
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 4294967295);
        bLarge |= r > 6;
        kelto_int64 d = runInt("RAND 1 6");
        EXPECT_GE(d, 1);
        EXPECT_LE(d, 6);
        seen.insert(d);
        kelto_int64 e = runInt("RAND 6 6"); // equal bounds: below the maximum
        EXPECT_GE(e, 0);
        EXPECT_LE(e, 5);
        EXPECT_EQ(0, runInt("RAND 10 1"));
        kelto_int64 f = runInt("RAND 0 4294967295"); // the full span
        EXPECT_GE(f, 0);
        EXPECT_LE(f, 4294967295);
        bLarge |= runInt("RAND 5") > 6; // one argument is ignored
    }
    EXPECT_EQ(6u, seen.size()) << "every face of RAND 1 6 turns up";
    EXPECT_TRUE(bLarge);
}

// A bound outside 0..4294967295 is refused, not wrapped onto 32 bits (RAND 1 4294967302 would
// otherwise draw from 1 to 6, RAND -1 5 from 0 to 4); the top of the range is still a bound.
TEST_F(UtilityCommandsTest, RandRefusesBoundsOutside32Bits) {
    const char *const azRefused[] = {"RAND 1 4294967302", "RAND 4294967296 4294967297",
                                     "RAND '-1' 5", "RAND 0 '-1'", "RAND 0 1e20"};
    std::string sLog;
    for (const char *zText : azRefused) {
        EXPECT_EQ("null", run(zText)) << zText;
        sLog += "RAND: -Error- Bounds must lie between 0 and 4294967295\n";
    }
    EXPECT_EQ(sLog, log());
    const kelto_int64 r = runInt("RAND 4294967294 4294967295");
    EXPECT_GE(r, 4294967294);
    EXPECT_LE(r, 4294967295);
}

TEST_F(UtilityCommandsTest, RandStrLengthsAndAlphabet) {
    const std::pair<const char *, size_t> kCases[] = {
        {"RANDSTR", 16},
        {"RANDSTR 0", 16},
        {"RANDSTR -5", 16},
        {"RANDSTR 2000", 16},
        {"RANDSTR abc", 16},
        {"RANDSTR 1024", 1024},
        {"RANDSTR 1", 1},
        {"RANDSTR 2", 2},
        {"RANDSTR 3", 3},
        // Beyond 32 bits a length is out of range, not wrapped onto 4 or 1024.
        {"RANDSTR 4294967300", 16},
        {"RANDSTR 4294968320", 16},
    };
    std::set<char> letters;
    for (const auto &[zText, nLen] : kCases) {
        std::string s = runString(zText);
        EXPECT_EQ(nLen, s.size()) << zText;
        EXPECT_EQ(s.npos, s.find_first_not_of("abcdefghijklmnopqrstuvwxyz")) << s;
        letters.insert(s.begin(), s.end());
    }
    EXPECT_EQ(26u, letters.size()) << "1024 letters and more use the whole alphabet";
    EXPECT_NE(runString("RANDSTR"), runString("RANDSTR"));
}

// ------------------------------------------------------------------ clock and system

TEST_F(UtilityCommandsTest, DateAndTimeAreTheCurrentUtc) {
    for (int attempt = 0; attempt < 3; attempt++) {
        time_t before = time(nullptr);
        std::string date = runString("DATE ignored 1 2");
        std::string tod = runString("TIME ignored");
        time_t after = time(nullptr);
        ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << date;
        ASSERT_TRUE(std::regex_match(tod, std::regex(R"(\d{2}:\d{2}:\d{2})"))) << tod;
        struct tm tmBefore, tmAfter;
        ASSERT_NE(nullptr, gmtime_r(&before, &tmBefore));
        ASSERT_NE(nullptr, gmtime_r(&after, &tmAfter));
        if (tmBefore.tm_mday != tmAfter.tm_mday)
            continue; // midnight passed between the readings: read again
        char zDate[16], zLow[16], zHigh[16];
        strftime(zDate, sizeof(zDate), "%Y-%m-%d", &tmBefore);
        strftime(zLow, sizeof(zLow), "%H:%M:%S", &tmBefore);
        strftime(zHigh, sizeof(zHigh), "%H:%M:%S", &tmAfter);
        EXPECT_EQ(zDate, date);
        EXPECT_LE(std::string(zLow), tod);
        EXPECT_GE(std::string(zHigh), tod);
        return;
    }
    FAIL() << "the date kept changing";
}

TEST_F(UtilityCommandsTest, OsNamesThisSystem) {
    std::string os = runString("OS extra");
    std::smatch m;
#ifdef _WIN32
    ASSERT_TRUE(std::regex_match(
        os, m, std::regex(R"((Microsoft Windows[ A-Za-z0-9]*) localhost \d+\.\d+ build \d+ x86)")))
        << os;
#else
    ASSERT_TRUE(
        std::regex_match(os, m, std::regex(R"((\S+) localhost (\d+)\.(\d+) build (\d+) (\S+))")))
        << os;
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    EXPECT_EQ(u.sysname, m[1].str());
    EXPECT_EQ(u.machine, m[5].str());
    unsigned int a[3];
    keltoParseRelease(u.release, a);
    EXPECT_EQ(std::to_string(a[0]) + "." + std::to_string(a[1]), m[2].str() + "." + m[3].str());
    EXPECT_EQ(std::to_string(a[2]), m[4].str());
#endif
}

TEST(ReleaseParseTest, LeadingNumbersOfARelease) {
    struct Row {
        const char *zRelease;
        unsigned a, b, c;
    };
    const Row kRows[] = {
        {"6.8.0-45-generic", 6, 8, 0},
        {"5.15.167.4-microsoft-standard-WSL2", 5, 15, 167},
        {"23.4.0", 23, 4, 0},
        {"4.19", 4, 19, 0},
        {"13.2-RELEASE", 13, 2, 0},
        {"7", 7, 0, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"6.", 6, 0, 0},
        {"99999999999999999999.1.2", 999999999, 1, 2},
    };
    for (const Row &r : kRows) {
        unsigned a[3] = {1, 1, 1};
        keltoParseRelease(r.zRelease, a);
        EXPECT_EQ(r.a, a[0]) << r.zRelease;
        EXPECT_EQ(r.b, a[1]) << r.zRelease;
        EXPECT_EQ(r.c, a[2]) << r.zRelease;
    }
}

// ------------------------------------------------------------------ out of memory

// Library allocator whose large requests (new pool chunks, big buffers) fail while a command
// runs under WithLargeRequestsRefused; small ones, such as a line of the error log, still work.
bool gRefuseLarge = false;

void *LargeRefusingAlloc(unsigned n) {
    return gRefuseLarge && n >= 16384 ? nullptr : sOSAllocMethods.xAlloc(n);
}
void *LargeRefusingRealloc(void *p, unsigned n) {
    return gRefuseLarge && n >= 16384 ? nullptr : sOSAllocMethods.xRealloc(p, n);
}
void OsFree(void *p) {
    sOSAllocMethods.xFree(p);
}
unsigned OsChunkSize(void *p) {
    return sOSAllocMethods.xChunkSize(p);
}
const OvMemMethods kLargeRefusing = {
    LargeRefusingAlloc, LargeRefusingRealloc, OsFree, OsChunkSize, nullptr, nullptr, nullptr,
};

template <kelto_cmd_fn xCmd>
int WithLargeRequestsRefused(kelto_context *pCtx, int argc, kelto_value **argv) {
    gRefuseLarge = true;
    int rc = xCmd(pCtx, argc, argv);
    gRefuseLarge = false;
    return rc;
}

class UtilityCommandsOomTest : public MemHandleTest {
  protected:
    void SetUp() override {
        kelto_lib_shutdown();
        ASSERT_EQ(KELTO_OK, kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &kLargeRefusing));
        MemHandleTest::SetUp();
        ASSERT_EQ(KELTO_OK,
                  kelto_register_command(pDb, "GETCSV_OOM",
                                         WithLargeRequestsRefused<kelto_cmd_str_getcsv>, pDb));
        ASSERT_EQ(KELTO_OK,
                  kelto_register_command(pDb, "STR_SPLIT_OOM",
                                         WithLargeRequestsRefused<kelto_cmd_str_split>, pDb));
    }
    void TearDown() override {
        MemHandleTest::TearDown();
        kelto_lib_shutdown();
        EXPECT_EQ(KELTO_OK, kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, nullptr));
    }
};

// An array that runs out of memory part way is not returned half filled. The first runs carve
// the pool cells an array needs, so the refused commands get their array and fail later.
TEST_F(UtilityCommandsOomTest, NoPartialArrays) {
    EXPECT_EQ(R"(array:["a","b"])", run("GETCSV a,b"));
    EXPECT_EQ(R"(array:["a","b"])", run("STR_SPLIT ab"));
    std::string line;
    for (int k = 0; k < 5000; k++)
        line += "f,";
    EXPECT_EQ("null", run("GETCSV_OOM '" + line + "'"));
    EXPECT_EQ("GETCSV_OOM: -Error- KELTO is running out of memory\n", log());
    EXPECT_EQ("bool:false", run("STR_SPLIT_OOM " + std::string(5000, 'x')));
    EXPECT_EQ("GETCSV_OOM: -Error- KELTO is running out of memory\n", log())
        << "STR_SPLIT writes no message";
    EXPECT_EQ(R"(array:["a","b"])", run("GETCSV_OOM a,b")) << "a small array still fits";
}

// ------------------------------------------------------------------ through the shell

#ifdef KELTO_SHELL_PATH

TEST(UtilityCommandsShellTest, WholeSessions) {
    // The banner is what an empty session prints before its closing prompt and message (the
    // shell's own tests check it byte for byte).
    const std::string kEnd = "kelto>Exiting...comitting the transaction\n";
    ShellRun empty = RunShell("");
    ASSERT_GE(empty.out.size(), kEnd.size());
    ASSERT_EQ(kEnd, empty.out.substr(empty.out.size() - kEnd.size()));
    const std::string banner = empty.out.substr(0, empty.out.size() - kEnd.size());

    struct Session {
        std::string input;
        std::string output; // after the banner, one prompt per line
    };
    const Session kSessions[] = {
        {"MD5 abc\nSHA1\nCRC32 abc\n",
         "kelto>900150983cd24fb0d6963f7d28e17f72\nkelto>\nkelto>891568578\n"},
        {"STR_SPLIT abcde 2\nSTR_SPLIT abcde 0\n", "kelto>1) ab\n2) cd\n3) e\nkelto>false\n"},
        {"GETCSV 'a,,\"b,c\" '\nGETCSV 7\n", "kelto>1) a\n2) b,c\nkelto><null>\n"},
        {"BASE64 ab; BASE64_DEC YQ==; BASE64_DEC ==\n", "kelto>YWI=\na\n<null>\n"},
        {"SIZE_FMT 1536; SIZE_FMT 1048576; SOUNDEX Ashcraft\n", "kelto>1.5 KB\n1.0 MB\nA226\n"},
        {"STRIP_TAG '<b>bold</b> <i>it</i><!-- c -->' '<b>'\n", "kelto><b>bold</b> it\n"},
        {"GETRANDMAX; RAND 1 1; RAND 10 1\n", "kelto>4294967295\n0\n0\n"},
    };
    for (const Session &c : kSessions) {
        ShellRun run = RunShell(c.input);
        EXPECT_EQ(banner + c.output + kEnd, run.out) << c.input;
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ("", run.err);
    }
}

TEST(UtilityCommandsShellTest, RandomAndClockShapes) {
    ShellRun run = RunShell("RANDSTR 5\nDATE\nTIME\nOS\n");
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("kelto>[a-z]{5}\nkelto>\\d{4}-\\d{2}-\\d{2}\nkelto>\\d{2}:\\d{2}:"
                            "\\d{2}\nkelto>.+ localhost \\d+\\.\\d+ build \\d+ \\S+\n"
                            "kelto>Exiting...comitting the transaction\n$")))
        << run.out;
}

#endif

// Commands run with their n-th allocation refused (that one only, or every one from it on): the
// result is the whole answer given with memory to spare or an answer for a failure (null, or
// false where the command says so), never one cut short.
class UtilityCommandsOutOfMemory : public FreshLibraryTest {
  protected:
    void TearDown() override {
        FailingAlloc::sAllowed = -1;
        FailingAlloc::bOnce = false;
        FreshLibraryTest::TearDown();
    }
    // The described result of the text on a fresh handle with the n-th allocation refused (0:
    // none); *pbRefused tells whether it was. "null" also when the command could not even be
    // run (its arguments not made).
    static std::string RunWith(const std::string &zText, int n, bool bOnce, bool *pbRefused) {
        kelto *pDb = nullptr;
        EXPECT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
        FailingAlloc::bRefused = false;
        FailingAlloc::bOnce = bOnce;
        FailingAlloc::sAllowed = n - 1;
        const int rc = kelto_exec(pDb, zText.c_str(), -1);
        FailingAlloc::sAllowed = -1;
        FailingAlloc::bOnce = false;
        *pbRefused = FailingAlloc::bRefused;
        EXPECT_TRUE(rc == KELTO_OK || (rc == KELTO_NOMEM && *pbRefused)) << zText << ": " << rc;
        kelto_value *pVal = nullptr;
        EXPECT_EQ(kelto_exec_result(pDb, &pVal), KELTO_OK);
        const std::string zResult = rc == KELTO_OK ? describe(pVal) : "null";
        EXPECT_EQ(kelto_close(pDb), KELTO_OK);
        return zResult;
    }
};

TEST_F(UtilityCommandsOutOfMemory, ResultsAreWholeOrAFailureAnswer) {
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &FailingAlloc::kMethods), KELTO_OK);
    const struct {
        const char *zText;
        const char *zFailure;
    } aCase[] = {
        {"SOUNDEX Robert", "null"},
        {"SIZE_FMT 123456789", "null"},
        {"MD5 abc", "null"},
        {"SHA1 abc", "null"},
        {"BASE64 abcdefghij", "null"},
        {"BASE64_DEC YWJjZGVmZ2hpag==", "null"},
        {"STRIP_TAG '<b>bold</b> text <i>more</i>'", "null"},
        {"KELTO", "null"},
        {"ECHO 'some words'", "null"},
        {"GETCSV 'a,bb,ccc'", "null"},
        {"STR_SPLIT abcdefgh 3", "bool:false"},
        {"CMD_LIST", "null"},
        // Arguments read as text: an integer's text made, a string's taken as it is.
        {"MD5 12345678901234567", "str:"},
        {"SOUNDEX Tymczak", "str:"},
        {"STRIP_TAG 'x<i>y</i>z'", "null"},
        {"MGET a b c", "null"},
    };
    for (const auto &c : aCase) {
        bool bRefused = false;
        const std::string zWhole = RunWith(c.zText, 0, false, &bRefused);
        for (const bool bOnce : {true, false}) {
            bRefused = true;
            for (int n = 1; n < 300 && bRefused; n++) {
                const std::string zGot = RunWith(c.zText, n, bOnce, &bRefused);
                if (zGot != c.zFailure && zGot != "null") {
                    EXPECT_EQ(zGot, zWhole) << c.zText << " with allocation " << n << " refused"
                                            << (bOnce ? "" : " and every later one");
                }
            }
            EXPECT_FALSE(bRefused) << c.zText;
        }
    }
}

} // namespace
