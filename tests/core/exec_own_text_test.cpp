// Command text that lives in the handle's own storage: a text taken from the last result (or
// the error log) runs to its end although its first command replaces that result.
#include "tests/support/mem_handle.h"

namespace {

class OwnTextTest : public MemHandleTest {};

int Collect(kelto_value *pVal, void *pUser) {
    int n = 0;
    const char *z = kelto_value_to_string(pVal, &n);
    static_cast<std::string *>(pUser)->append(z, size_t(n)).append("|");
    return KELTO_OK;
}

TEST_F(OwnTextTest, ATextTakenFromTheResultRunsToItsEnd) {
    ASSERT_EQ(exec("SET script 'ECHO first; ECHO second; ECHO third'"), KELTO_OK);
    ASSERT_EQ(exec("GET script"), KELTO_OK);
    kelto_value *pResult = nullptr;
    ASSERT_EQ(kelto_exec_result(pDb, &pResult), KELTO_OK);
    int n = 0;
    const char *zText = kelto_value_to_string(pResult, &n);
    std::string sOut;
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, Collect, &sOut), KELTO_OK);
    ASSERT_EQ(kelto_exec(pDb, zText, n), KELTO_OK);
    EXPECT_EQ(sOut, "first|second|third|");
}

} // namespace
