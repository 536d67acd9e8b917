// Fixture of the linear hash engine's file tests: the library started with the built-in
// engines and a chosen page size, one database file in a fresh directory, and readers of the
// file's pages (header, map records, data pages, cells, overflow chains) for the assertions.
#ifndef KELTO_TESTS_SUPPORT_LHASH_FIXTURE_H
#define KELTO_TESTS_SUPPORT_LHASH_FIXTURE_H

#include "engines/engine_registry.h"
#include "os/vfs.h"
#include "tests/support/file_format.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Restarts the library with the built-in engines, the default OS layer (or pVfs) and this page
// size for new databases; an allocator table may replace the default one.
inline int LhashLibRestart(int iPageSize, const kelto_vfs *pVfs = nullptr,
                           const OvMemMethods *pAlloc = nullptr) {
    int rc = kelto_lib_shutdown();
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_VFS, pVfs ? pVfs : keltoDefaultVfs());
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, pAlloc);
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, iPageSize);
    if (rc == KELTO_OK)
        rc = kelto_lib_init();
    return rc;
}

// The bytes of one page of a database image.
struct LhFile {
    std::string z;
    size_t nPage;
    explicit LhFile(const std::string &zPath, size_t iPageSize)
        : z(ReadFileBytes(zPath)), nPage(iPageSize) {}
    size_t Pages() const { return z.size() / nPage; }
    uint64_t Get(uint64_t iPage, size_t iOfst, int nByte) const {
        return GetBE(z, size_t(iPage) * nPage + iOfst, nByte);
    }
    void Put(uint64_t iPage, size_t iOfst, int nByte, uint64_t v) {
        PutBE(z, size_t(iPage) * nPage + iOfst, nByte, v);
    }
    // The map records of page 1 and the further map pages: (bucket, master page).
    std::vector<std::pair<uint64_t, uint64_t>> MapRecords() const {
        std::vector<std::pair<uint64_t, uint64_t>> a;
        uint64_t iPage = 1;
        size_t iFirst = 44;
        uint64_t nRec = Get(1, 40, 4);
        uint64_t iNext = Get(1, 32, 8);
        for (;;) {
            for (uint64_t i = 0; i < nRec; i++)
                a.emplace_back(Get(iPage, iFirst + 16 * i, 8), Get(iPage, iFirst + 16 * i + 8, 8));
            if (iNext == 0 || a.size() > 1000000)
                return a;
            iPage = iNext;
            iFirst = 12;
            nRec = Get(iPage, 8, 4);
            iNext = Get(iPage, 0, 8);
        }
    }
    // The pages of an overflow chain from its first page.
    std::vector<uint64_t> Chain(uint64_t iFirst) const {
        std::vector<uint64_t> a;
        for (uint64_t p = iFirst; p != 0 && a.size() < Pages(); p = Get(p, 0, 8))
            a.push_back(p);
        return a;
    }
    // Offsets of the cells of a data page, chain order.
    std::vector<size_t> Cells(uint64_t iPage) const {
        std::vector<size_t> a;
        for (size_t iOfst = Get(iPage, 0, 2); iOfst != 0 && a.size() < nPage;
             iOfst = Get(iPage, iOfst + 16, 2))
            a.push_back(iOfst);
        return a;
    }
    // Free blocks of a data page: (offset, size).
    std::vector<std::pair<size_t, size_t>> FreeBlocks(uint64_t iPage) const {
        std::vector<std::pair<size_t, size_t>> a;
        for (size_t iOfst = Get(iPage, 2, 2); iOfst != 0 && a.size() < nPage;
             iOfst = Get(iPage, iOfst, 2))
            a.emplace_back(iOfst, Get(iPage, iOfst + 2, 2));
        return a;
    }
};

class LhashTest : public ::testing::Test {
  protected:
    void TearDown() override {
        (void)kelto_lib_shutdown();
        (void)kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, nullptr);
    }
    void Start(int iPageSize) { ASSERT_EQ(LhashLibRestart(iPageSize), KELTO_OK); }

    TempDir sDir;
    std::string zDb = sDir.Path("test.db");
};

// A hash that sends every key to one bucket chain.
inline uint32_t LhConstantHash(const void *, uint32_t) {
    return 7;
}

// Engine configuration through the handle.
inline int LhSetHash(kelto *pDb, uint32_t (*xHash)(const void *, uint32_t)) {
    return kelto_kv_config(pDb, KELTO_KV_CONFIG_HASH_FUNC, xHash);
}
inline int LhSetCachePages(kelto *pDb, int nPages) {
    return kelto_kv_config(pDb, KELTO_KV_CONFIG_CACHE_PAGES, nPages);
}

// The last lines of a handle's error log.
inline std::string LhErrorLog(kelto *pDb) {
    const char *z = nullptr;
    int n = 0;
    if (kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, &n) != KELTO_OK || z == nullptr)
        return "";
    return std::string(z, size_t(n));
}

#endif
