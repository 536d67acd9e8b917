// Call context services and result setters, seen from commands registered on an in-memory
// handle: user data, the aux stack, temporary values, random values, error lines.
#include "tests/support/test_backend.h"
#include "tests/support/mem_handle.h"

#include <set>
#include <string>

namespace {

std::string text(kelto_value *pVal) {
    int n = 0;
    const char *z = kelto_value_to_string(pVal, &n);
    return std::string(z, size_t(n));
}

int gSlots[] = {10, 11, 12};

// "AUX push i" pushes &gSlots[i] (result: the push's code); "AUX peek" / "AUX pop" give the int
// the top pointer points to, or -1 for none.
int cmdAux(kelto_context *pCtx, int argc, kelto_value **argv) {
    const std::string op = argc > 0 ? text(argv[0]) : "";
    if (op == "push" && argc > 1) {
        kelto_result_int(pCtx,
                         kelto_context_push_aux_data(pCtx, &gSlots[kelto_value_to_int(argv[1])]));
        return KELTO_OK;
    }
    void *p = op == "peek" ? kelto_context_peek_aux_data(pCtx) : kelto_context_pop_aux_data(pCtx);
    kelto_result_int(pCtx, p ? *static_cast<int *>(p) : -1);
    return KELTO_OK;
}

int cmdUserData(kelto_context *pCtx, int, kelto_value **) {
    kelto_result_bool(pCtx, kelto_context_user_data(pCtx) == &gSlots[2]);
    return KELTO_OK;
}

// Releases a temporary early, twice: the block goes back to the pool at once, and the second
// release must not find it. The result says whether the pool is as before the temporary.
int cmdReleaseEarly(kelto_context *pCtx, int, kelto_value **) {
    OvMemBackend *pMem = pCtx->pMem;
    // A first temporary gives the temporary set its storage.
    kelto_context_release_value(pCtx, kelto_context_new_scalar(pCtx));
    const BackendUsage before = UsageOf(*pMem);
    kelto_value *pVal = kelto_context_new_scalar(pCtx);
    kelto_value_string(pVal, "abc", 3);
    kelto_context_release_value(pCtx, pVal);
    const bool bFreedNow = UsageOf(*pMem) == before;
    kelto_context_release_value(pCtx, pVal);
    kelto_context_release_value(pCtx, nullptr);
    kelto_result_bool(pCtx, bFreedNow);
    return KELTO_OK;
}

// Two temporaries: distinct blocks unless a block went back to the pool twice.
int cmdTwoTemporaries(kelto_context *pCtx, int, kelto_value **) {
    kelto_value *a = kelto_context_new_scalar(pCtx);
    kelto_value *b = kelto_context_new_scalar(pCtx);
    kelto_result_bool(pCtx, a && b && a != b);
    return KELTO_OK;
}

// Releasing an argument does nothing: the argument is still there afterwards.
int cmdReleaseArgument(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc > 0) {
        kelto_context_release_value(pCtx, argv[0]);
        kelto_result_value(pCtx, argv[0]);
    }
    return KELTO_OK;
}

// Many temporaries (strings, an array holding an array); with "keep" the outer array becomes
// the result.
int cmdManyTemporaries(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_value *pOuter = kelto_context_new_array(pCtx);
    kelto_value *pInner = kelto_context_new_array(pCtx);
    for (int i = 0; i < 40; i++) {
        kelto_value *pVal = kelto_context_new_scalar(pCtx);
        kelto_value_string_format(pVal, "item %d with some text to allocate", i);
        kelto_array_insert(pInner, pVal);
    }
    kelto_array_insert(pOuter, pInner);
    // Only gives the work buffer something to free; what the test checks does not depend on it.
    (void)OvBlobAppend(&pCtx->sWorker, "scratch", 7);
    if (argc > 0 && text(argv[0]) == "keep")
        kelto_result_value(pCtx, pOuter);
    return KELTO_OK;
}

// "RSTR n": the code of a random string of n letters, then the buffer with 4 guard bytes.
int cmdRandomString(kelto_context *pCtx, int argc, kelto_value **argv) {
    const int n = argc > 0 ? kelto_value_to_int(argv[0]) : 0;
    std::string buf(size_t(n > 0 ? n : 0) + 4, '#');
    const int rc = kelto_context_random_string(pCtx, buf.data(), n);
    kelto_result_string_format(pCtx, "%d:", rc);
    kelto_result_string(pCtx, buf.data(), int(buf.size()));
    return KELTO_OK;
}

int cmdRandomNumber(kelto_context *pCtx, int, kelto_value **) {
    kelto_result_int64(pCtx, kelto_int64(kelto_context_random_num(pCtx)));
    return KELTO_OK;
}

// "THROW kind text" / "THROW kind" (null message) / "THROWFMT kind" / "THROWFMT" (null format).
int cmdThrow(kelto_context *pCtx, int argc, kelto_value **argv) {
    const int iKind = argc > 0 ? kelto_value_to_int(argv[0]) : 0;
    std::string msg = argc > 1 ? text(argv[1]) : "";
    kelto_context_throw_error(pCtx, iKind, argc > 1 ? msg.c_str() : nullptr);
    return KELTO_OK;
}

int cmdThrowFormat(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc == 0)
        return kelto_context_throw_error_format(pCtx, KELTO_MSG_ERROR, nullptr);
    kelto_context_throw_error_format(pCtx, kelto_value_to_int(argv[0]), "%d items of %s", 3, "x");
    return KELTO_OK;
}

// "RESULT op": one result setter (or a sequence of them).
int cmdResult(kelto_context *pCtx, int argc, kelto_value **argv) {
    const std::string op = argc > 0 ? text(argv[0]) : "";
    if (op == "int")
        kelto_result_int(pCtx, -5);
    else if (op == "int64")
        kelto_result_int64(pCtx, kelto_int64(1) << 40);
    else if (op == "bool")
        kelto_result_bool(pCtx, 7);
    else if (op == "double2")
        kelto_result_double(pCtx, 2.0);
    else if (op == "double2.5")
        kelto_result_double(pCtx, 2.5);
    else if (op == "strings") {
        kelto_result_string(pCtx, "ab", -1);
        kelto_result_string(pCtx, "cdef", 2);
    } else if (op == "format") {
        kelto_result_string(pCtx, "<", 1);
        const int n = kelto_result_string_format(pCtx, "%d-%s", 42, "xy");
        kelto_result_string_format(pCtx, ">%d", n);
    } else if (op == "intthennull") {
        kelto_result_int(pCtx, 1);
        kelto_result_null(pCtx);
    } else if (op == "valuenull") {
        kelto_result_int(pCtx, 1);
        kelto_result_value(pCtx, nullptr);
    } else if (op == "stringafterint") {
        kelto_result_int(pCtx, 9);
        kelto_result_string(pCtx, "s", 1);
    }
    return KELTO_OK;
}

class Context : public MemHandleTest {
  protected:
    void SetUp() override {
        MemHandleTest::SetUp();
        const struct {
            const char *zName;
            kelto_cmd_fn xCmd;
            void *pUserData;
        } commands[] = {
            {"AUX", cmdAux, nullptr},
            {"USERDATA", cmdUserData, &gSlots[2]},
            {"RELEARLY", cmdReleaseEarly, nullptr},
            {"TWOTMP", cmdTwoTemporaries, nullptr},
            {"RELARG", cmdReleaseArgument, nullptr},
            {"MANYTMP", cmdManyTemporaries, nullptr},
            {"RSTR", cmdRandomString, nullptr},
            {"RNUM", cmdRandomNumber, nullptr},
            {"THROW", cmdThrow, nullptr},
            {"THROWFMT", cmdThrowFormat, nullptr},
            {"RESULT", cmdResult, nullptr},
        };
        for (const auto &c : commands)
            ASSERT_EQ(kelto_register_command(pDb, c.zName, c.xCmd, c.pUserData), KELTO_OK);
    }
};

TEST_F(Context, UserDataIsTheRegistrationPointer) {
    EXPECT_EQ(run("USERDATA"), "bool:true");
}

TEST_F(Context, AuxStackLastInFirstOut) {
    EXPECT_EQ(run("AUX peek"), "int:-1");
    EXPECT_EQ(run("AUX pop"), "int:-1");
    EXPECT_EQ(run("AUX push 0; AUX push 1"), "int:0");
    EXPECT_EQ(run("AUX peek"), "int:11");
    EXPECT_EQ(run("AUX pop"), "int:11");
    EXPECT_EQ(run("AUX pop"), "int:10");
    EXPECT_EQ(run("AUX pop"), "int:-1");
    // The stack belongs to the command and outlives its calls.
    EXPECT_EQ(run("AUX push 2; AUX peek"), "int:12");
}

TEST_F(Context, ReRegistrationEmptiesTheAuxStack) {
    EXPECT_EQ(run("AUX push 0; AUX push 1; AUX peek"), "int:11");
    ASSERT_EQ(kelto_register_command(pDb, "AUX", cmdAux, nullptr), KELTO_OK);
    EXPECT_EQ(run("AUX peek"), "int:-1");
    // Storage is kept and reused.
    EXPECT_EQ(run("AUX push 2; AUX pop; AUX pop"), "int:-1");
}

TEST_F(Context, EarlyReleasedTemporaryIsNotReleasedAgain) {
    EXPECT_EQ(run("RELEARLY"), "bool:true");
    // A block returned to the pool twice would be handed out twice.
    EXPECT_EQ(run("TWOTMP"), "bool:true");
    EXPECT_EQ(run("RELEARLY; TWOTMP"), "bool:true");
}

TEST_F(Context, ReleasingAnArgumentDoesNothing) {
    EXPECT_EQ(run("RELARG hello"), "str:hello");
    EXPECT_EQ(run("RELARG 42"), "int:42");
}

// Every temporary, the work buffer, the arguments and the tokens go back after each call, and
// an array kept as result goes back once the next command replaces the result.
TEST_F(Context, CallsGiveEverythingBack) {
    for (const char *zText : {"MANYTMP a b c", "MANYTMP keep; ECHO x"}) {
        SCOPED_TRACE(zText);
        ASSERT_EQ(exec(zText), KELTO_OK); // the pool cuts its chunks
        const BackendUsage before = UsageOf(pDb->sMem);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(exec(zText), KELTO_OK);
        EXPECT_EQ(UsageOf(pDb->sMem), before);
    }
    // The kept array and the array inside it are complete after the call.
    ASSERT_EQ(exec("MANYTMP keep"), KELTO_OK);
    kelto_value *pOuter = nullptr;
    kelto_exec_result(pDb, &pOuter);
    ASSERT_EQ(kelto_array_count(pOuter), 1u);
    kelto_value *pInner = kelto_array_fetch(pOuter, 0);
    ASSERT_EQ(kelto_array_count(pInner), 40u);
    EXPECT_EQ(describe(kelto_array_fetch(pInner, 39)), "str:item 39 with some text to allocate");
}

TEST_F(Context, RandomStringLengthRulesAndAlphabet) {
    EXPECT_EQ(run("RSTR 2"), "str:-24:######");
    EXPECT_EQ(run("RSTR 0"), "str:-24:####");
    EXPECT_EQ(run("RSTR -1"), "str:-24:####");

    const std::string three = run("RSTR 3");
    ASSERT_EQ(three.size(), std::string("str:0:abc####").size()) << three;
    EXPECT_EQ(three.substr(0, 6), "str:0:");
    EXPECT_EQ(three.substr(9), "####");

    const std::string many = run("RSTR 5000");
    ASSERT_EQ(many.size(), 6u + 5000 + 4);
    EXPECT_EQ(many.substr(many.size() - 4), "####");
    std::set<char> letters;
    for (char c : many.substr(6, 5000)) {
        ASSERT_TRUE(c >= 'a' && c <= 'z') << int(c);
        letters.insert(c);
    }
    EXPECT_EQ(letters.size(), 26u);
    for (char c : three.substr(6, 3))
        EXPECT_TRUE(c >= 'a' && c <= 'z') << int(c);
}

TEST_F(Context, RandomNumbersAdvance) {
    std::set<std::string> draws;
    for (int i = 0; i < 8; i++)
        draws.insert(run("RNUM"));
    EXPECT_GT(draws.size(), 1u);
}

TEST_F(Context, ErrorLinesByKind) {
    const struct {
        const char *zText;
        const char *zLine;
    } cases[] = {
        {"THROW 1 'Missing key'", "THROW: -Error- Missing key\n"},
        {"THROW 2 careful", "THROW: -Warning- careful\n"},
        {"THROW 3 fyi", "THROW: -Notice- fyi\n"},
        {"THROW 7 other", "THROW: -Error- other\n"},
        {"THROW 0 zero", "THROW: -Error- zero\n"},
        {"THROW 2", ""}, // null message: nothing
        {"THROWFMT 2", "THROWFMT: -Warning-3 items of x\n"},
        {"THROWFMT 3", "THROWFMT: -Notice-3 items of x\n"},
        {"THROWFMT", ""}, // null format: nothing
    };
    std::string expect;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zText);
        EXPECT_EQ(exec(c.zText), KELTO_OK);
        expect += c.zLine;
        EXPECT_EQ(log(), expect);
    }
}

TEST_F(Context, ResultSetters) {
    const struct {
        const char *zOp;
        const char *zExpect;
    } cases[] = {
        {"int", "int:-5"},           {"int64", "int:1099511627776"}, {"bool", "bool:true"},
        {"double2", "int:2"},        {"double2.5", "real:2.5"},      {"strings", "str:abcd"},
        {"format", "str:<42-xy>5"},  {"intthennull", "null"},        {"valuenull", "null"},
        {"stringafterint", "str:s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zOp);
        EXPECT_EQ(run(std::string("RESULT ") + c.zOp), c.zExpect);
    }
}

} // namespace
