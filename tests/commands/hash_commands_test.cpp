// End-to-end tests of the hash commands through kelto_shell: each case feeds lines to a fresh
// in-memory shell and compares the whole standard output. Usage errors reach the output only
// when a later line fails, so cases that expect log lines end with an unknown command.
// Below them, the hash, set and list commands over a store whose record writes or removals
// fail: what the commands answer must match what the store holds.
#include "tests/support/mem_handle.h"
#include "core/handle.h"
#include "pager/pager_inspect.h"
#include "tests/support/pager_faults.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

namespace {

class HashCommands : public SessionTest {};

TEST_P(HashCommands, WholeSessionOutput) {
    RunCase(GetParam());
}

const SessionCase kCases[] = {
    {"set_get_replace_keeps_one_field",
     {{"HSET h f v", "true\n"},
      {"HSET h f w", "true\n"},
      {"HGET h f", "w\n"},
      {"HLEN h", "1\n"},
      {"HEXISTS h f", "true\n"},
      {"HEXISTS h g", "false\n"},
      {"HGET h g", "<null>\n"},
      {"HSET h g v", "true\n"},
      {"HLEN h", "2\n"}}},
    // HSET stores every field/value pair it is given (the pairs after the first used to be
    // dropped); a field without its value refuses the whole command and stores nothing.
    {"hset_stores_every_pair_and_refuses_a_lone_field",
     {{"HSET h a 1 b 2 c 3", "true\n"},
      {"HGETALL h", Array({"a", "1", "b", "2", "c", "3"})},
      {"HSET h a 9 d", "false\n"},
      {"HGET h a", "1\n"},
      {"HEXISTS h d", "false\n"},
      {"HSET fresh x 1 y", "false\n"},
      {"TABLE_LIST", Array({"h"})}, // the refused command did not create its hash
      {"HSET h b 7 b 8", "true\n"}, // a field named twice takes its last value
      {"HGETALL h", Array({"a", "1", "b", "8", "c", "3"})},
      LogThenUnknown("HSET: -Error- Missing value of the last field\n"
                     "HSET: -Error- Missing value of the last field\n")}},
    {"hmset_counts_pairs_and_ignores_a_lone_field",
     {{"HMSET h a 1 b 2 c", "2\n"},
      {"HGET h c", "<null>\n"},
      {"HEXISTS h c", "false\n"},
      {"HLEN h", "2\n"},
      {"HMSET h a 9 d 4", "2\n"}, // a replaced value counts too
      {"HGETALL h", Array({"a", "9", "b", "2", "d", "4"})}}},
    {"hsetnx_only_stores_a_new_field",
     {{"HSETNX fresh a 1", "true\n"}, // creates the hash
      {"HSETNX fresh a 2", "false\n"},
      {"HGET fresh a", "1\n"},
      {"HSETNX fresh b 2", "true\n"},
      {"HGETALL fresh", Array({"a", "1", "b", "2"})}}},
    {"hdel_counts_each_removed_field_once",
     {{"HMSET h a 1 b 2 c 3", "3\n"},
      {"HDEL h a a b missing", "2\n"},
      {"HLEN h", "1\n"},
      {"HGET h a", "<null>\n"},
      {"HKEYS h", Array({"c"})},
      {"HDEL h c", "1\n"},
      {"HDEL h c", "0\n"},
      // An emptied hash answers with empty arrays, not null: it still exists.
      {"HLEN h", "0\n"},
      {"HKEYS h", ""},
      {"HVALS h", ""},
      {"HGETALL h", ""},
      {"TABLE_LIST", Array({"h"})},
      {"HSET h c again", "true\n"},
      {"HGETALL h", Array({"c", "again"})}}},
    {"missing_hash_answers_and_creates_nothing",
     {{"HGET none f", "<null>\n"},
      {"HEXISTS none f", "false\n"},
      {"HDEL none f", "0\n"},
      {"HLEN none", "0\n"},
      {"HMGET none a b", "<null>\n"},
      {"HKEYS none", "<null>\n"},
      {"HVALS none", "<null>\n"},
      {"HGETALL none", "<null>\n"},
      {"TABLE_LIST", ""}}},
    {"insertion_order_and_a_replaced_value_keeps_its_place",
     {{"HSET h b 1", "true\n"},
      {"HSET h a 2", "true\n"},
      {"HSET h c 3", "true\n"},
      {"HSET h b 9", "true\n"},
      {"HKEYS h", Array({"b", "a", "c"})},
      {"HVALS h", Array({"9", "2", "3"})},
      {"HGETALL h", Array({"b", "9", "a", "2", "c", "3"})},
      {"HDEL h a", "1\n"},
      {"HSET h a 4", "true\n"}, // a removed field comes back at the end
      {"HGETALL h", Array({"b", "9", "c", "3", "a", "4"})}}},
    {"hmget_one_element_per_field",
     {{"HMSET h a 1 b 2", "2\n"},
      {"HMGET h a missing b", Array({"1", "<null>", "2"})},
      {"HMGET h a a", Array({"1", "1"})},
      {"HMGET h missing", Array({"<null>"})}}},
    {"integer_and_text_fields_are_different",
     {{"HSET h 5 five", "true\n"},
      {"HSET h '5' text", "true\n"},
      {"HLEN h", "2\n"},
      {"HGET h 5", "five\n"},
      {"HGET h 0x5", "five\n"}, // the same integer, written in hexadecimal
      {"HGET h '5'", "text\n"},
      {"HGET h \"5\"", "text\n"},
      {"HSET h x ex", "true\n"},
      // Integer fields have no text form to show: HKEYS and HGETALL leave them out, HVALS
      // shows their values.
      {"HKEYS h", Array({"5", "x"})},
      {"HVALS h", Array({"five", "text", "ex"})},
      {"HGETALL h", Array({"5", "text", "x", "ex"})},
      {"HMGET h 5 '5' 6", Array({"five", "text", "<null>"})},
      {"HDEL h 5", "1\n"},
      {"HEXISTS h 5", "false\n"},
      {"HEXISTS h '5'", "true\n"},
      {"HSETNX h 5 back", "true\n"},
      {"HSETNX h '5' no", "false\n"},
      {"HGETALL h", Array({"5", "text", "x", "ex"})},
      {"HVALS h", Array({"text", "ex", "back"})}}},
    {"values_are_stored_as_their_text",
     {{"HSET h hex 0x10", "true\n"},
      {"HSET h real 2.5", "true\n"},
      {"HSET h empty ''", "true\n"},
      {"HSET h spaced 'a b; c'", "true\n"},
      {"HGET h hex", "16\n"},
      {"HGET h real", "2.5\n"},
      {"HGET h empty", "\n"}, // an empty string, not null
      {"HEXISTS h empty", "true\n"},
      {"HGET h spaced", "a b; c\n"},
      {"HMGET h empty", Array({""})},
      {"HGETALL h", Array({"hex", "16", "real", "2.5", "empty", "", "spaced", "a b; c"})}}},
    {"hashes_with_different_names_are_separate",
     {{"HSET h1 f one", "true\n"},
      {"HSET h2 f two", "true\n"},
      {"HGET h1 f", "one\n"},
      {"HGET h2 f", "two\n"},
      {"HDEL h1 f", "1\n"},
      {"HGET h2 f", "two\n"},
      {"TABLE_LIST", Array({"h2", "h1"})}}},
    {"several_commands_on_one_line",
     {{"HSET h a 1; HSET h b 2; HLEN h; HKEYS h", "true\ntrue\n2\n" + Array({"a", "b"})}}},
    {"usage_errors",
     {{"HSET", "false\n"},
      {"HSET h", "false\n"},
      {"HSET h f", "false\n"},
      {"HMSET h f", "false\n"},
      {"HSETNX h f", "false\n"},
      {"HGET h", "<null>\n"},
      {"HEXISTS h", "false\n"},
      {"HDEL h", "0\n"},
      {"HLEN", "0\n"},
      {"HMGET h", "<null>\n"},
      {"HKEYS", "<null>\n"},
      {"HVALS", "<null>\n"},
      {"HGETALL", "<null>\n"},
      {"TABLE_LIST", ""}, // none of the above created a hash
      LogThenUnknown("HSET: -Error- Missing key field/value pair\n"
                     "HSET: -Error- Missing key field/value pair\n"
                     "HSET: -Error- Missing key field/value pair\n"
                     "HMSET: -Error- Missing key field/value pair\n"
                     "HSETNX: -Error- Missing key field/value pair\n"
                     "HGET: -Error- Missing key/field pair\n"
                     "HEXISTS: -Error- Missing key/field pair\n"
                     "HDEL: -Error- Missing key/field pair\n"
                     "HLEN: -Error- Missing key\n"
                     "HMGET: -Error- Missing key/field pair\n"
                     "HKEYS: -Error- Missing key\n"
                     "HVALS: -Error- Missing key\n"
                     "HGETALL: -Error- Missing key\n"),
      {"ECHO still-running", "still-running\n"}}},
    {"empty_hash_name_is_refused",
     {{"HSET '' f v", "false\n"},
      {"HMSET '' f v", "false\n"},
      {"HSETNX '' f v", "false\n"},
      {"HGET '' f", "<null>\n"},
      {"HLEN ''", "0\n"},
      {"TABLE_LIST", ""},
      LogThenUnknown("Invalid table name\nInvalid table name\nInvalid table name\n"
                     "Invalid table name\nInvalid table name\n")}},
};

INSTANTIATE_TEST_SUITE_P(Shell, HashCommands, ::testing::ValuesIn(kCases), SessionCaseName);

// Enough fields to grow the buckets several times (16, 32, 64, ...), then removals of every
// other field: lookups, counts and the insertion order must survive both. Lines stay below the
// shell's 4095-byte chunks: 50 fields a line.
TEST(HashCommandsAtScale, FieldsSurviveGrowthAndRemovals) {
    const int nField = 500, nPerLine = 50;
    std::vector<Step> aSteps;
    std::vector<std::string> aKeys, aKept;
    for (int i = 0; i < nField; i += nPerLine) {
        std::string sSet = "HMSET h";
        for (int j = i; j < i + nPerLine; j++) {
            const std::string sField = "f" + std::to_string(j);
            sSet += " " + sField + " v" + std::to_string(j);
            aKeys.push_back(sField);
        }
        aSteps.push_back({sSet, std::to_string(nPerLine) + "\n"});
    }
    aSteps.push_back({"HLEN h", std::to_string(nField) + "\n"});
    aSteps.push_back({"HKEYS h", Array(aKeys)});
    aSteps.push_back({"HGET h f0", "v0\n"});
    aSteps.push_back({"HGET h f499", "v499\n"});
    for (int i = 0; i < nField; i += nPerLine) {
        std::string sDel = "HDEL h";
        for (int j = i; j < i + nPerLine; j += 2)
            sDel += " f" + std::to_string(j);
        for (int j = i + 1; j < i + nPerLine; j += 2)
            aKept.push_back("f" + std::to_string(j));
        aSteps.push_back({sDel, std::to_string(nPerLine / 2) + "\n"});
    }
    aSteps.push_back({"HLEN h", std::to_string(nField / 2) + "\n"});
    aSteps.push_back({"HKEYS h", Array(aKept)});
    aSteps.push_back({"HGET h f0", "<null>\n"});
    aSteps.push_back({"HGET h f1", "v1\n"});
    aSteps.push_back({"HGET h f499", "v499\n"});
    RunSteps("fields_survive_growth_and_removals", aSteps);
}

} // namespace

#endif

namespace {

// An in-memory handle whose tables act as on a file database (every entry written through to
// the engine, removals deleting records), over a copy of the engine's methods that a test
// breaks: failing or missing record writes, missing removals. Restored before the close.
class TableCommandsOverAFailingStore : public MemHandleTest {
  protected:
    void SetUp() override {
        MemHandleTest::SetUp();
        ASSERT_NE(pDb->pPager, nullptr);
        pIo_ = keltoPagerInspect(pDb->pPager).pIo;
        methods_ = *pIo_->pMethods;
        pOriginal_ = TestPagerSwapMethods(pDb->pPager, &methods_);
        TestPagerTakeForFile(pDb->pPager, true);
    }
    void TearDown() override {
        if (pDb && pIo_) {
            TestPagerTakeForFile(pDb->pPager, false);
            (void)TestPagerSwapMethods(pDb->pPager, pOriginal_);
        }
        MemHandleTest::TearDown();
    }

    static int FailingReplace(kelto_kv_engine *, const void *, int, const void *, kelto_int64) {
        return KELTO_IOERR;
    }
    void breakWrites() { methods_.xReplace = FailingReplace; }
    void mendWrites() { methods_.xReplace = pOriginal_->xReplace; }

    kelto_kv_methods methods_{};

  private:
    const kelto_kv_io *pIo_ = nullptr;
    const kelto_kv_methods *pOriginal_ = nullptr;
};

// A failed record write is a failed insertion: nothing is counted or kept that the store
// lacks, and a replaced value keeps its old data.
TEST_F(TableCommandsOverAFailingStore, FailedWritesAreReportedAndNotKept) {
    breakWrites();
    EXPECT_EQ(run("HSET h f v"), "bool:false");
    EXPECT_EQ(run("HLEN h"), "int:0");
    EXPECT_EQ(run("HGET h f"), "null");
    EXPECT_EQ(run("HMSET h a 1 b 2"), "int:0");
    EXPECT_EQ(run("HSETNX h a 1"), "bool:false");
    EXPECT_EQ(run("HKEYS h"), "array:[]");
    EXPECT_EQ(run("SADD s a b"), "int:0");
    EXPECT_EQ(run("SCARD s"), "int:0");
    EXPECT_EQ(run("SISMEMBER s a"), "bool:false");
    EXPECT_EQ(run("LPUSH q a b"), "int:0");
    EXPECT_EQ(run("LLEN q"), "int:0");
    EXPECT_EQ(run("LPOP q"), "null");

    mendWrites();
    EXPECT_EQ(run("HSET h f v"), "bool:true");
    EXPECT_EQ(run("SADD s a"), "int:1");
    EXPECT_EQ(run("LPUSH q a"), "int:1");
    breakWrites();
    EXPECT_EQ(run("HSET h f w"), "bool:false");
    EXPECT_EQ(run("HGET h f"), "str:v");
    EXPECT_EQ(run("HMSET h f x g y"), "int:0");
    EXPECT_EQ(run("HGETALL h"), "array:[\"f\",\"v\"]");
    EXPECT_EQ(run("SADD s a b"), "int:0"); // storing a again failed too
    EXPECT_EQ(run("SMEMBERS s"), "array:[\"a\"]");
    EXPECT_EQ(run("LPUSH q b"), "int:1");
    EXPECT_EQ(run("LPOP q"), "str:a");
}

TEST_F(TableCommandsOverAFailingStore, ReadOnlyEngineRefusesEveryInsertion) {
    methods_.xReplace = nullptr;
    EXPECT_EQ(run("HSET h f v"), "bool:false");
    EXPECT_EQ(run("SADD s m"), "int:0");
    EXPECT_EQ(run("HLEN h"), "int:0");
    EXPECT_EQ(log(), "Cannot serialize table 'h' entry due to a read-only KV storage engine 'mem'\n"
                     "Cannot serialize table 's' entry due to a read-only KV storage engine "
                     "'mem'\n");
}

// Removals count only what left the store, but take the entry out of memory in every case;
// the popping commands still answer with what they removed.
TEST_F(TableCommandsOverAFailingStore, RemovalsCountWhatLeftTheStore) {
    EXPECT_EQ(run("HMSET h a 1 b 2"), "int:2");
    EXPECT_EQ(run("HDEL h a"), "int:1");
    EXPECT_EQ(run("SADD s a b c"), "int:3");
    EXPECT_EQ(run("SREM s a"), "int:1");

    methods_.xDelete = nullptr;
    EXPECT_EQ(run("HDEL h b"), "int:0");
    EXPECT_EQ(run("HEXISTS h b"), "bool:false");
    EXPECT_EQ(run("SREM s b"), "int:0");
    EXPECT_EQ(run("SMEMBERS s"), "array:[\"c\"]");
    EXPECT_EQ(run("SPOP s"), "str:c");
    EXPECT_EQ(run("SCARD s"), "int:0");
    EXPECT_EQ(run("LPUSH q x y"), "int:2");
    EXPECT_EQ(run("LPOP q"), "str:x");
    EXPECT_EQ(run("LLEN q"), "int:1");
    const std::string sLine = "xDelete() method not implemented in the underlying storage engine\n";
    EXPECT_EQ(log(), sLine + sLine + sLine + sLine);
}

} // namespace
