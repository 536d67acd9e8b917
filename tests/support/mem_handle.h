// Test fixture over an in-memory handle for the command engine's tests: run text, read the
// error log, describe values by type and text.
#ifndef KELTO_TESTS_SUPPORT_MEM_HANDLE_H
#define KELTO_TESTS_SUPPORT_MEM_HANDLE_H

#include "core/command.h"

#include <gtest/gtest.h>

#include <string>

// "kind:text" of a value ("int:2", "str:x", "array:[1]", "null"); converts the value in place.
inline std::string describe(kelto_value *pVal) {
    if (kelto_value_is_null(pVal))
        return "null";
    const char *zKind = kelto_value_is_int(pVal)      ? "int"
                        : kelto_value_is_float(pVal)  ? "real"
                        : kelto_value_is_bool(pVal)   ? "bool"
                        : kelto_value_is_string(pVal) ? "str"
                        : kelto_value_is_array(pVal)  ? "array"
                                                      : "?";
    int n = 0;
    const char *z = kelto_value_to_string(pVal, &n);
    return std::string(zKind) + ":" + std::string(z, size_t(n));
}

class MemHandleTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK); }
    void TearDown() override {
        if (pDb) {
            EXPECT_EQ(kelto_close(pDb), KELTO_OK);
        }
    }

    int exec(const std::string &text) { return kelto_exec(pDb, text.data(), int(text.size())); }

    // The whole error log.
    std::string log() {
        const char *z = nullptr;
        int n = 0;
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, &n), KELTO_OK);
        return std::string(z, size_t(n));
    }

    // The last command's result, described (and converted in place).
    std::string result() {
        kelto_value *pVal = nullptr;
        EXPECT_EQ(kelto_exec_result(pDb, &pVal), KELTO_OK);
        return describe(pVal);
    }

    // Runs one text that must succeed and returns its result.
    std::string run(const std::string &text) {
        EXPECT_EQ(exec(text), KELTO_OK) << text;
        return result();
    }

    kelto *pDb = nullptr;
};

#endif
