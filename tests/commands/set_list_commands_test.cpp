// End-to-end tests of the set and list commands and of "TABLE_LIST" through kelto_shell: each
// case feeds lines to a fresh in-memory shell and compares the whole standard output. Usage
// errors reach the output only when a later line fails, so cases that expect log lines end
// with an unknown command. Below them, pops and listings with allocations failing in turn.
#include "core/handle.h"
#include "tests/support/session.h"
#include "tests/support/lib_fixture.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

class SetListCommands : public SessionTest {};

TEST_P(SetListCommands, WholeSessionOutput) {
    RunCase(GetParam());
}

const SessionCase kCases[] = {
    // ---- sets
    {"sadd_counts_every_member_stored",
     {{"SADD s a b a", "3\n"}, // a member already present is stored again and counts
      {"SCARD s", "2\n"},
      {"SLEN s", "2\n"},
      {"SMEMBERS s", Array({"a", "b"})},
      {"SADD s b c", "2\n"},
      {"SMEMBERS s", Array({"a", "b", "c"})}}},
    {"speek_spop_newest_stop_oldest",
     {{"SADD s x y", "2\n"},
      {"SPEEK s", "y\n"},
      {"STOP s", "x\n"},
      {"SPOP s", "y\n"},
      {"SMEMBERS s", Array({"x"})},
      {"SPEEK s", "x\n"},
      {"SPOP s", "x\n"},
      {"SPOP s", "<null>\n"},
      {"SPEEK s", "<null>\n"},
      {"STOP s", "<null>\n"},
      {"SCARD s", "0\n"},
      {"SMEMBERS s", ""}}}, // the emptied set still exists
    {"readding_a_member_keeps_its_place_removing_it_does_not",
     {{"SADD s a b c", "3\n"},
      {"SADD s a", "1\n"},
      {"SMEMBERS s", Array({"a", "b", "c"})},
      {"SPEEK s", "c\n"},
      {"SREM s a", "1\n"},
      {"SADD s a", "1\n"},
      {"SMEMBERS s", Array({"b", "c", "a"})},
      {"STOP s", "b\n"},
      {"SPEEK s", "a\n"}}},
    {"sismember_null_for_a_missing_set",
     {{"SISMEMBER none a", "<null>\n"},
      {"SADD s a", "1\n"},
      {"SISMEMBER s a", "true\n"},
      {"SISMEMBER s b", "false\n"},
      {"SREM s a", "1\n"},
      {"SISMEMBER s a", "false\n"}}},
    {"srem_counts_each_removed_member_once",
     {{"SADD s m n", "2\n"},
      {"SREM s m m", "1\n"},
      {"SREM s missing", "0\n"},
      {"SREM none m", "0\n"},
      {"SCARD s", "1\n"},
      {"SMEMBERS s", Array({"n"})}}},
    {"integer_members_count_but_never_show",
     {{"SADD s 5", "1\n"},
      {"SCARD s", "1\n"},
      {"SISMEMBER s 5", "true\n"},
      {"SISMEMBER s '5'", "false\n"},
      {"SMEMBERS s", ""},
      {"STOP s", "<null>\n"},
      {"SPEEK s", "<null>\n"},
      {"SADD s '5' a", "2\n"},
      {"SCARD s", "3\n"},
      {"SMEMBERS s", Array({"5", "a"})},
      {"STOP s", "<null>\n"}, // the integer 5 is the oldest
      {"SPEEK s", "a\n"},
      {"SADD s 7", "1\n"},
      {"SPEEK s", "<null>\n"},
      {"SPOP s", "<null>\n"}, // removes the integer 7 all the same
      {"SCARD s", "3\n"},
      {"SISMEMBER s 7", "false\n"},
      {"SPEEK s", "a\n"},
      {"SREM s 5", "1\n"},
      {"SISMEMBER s '5'", "true\n"},
      {"STOP s", "5\n"}}},
    {"sinter_sdiff_with_missing_and_empty_sets",
     {{"SADD a x y z", "3\n"},
      {"SINTER a", Array({"x", "y", "z"})},
      {"SDIFF a", Array({"x", "y", "z"})},
      {"SINTER a b", Array({"x", "y", "z"})}, // b does not exist: passed over
      {"SDIFF a b", Array({"x", "y", "z"})},
      {"SADD b y", "1\n"},
      {"SREM b y", "1\n"},
      {"SINTER a b", ""}, // b exists and is empty
      {"SDIFF a b", Array({"x", "y", "z"})},
      {"SADD b z y", "2\n"},
      {"SINTER a b", Array({"y", "z"})}, // in the first set's order
      {"SDIFF a b", Array({"x"})},
      {"SADD c z w", "2\n"},
      {"SINTER a b c", Array({"z"})},
      {"SDIFF a b c", Array({"x"})},
      {"SDIFF a c", Array({"x", "y"})},
      {"SINTER a missing b", Array({"y", "z"})},
      {"SDIFF a missing c", Array({"x", "y"})},
      {"SINTER a a", Array({"x", "y", "z"})},
      {"SDIFF a a", ""},
      {"SINTER missing a", "<null>\n"},
      {"SDIFF missing a", "<null>\n"},
      {"SINTER b a", Array({"z", "y"})},
      {"TABLE_LIST", Array({"c", "b", "a"})}}}, // nothing was created for the missing sets
    {"sinter_sdiff_integer_members",
     {{"SADD a 5 x y", "3\n"},
      {"SADD d 5 '5' x", "3\n"},
      {"SINTER a", Array({"x", "y"})}, // integer members of the first set are skipped
      {"SINTER a d", Array({"x"})},
      {"SDIFF a d", Array({"y"})},
      {"SADD t '5'", "1\n"},
      {"SINTER t a", ""}, // the text "5" is not the integer 5
      {"SDIFF t a", Array({"5"})},
      {"SINTER t d", Array({"5"})}}},
    {"a_hash_is_not_a_set",
     {{"HSET b x 1", "true\n"},
      {"SADD a x y", "2\n"},
      {"SINTER a b", Array({"x", "y"})}, // no set named b: passed over
      {"SDIFF a b", Array({"x", "y"})},
      {"SISMEMBER b x", "<null>\n"},
      {"SCARD b", "0\n"}}},
    // ---- lists
    {"lpush_lpop_is_a_queue",
     {{"LPUSH q a b c", "3\n"},
      {"LLEN q", "3\n"},
      {"LPOP q", "a\n"},
      {"LPOP q", "b\n"},
      {"LPUSH q d", "2\n"},
      {"LPOP q", "c\n"},
      {"LPOP q", "d\n"},
      {"LPOP q", "<null>\n"},
      {"LLEN q", "0\n"},
      {"TABLE_LIST", Array({"q"})}}}, // the emptied list still exists
    {"lindex_looks_up_the_automatic_key_not_the_position",
     {{"LPUSH q a b", "2\n"},
      {"LINDEX q 0", "a\n"},
      {"LINDEX q 1", "b\n"},
      {"LINDEX q -1", "b\n"}, // -1 + 2 entries = key 1
      {"LINDEX q -2", "a\n"},
      {"LINDEX q -3", "<null>\n"}, // still negative: no key
      {"LINDEX q 2", "<null>\n"},
      {"LINDEX q '1'", "b\n"},
      // All 64 bits of the index count: 2^32 and 2^32 + 1 are no keys of this list (they used
      // to wrap onto keys 0 and 1), nor is a large negative index.
      {"LINDEX q 4294967296", "<null>\n"},
      {"LINDEX q 4294967297", "<null>\n"},
      {"LINDEX q '-4294967295'", "<null>\n"},
      {"LPOP q", "a\n"},
      {"LINDEX q 0", "<null>\n"},
      {"LINDEX q 1", "b\n"},
      {"LINDEX q -1", "<null>\n"}, // -1 + 1 entry = key 0, which was popped
      {"LPUSH q c", "2\n"},
      {"LINDEX q 2", "c\n"}, // keys are not reused or renumbered
      {"LINDEX q 0", "<null>\n"},
      {"LINDEX none 0", "<null>\n"}}},
    {"list_elements_are_stored_as_their_text",
     {{"LPUSH q 0x10 2.5 '' 'a b'", "4\n"},
      {"LINDEX q 0", "16\n"},
      {"LPOP q", "16\n"},
      {"LPOP q", "2.5\n"},
      {"LPOP q", "\n"}, // an empty string, not null
      {"LPOP q", "a b\n"},
      {"LPOP q", "<null>\n"}}},
    // ---- both
    {"missing_tables_answer_and_create_nothing",
     {{"SCARD none", "0\n"},
      {"SLEN none", "0\n"},
      {"SISMEMBER none a", "<null>\n"},
      {"SREM none a", "0\n"},
      {"SMEMBERS none", "<null>\n"},
      {"STOP none", "<null>\n"},
      {"SPEEK none", "<null>\n"},
      {"SPOP none", "<null>\n"},
      {"SINTER none", "<null>\n"},
      {"SDIFF none", "<null>\n"},
      {"LPOP none", "<null>\n"},
      {"LLEN none", "0\n"},
      {"LINDEX none 0", "<null>\n"},
      {"TABLE_LIST", ""}}},
    {"hash_set_and_list_of_one_name_are_separate_tables",
     {{"HSET x f v", "true\n"},
      {"SADD x m", "1\n"},
      {"LPUSH x e", "1\n"},
      {"HLEN x", "1\n"},
      {"SCARD x", "1\n"},
      {"LLEN x", "1\n"},
      {"SMEMBERS x", Array({"m"})},
      {"HKEYS x", Array({"f"})},
      {"LPOP x", "e\n"},
      {"SCARD x", "1\n"},
      {"TABLE_LIST", Array({"x", "x", "x"})}}},
    {"table_list_newest_first",
     {{"TABLE_LIST", ""},
      {"SADD s1 a", "1\n"},
      {"HSET h1 f v", "true\n"},
      {"SADD s1 b", "1\n"}, // an existing table keeps its place
      {"LPUSH l1 a", "1\n"},
      {"SADD h1 m", "1\n"}, // a set named like the hash is a table of its own
      {"TABLE_LIST", Array({"h1", "l1", "h1", "s1"})},
      {"TABLE_LIST extra", Array({"h1", "l1", "h1", "s1"})}}},
    {"usage_errors",
     {{"SADD", "0\n"},
      {"SADD s", "0\n"},
      {"SISMEMBER s", "false\n"},
      {"SREM s", "0\n"},
      {"SCARD", "0\n"},
      {"SLEN", "0\n"},
      {"SMEMBERS", "<null>\n"},
      {"STOP", "<null>\n"},
      {"SPEEK", "<null>\n"},
      {"SPOP", "<null>\n"},
      {"SINTER", "<null>\n"},
      {"SDIFF", "<null>\n"},
      {"LPUSH q", "0\n"},
      {"LPOP", "<null>\n"},
      {"LLEN", "0\n"},
      {"LINDEX q", "<null>\n"},
      {"TABLE_LIST", ""}, // none of the above created a table
      LogThenUnknown("SADD: -Error- Missing key/member pair\n"
                     "SADD: -Error- Missing key/member pair\n"
                     "SISMEMBER: -Error- Missing key/member pair\n"
                     "SREM: -Error- Missing key/member pair\n"
                     "SCARD: -Error- Missing key\n"
                     "SLEN: -Error- Missing key\n"
                     "SMEMBERS: -Error- Missing key\n"
                     "STOP: -Error- Missing key\n"
                     "SPEEK: -Error- Missing key\n"
                     "SPOP: -Error- Missing key\n"
                     "SINTER: -Error- Missing key\n"
                     "SDIFF: -Error- Missing key\n"
                     "LPUSH: -Error- Missing key/value pair\n"
                     "LPOP: -Error- Missing key\n"
                     "LLEN: -Error- Missing key\n"
                     "LINDEX: -Error- Missing key/index pair\n"),
      {"ECHO still-running", "still-running\n"}}},
    {"empty_table_names_are_refused",
     {{"SADD '' a", "0\n"},
      {"LPUSH '' a", "0\n"},
      {"SCARD ''", "0\n"},
      {"TABLE_LIST", ""},
      LogThenUnknown("Invalid table name\nInvalid table name\nInvalid table name\n")}},
};

INSTANTIATE_TEST_SUITE_P(Shell, SetListCommands, ::testing::ValuesIn(kCases), SessionCaseName);

// Enough elements to grow the buckets several times; the queue order must hold throughout,
// and a set's members must survive growth and removals.
TEST(SetListCommandsAtScale, QueueOrderAndMembersSurviveGrowth) {
    const int n = 400;
    std::vector<Step> aSteps;
    std::string sPush = "LPUSH q", sAdd = "SADD s";
    std::vector<std::string> aMembers, aKept;
    for (int i = 0; i < n; i++) {
        sPush += " e" + std::to_string(i);
        sAdd += " m" + std::to_string(i);
        aMembers.push_back("m" + std::to_string(i));
        if (i >= n / 2)
            aKept.push_back("m" + std::to_string(i));
    }
    aSteps.push_back({sPush, std::to_string(n) + "\n"});
    aSteps.push_back({sAdd, std::to_string(n) + "\n"});
    aSteps.push_back({"SMEMBERS s", Array(aMembers)});
    aSteps.push_back({"LINDEX q 399", "e399\n"});
    for (int i = 0; i < n / 2; i++) {
        aSteps.push_back({"LPOP q", "e" + std::to_string(i) + "\n"});
        aSteps.push_back({"STOP s", "m" + std::to_string(i) + "\n"});
        aSteps.push_back({"SREM s m" + std::to_string(i), "1\n"});
    }
    aSteps.push_back({"LLEN q", std::to_string(n / 2) + "\n"});
    aSteps.push_back({"SMEMBERS s", Array(aKept)});
    aSteps.push_back({"SPOP s", "m" + std::to_string(n - 1) + "\n"});
    aSteps.push_back({"LINDEX q 200", "e200\n"});
    RunSteps("queue_order_and_members_survive_growth", aSteps);
}

} // namespace

#endif

namespace {

// A handle of a fresh library whose every allocation goes through the failing allocator.
class TableCommandsOutOfMemory : public FreshLibraryTest {
  protected:
    void SetUp() override {
        FreshLibraryTest::SetUp();
        FailingAlloc::sAllowed = -1;
        ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &FailingAlloc::kMethods), KELTO_OK);
        reopen();
    }
    void TearDown() override {
        FailingAlloc::sAllowed = -1;
        if (pDb)
            kelto_close(pDb);
        FreshLibraryTest::TearDown();
    }

    // A fresh handle whose error log has room for every message of the test, so that no
    // message is lost to the failing allocator.
    void reopen() {
        if (pDb)
            kelto_close(pDb);
        pDb = nullptr;
        ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
        uint32_t nRoom = 1 << 20;
        ASSERT_EQ(BlobPrepareGrow(&pDb->sErr, &nRoom), KELTO_OK);
    }

    // Runs the text with nAllowed allocations granted (negative: all).
    void exec(const std::string &text, int nAllowed = -1) {
        FailingAlloc::sAllowed = nAllowed;
        (void)kelto_exec(pDb, text.data(), int(text.size()));
        FailingAlloc::sAllowed = -1;
    }
    std::string resultText() { return ResultText(pDb); }
    kelto_int64 count(const std::string &text) {
        exec(text);
        kelto_value *pVal = nullptr;
        EXPECT_EQ(kelto_exec_result(pDb, &pVal), KELTO_OK);
        return kelto_value_to_int64(pVal);
    }
    std::string log() {
        const char *z = nullptr;
        int n = 0;
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, &n), KELTO_OK);
        return std::string(z, size_t(n));
    }

    kelto *pDb = nullptr;
};

// Every allocation of a pop fails in turn. A pop either hands the element back and removes
// it, or leaves it in place: what it could not deliver is never lost.
TEST_F(TableCommandsOutOfMemory, PopsNeverLoseWhatTheyCouldNotDeliver) {
    struct Pop {
        const char *zPush, *zPop, *zCount, *zError;
    };
    const std::string sBig(20000, 'e'); // its copy needs an allocation of its own
    for (const Pop &p : {Pop{"LPUSH q ", "LPOP q", "LLEN q", "LPOP: -Error- Out of memory\n"},
                         Pop{"SADD s ", "SPOP s", "SCARD s", "SPOP: -Error- Out of memory\n"}}) {
        reopen(); // the result value keeps no storage from an earlier pop
        bool bDelivered = false, bReported = false;
        for (int nAllowed = 0; !bDelivered && nAllowed < 64; nAllowed++) {
            if (count(p.zCount) == 0)
                exec(p.zPush + sBig);
            ASSERT_EQ(count(p.zCount), 1) << p.zPop;
            const size_t nLog = log().size();
            exec(p.zPop, nAllowed);
            bDelivered = resultText() == sBig;
            bReported = bReported || log().find(p.zError, nLog) != std::string::npos;
            EXPECT_EQ(count(p.zCount), bDelivered ? 0 : 1) << p.zPop << " with " << nAllowed;
        }
        EXPECT_TRUE(bDelivered) << p.zPop;
        EXPECT_TRUE(bReported) << p.zPop << ": the copy never failed";
    }
}

// Listings are whole or null ("Out of memory"), never a part passing for the whole.
TEST_F(TableCommandsOutOfMemory, ListingsAreWholeOrNull) {
    const std::string sBig(5000, 'm');
    std::string sAdd = "SADD s", sSet = "HMSET h";
    for (int i = 0; i < 8; i++) {
        sAdd += " 'm" + std::to_string(i) + sBig + "'";
        sSet += " f" + std::to_string(i) + " '" + sBig + "'";
    }
    exec(sAdd);
    exec(sSet);
    ASSERT_EQ(count("SCARD s"), 8);
    ASSERT_EQ(count("HLEN h"), 8);
    for (const char *zList : {"SMEMBERS s", "SINTER s s", "SDIFF s", "HGETALL h", "HVALS h"}) {
        const std::string sList = zList;
        const size_t nWhole = sList.rfind("HGETALL", 0) == 0 ? 16 : 8;
        const std::string sError = sList.substr(0, sList.find(' ')) + ": -Error- Out of memory\n";
        bool bWhole = false, bReported = false;
        for (int nAllowed = 0; !bWhole && nAllowed < 256; nAllowed++) {
            exec("ECHO not-run"); // what the result shows when the listing did not run at all
            const size_t nLog = log().size();
            exec(sList, nAllowed);
            bReported = bReported || log().find(sError, nLog) != std::string::npos;
            kelto_value *pVal = nullptr;
            ASSERT_EQ(kelto_exec_result(pDb, &pVal), KELTO_OK);
            if (!kelto_value_is_array(pVal))
                continue;
            EXPECT_EQ(kelto_array_count(pVal), nWhole) << sList << " with " << nAllowed;
            bWhole = kelto_array_count(pVal) == nWhole;
        }
        EXPECT_TRUE(bWhole) << sList;
        EXPECT_TRUE(bReported) << sList << ": no allocation of its own ever failed";
    }
}

} // namespace
