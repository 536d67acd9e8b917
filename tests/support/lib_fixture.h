// Fixtures for the tests of the library's lifecycle and of engine installation: a test that
// runs on a library shut down and leaves it with the defaults, and a host storage engine that
// stores nothing, finds nothing and counts its set-ups and releases.
#ifndef KELTO_TESTS_SUPPORT_LIB_FIXTURE_H
#define KELTO_TESTS_SUPPORT_LIB_FIXTURE_H

#include "core/library.h"
#include "kelto.h"

#include <gtest/gtest.h>

#include <string>

// Shuts the library down and undoes every host choice: the default allocator, no
// out-of-memory callback, the default page size, the multi-thread mode and no OS layer
// (initialisation installs the platform's own).
inline void ResetLibrary() {
    EXPECT_EQ(kelto_lib_shutdown(), KELTO_OK);
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_MULTI_THREAD), KELTO_OK);
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, nullptr), KELTO_OK);
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_OOM_CALLBACK, nullptr, nullptr), KELTO_OK);
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, KELTO_DEFAULT_PAGE_SIZE), KELTO_OK);
    sKeltoMPGlobal.pVfs = nullptr; // the verb cannot clear it
}

// The text of the handle's last result (converted in place), "<null>" for a null one.
inline std::string ResultText(kelto *pDb) {
    kelto_value *pVal = nullptr;
    EXPECT_EQ(kelto_exec_result(pDb, &pVal), KELTO_OK);
    if (kelto_value_is_null(pVal))
        return "<null>";
    int n = 0;
    const char *z = kelto_value_to_string(pVal, &n);
    return std::string(z, size_t(n));
}

// Each test starts with the library shut down and ends with it reset.
class FreshLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override { kelto_lib_shutdown(); }
    void TearDown() override { ResetLibrary(); }
};

struct StubEngine {
    static inline int nInit = 0;
    static inline int nRelease = 0;
    static inline int iInitResult = KELTO_OK; // what xInit answers
    static inline int iInitPageSize = 0;      // the page size of the last xInit

    static int Init(kelto_kv_engine *pEngine, int iPageSize) {
        nInit++;
        iInitPageSize = iPageSize;
        // Touch the whole instance header, as every engine does through pIo.
        return pEngine->pIo->pHandle ? iInitResult : KELTO_CORRUPT;
    }
    static void Release(kelto_kv_engine *) { nRelease++; }
    static int Seek(kelto_kv_cursor *, const void *, int, int) { return KELTO_NOTFOUND; }
    static int KeyLength(kelto_kv_cursor *, int *) { return KELTO_EOF; }
    static int Key(kelto_kv_cursor *, kelto_kv_consumer, void *) { return KELTO_EOF; }
    static int DataLength(kelto_kv_cursor *, kelto_int64 *) { return KELTO_EOF; }
    static int Data(kelto_kv_cursor *, kelto_kv_consumer, void *) { return KELTO_EOF; }

    static void Reset() {
        nInit = nRelease = iInitPageSize = 0;
        iInitResult = KELTO_OK;
    }
    // A table of these methods with the given name and declared sizes; a test may replace any
    // of the methods.
    static kelto_kv_methods Table(const char *zName, int szKv = 16, int szCursor = 16) {
        kelto_kv_methods m = {};
        m.zName = zName;
        m.szKv = szKv;
        m.szCursor = szCursor;
        m.iVersion = 1;
        m.xInit = Init;
        m.xRelease = Release;
        m.xSeek = Seek;
        m.xKeyLength = KeyLength;
        m.xKey = Key;
        m.xDataLength = DataLength;
        m.xData = Data;
        return m;
    }
};

#endif
