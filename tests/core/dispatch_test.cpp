// Command texts end to end through an in-memory handle: splitting into commands, typed
// arguments, failures, the output consumer, and the registry (custom commands, replacement,
// deletion, growth, the built-in table's order).
#include "core/library.h"
#include "tests/support/mem_handle.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every argument described, joined with "|".
int cmdArgs(kelto_context *pCtx, int argc, kelto_value **argv) {
    std::string s;
    for (int i = 0; i < argc; i++)
        s += (i ? "|" : "") + describe(argv[i]);
    kelto_result_string(pCtx, s.data(), int(s.size()));
    return KELTO_OK;
}

// Counts its calls in the int its user data points to; the result is its argument count.
int cmdCount(kelto_context *pCtx, int argc, kelto_value **) {
    ++*static_cast<int *>(kelto_context_user_data(pCtx));
    kelto_result_int(pCtx, argc);
    return KELTO_OK;
}

// The result is its user data as an integer.
int cmdIdentity(kelto_context *pCtx, int, kelto_value **) {
    kelto_result_int64(pCtx,
                       kelto_int64(reinterpret_cast<intptr_t>(kelto_context_user_data(pCtx))));
    return KELTO_OK;
}

int cmdConstant(kelto_context *pCtx, int, kelto_value **) {
    kelto_result_string(pCtx, "replaced", -1);
    return KELTO_OK;
}

// An array of three strings built from temporaries.
int cmdMakeArray(kelto_context *pCtx, int, kelto_value **) {
    kelto_value *pArr = kelto_context_new_array(pCtx);
    kelto_value *pItem = kelto_context_new_scalar(pCtx);
    if (!pArr || !pItem)
        return KELTO_OK;
    for (const char *z : {"v0", "v1", "v2"}) {
        kelto_value_reset_string_cursor(pItem);
        kelto_value_string(pItem, z, -1);
        kelto_array_insert(pArr, pItem);
    }
    kelto_result_value(pCtx, pArr);
    return KELTO_OK;
}

// Deletes itself, then still uses its record (an error line, an abort naming it).
int cmdSelfDelete(kelto_context *pCtx, int, kelto_value **) {
    EXPECT_EQ(kelto_delete_command(static_cast<kelto *>(kelto_context_user_data(pCtx)), "SELFDEL"),
              KELTO_OK);
    kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "after delete");
    return KELTO_ABORT;
}

// With an argument, runs itself once more without one; the inner call deletes the command.
int cmdNested(kelto_context *pCtx, int argc, kelto_value **) {
    auto *pDb = static_cast<kelto *>(kelto_context_user_data(pCtx));
    if (argc > 0) {
        EXPECT_EQ(kelto_exec(pDb, "NESTED", -1), KELTO_OK);
        kelto_context_throw_error(pCtx, KELTO_MSG_NOTICE, "outer done");
    } else {
        EXPECT_EQ(kelto_delete_command(pDb, "NESTED"), KELTO_OK);
        kelto_context_throw_error(pCtx, KELTO_MSG_NOTICE, "inner done");
    }
    return KELTO_OK;
}

class Dispatch : public MemHandleTest {
  protected:
    // Records a copy of every result, so the handle's result itself is not converted.
    void watch(int iAbortAt = 0) {
        iAbortAt_ = iAbortAt;
        ASSERT_EQ(kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, &Dispatch::consume, this), KELTO_OK);
    }
    static int consume(kelto_value *pResult, void *pUserData) {
        auto *self = static_cast<Dispatch *>(pUserData);
        kelto_value copy;
        keltoMemObjInit(&copy, &self->pDb->sMem);
        EXPECT_EQ(KELTO_OK, keltoMemObjStore(pResult, &copy));
        self->seen.push_back(describe(&copy));
        keltoMemObjRelease(&copy);
        return int(self->seen.size()) == self->iAbortAt_ ? KELTO_ABORT : KELTO_OK;
    }

    std::vector<std::string> commandList() {
        EXPECT_EQ(exec("CMD_LIST"), KELTO_OK);
        kelto_value *pVal = nullptr;
        kelto_exec_result(pDb, &pVal);
        std::vector<std::string> names;
        EXPECT_TRUE(kelto_value_is_array(pVal));
        kelto_array_reset(pVal);
        while (kelto_value *pElem = kelto_array_next_elem(pVal)) {
            int n = 0;
            const char *z = kelto_value_to_string(pElem, &n);
            names.emplace_back(z, size_t(n));
        }
        return names;
    }

    static std::vector<std::string> builtinNamesNewestFirst() {
        uint32_t n = 0;
        const KeltoBuiltinCommand *a = keltoBuiltinCommands(&n);
        std::vector<std::string> names;
        for (uint32_t i = n; i-- > 0;)
            names.emplace_back(a[i].zName);
        return names;
    }

    std::vector<std::string> seen;
    int iAbortAt_ = 0;
};

TEST_F(Dispatch, CommandsAreSeparatedBySemicolonsOnly) {
    watch();
    EXPECT_EQ(exec("ECHO 1; ECHO 2"), KELTO_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"int:1", "int:2"}));
    EXPECT_EQ(result(), "int:2");

    // A newline is white space: one ECHO with three arguments.
    seen.clear();
    EXPECT_EQ(exec("ECHO a\nECHO b"), KELTO_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"str:a"}));
    ASSERT_EQ(kelto_register_command(pDb, "ARGS", cmdArgs, nullptr), KELTO_OK);
    EXPECT_EQ(exec("ARGS a\nECHO b"), KELTO_OK);
    EXPECT_EQ(result(), "str:str:a|str:ECHO|str:b");

    // Separator runs, leading and trailing separators, blank texts: nothing runs.
    seen.clear();
    EXPECT_EQ(exec(";;;"), KELTO_OK);
    EXPECT_EQ(exec(" \t\r\n "), KELTO_OK);
    EXPECT_EQ(exec(""), KELTO_OK);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(exec(";; ECHO x ;;; ECHO y;"), KELTO_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"str:x", "str:y"}));
    EXPECT_EQ(log(), "");
}

TEST_F(Dispatch, ArgumentsAreTypedByTheirToken) {
    ASSERT_EQ(kelto_register_command(pDb, "ARGS", cmdArgs, nullptr), KELTO_OK);
    const struct {
        const char *zText;
        const char *zExpect;
    } cases[] = {
        {"ARGS 08 017 0b101 0x1F 12x5", "str:int:0|int:15|int:5|int:31|int:12"},
        {"ARGS 1e3 1.50 2.5e-2", "str:real:1000|real:1.5|real:0.025"},
        {"ARGS 12abc", "str:int:12|str:abc"},
        {"ARGS -5 'x y' \"1\" 'it\\'s'", "str:str:-5|str:x y|str:1|str:it\\'s"},
        {"ARGS 'open quote; ECHO z", "str:str:open quote; ECHO z"},
        {"ARGS ''", "str:str:"},
        {"ARGS", "str:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zText);
        EXPECT_EQ(exec(c.zText), KELTO_OK);
        EXPECT_EQ(result(), c.zExpect);
    }
    EXPECT_EQ(exec("ECHO 1e3"), KELTO_OK);
    EXPECT_EQ(result(), "real:1000");
    EXPECT_EQ(exec("'ECHO' hi"), KELTO_OK);
    EXPECT_EQ(result(), "str:hi");
    EXPECT_EQ(exec("ECHO"), KELTO_OK);
    EXPECT_EQ(result(), "null");
}

TEST_F(Dispatch, FailuresStopTheTextAndAreLogged) {
    watch();
    EXPECT_EQ(exec("echo 1"), KELTO_UNKNOWN);
    EXPECT_EQ(exec("123 abc"), KELTO_INVALID);
    EXPECT_EQ(exec("1.5"), KELTO_INVALID);
    EXPECT_EQ(exec("ECHO 1; FOO; ECHO 2"), KELTO_UNKNOWN);
    EXPECT_EQ(seen, (std::vector<std::string>{"int:1"}));
    EXPECT_EQ(log(), "Unknown Kelto command: 'echo'\n"
                     "Invalid Kelto command\n"
                     "Invalid Kelto command\n"
                     "Unknown Kelto command: 'FOO'\n");
}

TEST_F(Dispatch, AbortFromACommandOrFromTheConsumer) {
    watch();
    EXPECT_EQ(exec("ECHO 1; ABORT; ECHO 2"), KELTO_ABORT);
    EXPECT_EQ(seen, (std::vector<std::string>{"int:1"}));
    EXPECT_EQ(log(), "ABORT: -Error- User request an operation abort\n"
                     "Kelto command 'ABORT' request an operation abort\n");

    // A consumer's abort stops the text too, and logs nothing.
    seen.clear();
    watch(1);
    EXPECT_EQ(exec("ECHO 1; ECHO 2"), KELTO_ABORT);
    EXPECT_EQ(seen, (std::vector<std::string>{"int:1"}));
    EXPECT_EQ(result(), "int:1");
    EXPECT_EQ(log(), "ABORT: -Error- User request an operation abort\n"
                     "Kelto command 'ABORT' request an operation abort\n");
}

TEST_F(Dispatch, EngineCommands) {
    watch();
    EXPECT_EQ(exec("PRINT x y; KELTO; BEGIN; COMMIT; BEGIN; ROLLBACK"), KELTO_OK);
    const std::string credits =
        std::string("str:") + kelto_lib_signature() + " " + kelto_lib_copyright();
    EXPECT_EQ(seen, (std::vector<std::string>{"str:x", credits, "bool:true", "bool:true",
                                              "bool:true", "bool:true"}));
    EXPECT_EQ(credits.rfind("str:kelto/1.2.6 ", 0), 0u);
}

TEST_F(Dispatch, BuiltinsAreListedNewestFirst) {
    EXPECT_EQ(commandList(), builtinNamesNewestFirst());
    uint32_t n = 0;
    keltoBuiltinCommands(&n);
    EXPECT_EQ(pDb->nCmd, n);
}

TEST_F(Dispatch, CustomCommandsRegisterReplaceAndDelete) {
    int nCalls = 0;
    ASSERT_EQ(kelto_register_command(pDb, "MYCMD", cmdCount, &nCalls), KELTO_OK);
    std::vector<std::string> expect = builtinNamesNewestFirst();
    expect.insert(expect.begin(), "MYCMD");
    EXPECT_EQ(commandList(), expect);

    EXPECT_EQ(exec("MYCMD a b; MYCMD"), KELTO_OK);
    EXPECT_EQ(nCalls, 2);
    EXPECT_EQ(result(), "int:0");
    EXPECT_EQ(exec("mycmd"), KELTO_UNKNOWN);

    // Replacing a built-in keeps its place and adds no entry.
    ASSERT_EQ(kelto_register_command(pDb, "ECHO", cmdConstant, nullptr), KELTO_OK);
    EXPECT_EQ(commandList(), expect);
    EXPECT_EQ(exec("ECHO 5"), KELTO_OK);
    EXPECT_EQ(result(), "str:replaced");
    EXPECT_EQ(exec("PRINT 5"), KELTO_OK);
    EXPECT_EQ(result(), "int:5");

    // Deletion of the head, of one in the middle, and of unknown names.
    EXPECT_EQ(kelto_delete_command(pDb, "MYCMD"), KELTO_OK);
    EXPECT_EQ(kelto_delete_command(pDb, "MYCMD"), KELTO_NOTFOUND);
    EXPECT_EQ(kelto_delete_command(pDb, "NEVER_REGISTERED"), KELTO_NOTFOUND);
    EXPECT_EQ(kelto_delete_command(pDb, "ABORT"), KELTO_OK);
    expect.erase(expect.begin());
    expect.erase(std::find(expect.begin(), expect.end(), "ABORT"));
    EXPECT_EQ(commandList(), expect);
    EXPECT_EQ(exec("MYCMD"), KELTO_UNKNOWN);
    EXPECT_EQ(exec("ABORT"), KELTO_UNKNOWN);
    EXPECT_EQ(nCalls, 2);

    // A deleted name can be registered again; it goes to the head.
    ASSERT_EQ(kelto_register_command(pDb, "ABORT", cmdCount, &nCalls), KELTO_OK);
    EXPECT_EQ(exec("ABORT 1 2 3"), KELTO_OK);
    EXPECT_EQ(result(), "int:3");
    EXPECT_EQ(commandList().front(), "ABORT");
}

TEST_F(Dispatch, RegistrationRefusesBadArguments) {
    EXPECT_EQ(kelto_register_command(nullptr, "X", cmdCount, nullptr), KELTO_CORRUPT);
    EXPECT_EQ(kelto_register_command(pDb, "X", nullptr, nullptr), KELTO_CORRUPT);
    EXPECT_EQ(kelto_register_command(pDb, nullptr, cmdCount, nullptr), KELTO_CORRUPT);
    EXPECT_EQ(kelto_delete_command(nullptr, "ECHO"), KELTO_CORRUPT);
    EXPECT_EQ(kelto_delete_command(pDb, nullptr), KELTO_CORRUPT);
    kelto dead = {};
    EXPECT_EQ(kelto_register_command(&dead, "X", cmdCount, nullptr), KELTO_CORRUPT);
    EXPECT_EQ(kelto_delete_command(&dead, "ECHO"), KELTO_CORRUPT);
}

// 300 more commands cross the growth points; every name is still found on its chain.
TEST_F(Dispatch, RegistryGrowsAndFindsEveryName) {
    uint32_t nBucket = pDb->sCmdBuckets.nBucket;
    uint32_t nCount = pDb->nCmd;
    EXPECT_EQ(nBucket, KELTO_CMD_BUCKETS_INIT);
    const int kExtra = 300;
    for (int i = 0; i < kExtra; i++) {
        const std::string name = "C" + std::to_string(i);
        ASSERT_EQ(kelto_register_command(pDb, name.c_str(), cmdIdentity,
                                         reinterpret_cast<void *>(intptr_t(i))),
                  KELTO_OK);
        if (++nCount >= 3 * nBucket)
            nBucket *= 2;
        ASSERT_EQ(pDb->sCmdBuckets.nBucket, nBucket) << "after " << name;
    }
    EXPECT_GT(pDb->nCmd, 192u);
    EXPECT_GE(pDb->sCmdBuckets.nBucket, 128u);
    for (int i = 0; i < kExtra; i++) {
        ASSERT_EQ(exec("C" + std::to_string(i)), KELTO_OK);
        ASSERT_EQ(result(), "int:" + std::to_string(i));
    }
    for (const std::string &name : builtinNamesNewestFirst())
        EXPECT_NE(keltoFindCommand(pDb, name.data(), uint32_t(name.size())), nullptr) << name;

    // Delete every other one; the rest stay reachable.
    for (int i = 0; i < kExtra; i += 2)
        ASSERT_EQ(kelto_delete_command(pDb, ("C" + std::to_string(i)).c_str()), KELTO_OK);
    for (int i = 0; i < kExtra; i++) {
        const std::string name = "C" + std::to_string(i);
        EXPECT_EQ(keltoFindCommand(pDb, name.data(), uint32_t(name.size())) != nullptr, i % 2 == 1)
            << name;
    }
    EXPECT_EQ(commandList().size(), size_t(pDb->nCmd));
}

TEST_F(Dispatch, ArrayResultSurvivesTheCall) {
    ASSERT_EQ(kelto_register_command(pDb, "MKARR", cmdMakeArray, nullptr), KELTO_OK);
    ASSERT_EQ(exec("MKARR"), KELTO_OK);
    EXPECT_EQ(result(), "array:[\"v0\",\"v1\",\"v2\"]");
    ASSERT_EQ(exec("MKARR"), KELTO_OK);
    kelto_value *pVal = nullptr;
    kelto_exec_result(pDb, &pVal);
    ASSERT_EQ(kelto_array_count(pVal), 3u);
    EXPECT_EQ(describe(kelto_array_fetch(pVal, 1)), "str:v1");
}

// A command may delete itself while it runs, also from a nested call of itself; the record
// stays readable until its outermost call ends (AddressSanitizer checks the reads).
TEST_F(Dispatch, CommandDeletingItselfWhileRunning) {
    ASSERT_EQ(kelto_register_command(pDb, "SELFDEL", cmdSelfDelete, pDb), KELTO_OK);
    EXPECT_EQ(exec("SELFDEL; ECHO never"), KELTO_ABORT);
    EXPECT_EQ(log(), "SELFDEL: -Error- after delete\n"
                     "Kelto command 'SELFDEL' request an operation abort\n");
    EXPECT_EQ(exec("SELFDEL"), KELTO_UNKNOWN);

    ASSERT_EQ(kelto_register_command(pDb, "NESTED", cmdNested, pDb), KELTO_OK);
    EXPECT_EQ(exec("NESTED outer"), KELTO_OK);
    EXPECT_NE(log().find("NESTED: -Notice- inner done\nNESTED: -Notice- outer done\n"),
              std::string::npos);
    EXPECT_EQ(kelto_delete_command(pDb, "NESTED"), KELTO_NOTFOUND);
}

// An allocator under the handle that refuses requests above a size, to make one growth fail.
struct LargeRequestsFail {
    static inline unsigned int sLimit = 0;
    static void *Alloc(unsigned int n) { return n > sLimit ? nullptr : sOSAllocMethods.xAlloc(n); }
    static void *Realloc(void *p, unsigned int n) {
        return n > sLimit ? nullptr : sOSAllocMethods.xRealloc(p, n);
    }
    static inline const OvMemMethods kMethods = {
        Alloc,   Realloc, sOSAllocMethods.xFree, sOSAllocMethods.xChunkSize, nullptr,
        nullptr, nullptr,
    };
};

class DispatchOutOfMemory : public Dispatch {
  protected:
    void SetUp() override {
        Dispatch::SetUp();
        ASSERT_EQ(kelto_register_command(pDb, "COUNT", cmdCount, &nCalls), KELTO_OK);
        LargeRequestsFail::sLimit = 256 * 1024;
        pSaved = pDb->sMem.pMethods;
        pDb->sMem.pMethods = &LargeRequestsFail::kMethods;
    }
    void TearDown() override {
        pDb->sMem.pMethods = pSaved;
        Dispatch::TearDown();
    }
    const OvMemMethods *pSaved = nullptr;
    int nCalls = 0;
};

// Running part of a text, or a command without one of its arguments, would act on wrong data:
// the text fails with KELTO_NOMEM instead and nothing of it runs.
TEST_F(DispatchOutOfMemory, TextTooLargeForTheTokenListRunsNothing) {
    std::string text = "COUNT 1;";
    for (int i = 0; i < 40000; i++)
        text += " x";
    EXPECT_EQ(exec(text), KELTO_NOMEM);
    EXPECT_EQ(nCalls, 0);
    EXPECT_EQ(log(), "Out of memory\n");
}

TEST_F(DispatchOutOfMemory, ArgumentThatCannotBeCopiedStopsTheText) {
    const std::string text = "COUNT; COUNT a " + std::string(512 * 1024, 'b') + " c; COUNT";
    EXPECT_EQ(exec(text), KELTO_NOMEM);
    EXPECT_EQ(nCalls, 1);
    EXPECT_EQ(log(), "Out of memory\n");
    EXPECT_EQ(exec("COUNT"), KELTO_OK);
    EXPECT_EQ(nCalls, 2);
}

// A record that cannot be allocated leaves the registry as it was.
TEST_F(Dispatch, RegistrationOutOfMemoryChangesNothing) {
    const uint32_t nBefore = pDb->nCmd;
    OvMemBackend *pLib = keltoLibBackend();
    const OvMemMethods *pSaved = pLib->pMethods;
    LargeRequestsFail::sLimit = 0;
    pLib->pMethods = &LargeRequestsFail::kMethods;
    const int rc = kelto_register_command(pDb, "NEWCMD", cmdCount, nullptr);
    pLib->pMethods = pSaved;
    EXPECT_EQ(rc, KELTO_NOMEM);
    EXPECT_EQ(pDb->nCmd, nBefore);
    EXPECT_EQ(exec("NEWCMD"), KELTO_UNKNOWN);
    EXPECT_EQ(commandList(), builtinNamesNewestFirst());
}

} // namespace
