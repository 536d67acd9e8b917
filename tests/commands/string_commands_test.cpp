// End-to-end tests of the string key commands through kelto_shell: each case feeds lines to a
// fresh in-memory shell and compares the whole standard output. Usage errors reach the output
// only when a later line fails, so cases that expect log lines end with an unknown command.
// Below them, commands with integer arguments run out of memory at every allocation in turn.
#include "tests/support/session.h"
#include "tests/support/lib_fixture.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

class StringCommands : public SessionTest {};

TEST_P(StringCommands, WholeSessionOutput) {
    RunCase(GetParam());
}

const SessionCase kCases[] = {
    {"set_get_exists_strlen",
     {{"SET name Alice", "true\n"},
      {"GET name", "Alice\n"},
      {"EXISTS name", "true\n"},
      {"STRLEN name", "5\n"},
      {"SET name 'Bob Smith'", "true\n"},
      {"GET name", "Bob Smith\n"},
      {"GET missing", "<null>\n"},
      {"EXISTS missing", "false\n"},
      {"STRLEN missing", "0\n"}}},
    {"empty_data_is_an_empty_string_not_null",
     {{"SET e ''", "true\n"}, {"GET e", "\n"}, {"EXISTS e", "true\n"}, {"STRLEN e", "0\n"}}},
    {"keys_are_the_text_of_the_argument",
     {{"SET 12 twelve", "true\n"},
      {"GET '12'", "twelve\n"},
      {"SET 0x1F hex", "true\n"},
      {"GET 31", "hex\n"},
      {"SET k 0x10", "true\n"},
      {"GET k", "16\n"}}},
    {"counters",
     {{"SET a 1", "true\n"},
      {"INCR a", "2\n"},
      {"GET a", "2\n"},
      {"INCR fresh", "1\n"},
      {"INCRBY c 10", "10\n"},
      {"DECRBY c 3", "7\n"},
      {"INCRBY c -10", "-3\n"},
      {"DECR d", "-1\n"},
      {"SET x 12abc", "true\n"},
      {"INCR x", "13\n"},
      {"SET y abc", "true\n"},
      {"INCR y", "1\n"},
      {"SET z ''", "true\n"},
      {"INCR z", "1\n"},
      {"GET z", "1\n"},
      {"SET w ' -5'", "true\n"},
      {"DECR w", "-6\n"}}},
    // A step past either 64-bit limit is refused with a message and a null result; the record
    // keeps its value (it used to wrap around to the other end of the range).
    {"counter_overflow_is_refused_and_keeps_the_value",
     {{"SET m 9223372036854775807", "true\n"},
      {"INCR m", "<null>\n"},
      {"GET m", "9223372036854775807\n"},
      {"INCRBY m 0", "9223372036854775807\n"},
      {"DECR m", "9223372036854775806\n"},
      {"INCRBY m 2", "<null>\n"},
      {"SET n -9223372036854775808", "true\n"},
      {"DECR n", "<null>\n"},
      {"INCRBY n '-1'", "<null>\n"},
      {"DECRBY n '-1'", "-9223372036854775807\n"},
      {"DECRBY z '-9223372036854775808'", "<null>\n"}, // 0 minus the smallest integer
      {"EXISTS z", "false\n"},
      {"INCRBY r 1e19", "<null>\n"}, // a real amount beyond the range has no integer value
      {"EXISTS r", "false\n"},
      LogThenUnknown("INCR: -Error- Integer overflow: 9223372036854775807 + 1 is outside the "
                     "64-bit range; the value is unchanged\n"
                     "INCRBY: -Error- Integer overflow: 9223372036854775806 + 2 is outside the "
                     "64-bit range; the value is unchanged\n"
                     "DECR: -Error- Integer overflow: -9223372036854775808 - 1 is outside the "
                     "64-bit range; the value is unchanged\n"
                     "INCRBY: -Error- Integer overflow: -9223372036854775808 + -1 is outside "
                     "the 64-bit range; the value is unchanged\n"
                     "DECRBY: -Error- Integer overflow: 0 - -9223372036854775808 is outside "
                     "the 64-bit range; the value is unchanged\n"
                     "INCRBY: -Error- Integer overflow: the amount is outside the 64-bit "
                     "range; the value is unchanged\n"),
      {"GET m", "9223372036854775806\n"},
      {"GET n", "-9223372036854775807\n"}}},
    // The amount of INCRBY and DECRBY is read with all its 64 bits (2^32 + 1 used to step by 1),
    // and a real amount is truncated toward zero.
    {"counter_amounts_beyond_32_bits",
     {{"INCRBY c 4294967297", "4294967297\n"},
      {"DECRBY c 2147483648", "2147483649\n"},
      {"INCRBY c 2.9", "2147483651\n"},
      {"GET c", "2147483651\n"}}},
    {"append",
     {{"APPEND k xy", "2\n"},
      {"APPEND k xy", "4\n"},
      {"APPEND k ''", "4\n"},
      {"GET k", "xyxy\n"},
      {"APPEND none ''", "0\n"},
      {"EXISTS none", "false\n"}}},
    {"mget_mset_msetnx",
     {{"MSET a 1 b 2 c", "true\n"},
      {"GET c", "<null>\n"},
      {"MGET a missing b", "1) 1\n2) <null>\n3) 2\n"},
      {"MSETNX a 9 z 2", "true\n"},
      {"MGET a z", "1) 1\n2) 2\n"},
      {"MSETNX a 5 b 6", "true\n"},
      {"MGET a b", "1) 1\n2) 2\n"}}},
    {"mget_of_an_empty_record", {{"SET e ''", "true\n"}, {"MGET e", "1) \n"}}},
    {"setnx",
     {{"SET a 1", "true\n"},
      {"SETNX a 2", "false\n"},
      {"GET a", "1\n"},
      {"SETNX b 2", "true\n"},
      {"GET b", "2\n"}}},
    {"getset",
     {{"GETSET g 1", "<null>\n"}, {"GET g", "1\n"}, {"GETSET g 2", "1\n"}, {"GET g", "2\n"}}},
    {"del_and_remove",
     {{"SET a 1", "true\n"},
      {"DEL a a", "1\n"},
      {"EXISTS a", "false\n"},
      {"MSET b 1 c 2", "true\n"},
      {"REMOVE b c missing", "2\n"},
      {"MGET b c", "1) <null>\n2) <null>\n"}}},
    {"copy",
     {{"COPY nothing x", "false\n"},
      {"EXISTS x", "false\n"},
      {"SET a va", "true\n"},
      {"COPY a b", "true\n"},
      {"MGET a b", "1) va\n2) va\n"},
      {"SET a changed", "true\n"},
      {"GET b", "va\n"}}},
    {"move",
     {{"SET a va", "true\n"},
      {"SET b old", "true\n"},
      {"MOVE a b", "true\n"},
      {"MGET a b", "1) <null>\n2) va\n"},
      {"MOVE a c", "false\n"},
      {"EXISTS c", "false\n"},
      // Moving a record onto its own key keeps it.
      {"MOVE b b", "true\n"},
      {"GET b", "va\n"},
      {"MOVE missing missing", "false\n"}}},
    {"several_commands_on_one_line", {{"SET a 1; INCR a; GET a", "true\n2\n2\n"}}},
    {"usage_errors",
     {{"GET", "<null>\n"},
      {"EXISTS", "false\n"},
      {"STRLEN", "0\n"},
      {"APPEND k", "0\n"},
      {"SET k", "false\n"},
      {"SETNX k", "false\n"},
      {"MSET k", "false\n"},
      {"MSETNX k", "false\n"},
      {"MGET", "<null>\n"},
      {"GETSET k", "<null>\n"},
      {"INCR", "0\n"},
      {"DECR", "0\n"},
      {"INCRBY k", "0\n"},
      {"DECRBY k", "0\n"},
      {"COPY k", "<null>\n"},
      {"MOVE k", "<null>\n"},
      {"DEL", "0\n"},
      {"REMOVE", "0\n"},
      {"EXISTS k", "false\n"}, // none of the above wrote anything
      LogThenUnknown("GET: -Error- Missing key\n"
                     "APPEND: -Error- Missing key/value pair\n"
                     "SET: -Error- Missing key/value pair\n"
                     "SETNX: -Error- Missing key/value pair\n"
                     "MSET: -Error- Missing key/value pair\n"
                     "MSETNX: -Error- Missing key/value pair\n"
                     "MGET: -Error- Missing key\n"
                     "GETSET: -Error- Missing key/value pair\n"
                     "INCR: -Error- Missing key\n"
                     "DECR: -Error- Missing key\n"
                     "INCRBY: -Error- Missing key/increment\n"
                     "DECRBY: -Error- Missing key/decrement\n"
                     "COPY: -Error- Missing old_key/new_key pair\n"
                     "MOVE: -Error- Missing old_key/new_key pair\n"),
      {"ECHO still-running", "still-running\n"}}},
    {"empty_key_arguments_act_as_missing_records",
     {{"GET ''", "<null>\n"},
      {"SET '' v", "false\n"},
      {"EXISTS ''", "false\n"},
      {"STRLEN ''", "0\n"},
      {"DEL ''", "0\n"},
      {"MGET '' ''", "1) <null>\n2) <null>\n"},
      LogThenUnknown(
          "Empty key\nEmpty key\nEmpty key\nEmpty key\nEmpty key\nEmpty key\nEmpty key\n")}},
    // A failed append aborts the text and ends the shell after printing the log.
    {"append_failure_aborts",
     {{"SET a 1", "true\n"},
      {"APPEND '' x; SET b 2", "Empty key\nKelto command 'APPEND' request an operation abort\n\n"}},
     true},
};

INSTANTIATE_TEST_SUITE_P(Shell, StringCommands, ::testing::ValuesIn(kCases), SessionCaseName);

} // namespace

#endif

namespace {

// A command whose arguments or results need a text made from an integer, run with every
// allocation from the n-th on refused: afterwards the key holds one of the values it may hold,
// never a cut one (nor does another key change).
struct OutOfMemoryCase {
    const char *zSetup;
    const char *zCommand;
    const char *zKey;
    std::vector<std::string> aAllowed; // "<null>": no record
};

class StringCommandsOutOfMemory : public FreshLibraryTest,
                                  public ::testing::WithParamInterface<OutOfMemoryCase> {
  protected:
    void TearDown() override {
        FailingAlloc::sAllowed = -1;
        FreshLibraryTest::TearDown();
    }
    static std::string Get(kelto *pDb, const std::string &zKey) {
        EXPECT_EQ(kelto_exec(pDb, ("GET " + zKey).c_str(), -1), KELTO_OK);
        return ResultText(pDb);
    }
};

TEST_P(StringCommandsOutOfMemory, NoCutTextIsStored) {
    const OutOfMemoryCase &c = GetParam();
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &FailingAlloc::kMethods), KELTO_OK);
    bool bRanThrough = false;
    for (int nAllowed = 0; nAllowed < 200 && !bRanThrough; nAllowed++) {
        kelto *pDb = nullptr;
        ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
        ASSERT_EQ(kelto_exec(pDb, c.zSetup, -1), KELTO_OK);
        FailingAlloc::bRefused = false;
        FailingAlloc::sAllowed = nAllowed;
        (void)kelto_exec(pDb, c.zCommand, -1);
        FailingAlloc::sAllowed = -1;
        bRanThrough = !FailingAlloc::bRefused;
        const std::string zGot = Get(pDb, c.zKey);
        EXPECT_NE(std::find(c.aAllowed.begin(), c.aAllowed.end(), zGot), c.aAllowed.end())
            << c.zCommand << " with " << nAllowed << " allocations: " << c.zKey << " holds "
            << zGot;
        EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    }
    EXPECT_TRUE(bRanThrough);
}

const OutOfMemoryCase kOutOfMemoryCases[] = {
    {"SET c 5", "INCR c", "c", {"5", "6"}},
    {"SET c 5", "INCRBY c 3000", "c", {"5", "3005"}},
    {"SET c 5", "DECRBY c 3000", "c", {"5", "-2995"}},
    {"", "SET k 1234567", "k", {"<null>", "1234567"}},
    {"SET k 1", "APPEND k 98765", "k", {"1", "198765"}},
    {"", "MSET 1234567 v", "123456", {"<null>"}},
    {"SET 4242 x; SET 424 y", "DEL 4242", "424", {"y"}},
    {"SET k old", "GETSET k 1234567", "k", {"old", "1234567"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, StringCommandsOutOfMemory,
                         ::testing::ValuesIn(kOutOfMemoryCases));

} // namespace
