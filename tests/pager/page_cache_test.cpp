// The page cache behind the engine page services: page numbering, zero pages, references and
// the hot list, page hints, table growth, write order and the pages that hold the lock bytes,
// over a small in-memory OS layer.
#include "core/library.h"
#include "core/handle.h"
#include "pager/pager_internal.h"

#include "tests/support/lib_fixture.h"
#include "tests/support/counting_alloc.h"
#include "tests/support/chain_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ an OS layer over memory

struct MemFs {
    std::map<std::string, std::vector<unsigned char>> aFile;
    std::vector<kelto_int64> aDbWrite; // offsets of database file writes, in order
    int nDbRead = 0;
    int iBusyFrom = KELTO_LOCK_EXCLUSIVE + 1; // lock levels from this one on are busy
};
MemFs gFs;

struct MemFile {
    const kelto_io_methods *pMethods;
    std::vector<unsigned char> *pData; // map nodes stay put
    bool bJournal;
};

MemFile *FileOf(kelto_file *p) {
    return reinterpret_cast<MemFile *>(p);
}

int MemClose(kelto_file *) {
    return KELTO_OK;
}

int MemRead(kelto_file *p, void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst) {
    const std::vector<unsigned char> &d = *FileOf(p)->pData;
    if (!FileOf(p)->bJournal)
        gFs.nDbRead++;
    memset(pBuf, 0, size_t(iAmt));
    const kelto_int64 nHave = std::max<kelto_int64>(0, kelto_int64(d.size()) - iOfst);
    const kelto_int64 n = std::min(iAmt, nHave);
    if (n > 0)
        memcpy(pBuf, d.data() + iOfst, size_t(n));
    return n == iAmt ? KELTO_OK : KELTO_IOERR;
}

int MemWrite(kelto_file *p, const void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst) {
    std::vector<unsigned char> &d = *FileOf(p)->pData;
    if (!FileOf(p)->bJournal)
        gFs.aDbWrite.push_back(iOfst);
    if (kelto_int64(d.size()) < iOfst + iAmt)
        d.resize(size_t(iOfst + iAmt));
    memcpy(d.data() + iOfst, pBuf, size_t(iAmt));
    return KELTO_OK;
}

int MemTruncate(kelto_file *p, kelto_int64 iSize) {
    FileOf(p)->pData->resize(size_t(iSize));
    return KELTO_OK;
}

int MemSync(kelto_file *) {
    return KELTO_OK;
}

int MemFileSize(kelto_file *p, kelto_int64 *pSize) {
    *pSize = kelto_int64(FileOf(p)->pData->size());
    return KELTO_OK;
}

int MemLock(kelto_file *, int iLevel) {
    // One handle at a time: every lock is granted unless the test plays another process.
    return iLevel >= gFs.iBusyFrom ? KELTO_BUSY : KELTO_OK;
}

int MemUnlock(kelto_file *, int) {
    return KELTO_OK;
}

int MemCheckReservedLock(kelto_file *, int *pRes) {
    *pRes = 0;
    return KELTO_OK;
}

int MemSectorSize(kelto_file *) {
    return 512;
}

const kelto_io_methods kMemIo = {1,
                                 MemClose,
                                 MemRead,
                                 MemWrite,
                                 MemTruncate,
                                 MemSync,
                                 MemFileSize,
                                 MemLock,
                                 MemUnlock,
                                 MemCheckReservedLock,
                                 MemSectorSize,
                                 nullptr,
                                 nullptr,
                                 nullptr};

bool IsJournalName(const std::string &s) {
    const std::string sSuffix = "_kelto_journal";
    return s.size() > sSuffix.size() &&
           s.compare(s.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0;
}

int MemOpen(kelto_vfs *, const char *zPath, kelto_file *p, unsigned int iFlags) {
    auto it = gFs.aFile.find(zPath);
    if (it == gFs.aFile.end()) {
        if (!(iFlags & KELTO_OPEN_CREATE))
            return KELTO_IOERR;
        it = gFs.aFile.emplace(zPath, std::vector<unsigned char>()).first;
    }
    MemFile *pFile = FileOf(p);
    pFile->pMethods = &kMemIo;
    pFile->pData = &it->second;
    pFile->bJournal = IsJournalName(zPath);
    return KELTO_OK;
}

int MemDelete(kelto_vfs *, const char *zPath, int) {
    gFs.aFile.erase(zPath);
    return KELTO_OK;
}

int MemAccess(kelto_vfs *, const char *zPath, int, int *pRes) {
    auto it = gFs.aFile.find(zPath);
    *pRes = it != gFs.aFile.end() && !it->second.empty();
    return KELTO_OK;
}

int MemFullPathname(kelto_vfs *, const char *zPath, int nOut, char *zOut) {
    snprintf(zOut, size_t(nOut), "%s", zPath);
    return KELTO_OK;
}

kelto_vfs gMemVfs = {"memtest",
                     1,
                     int(sizeof(MemFile)),
                     256,
                     MemOpen,
                     MemDelete,
                     MemAccess,
                     MemFullPathname,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};

// ------------------------------------------------------------ a minimal engine "hash"

struct Unpins {
    std::vector<void *> aUserData;
};
Unpins gUnpins;

void RecordUnpin(void *pUserData) {
    gUnpins.aUserData.push_back(pUserData);
}

// The engine's instance and cursor: a marker that xInit / xCursorInit set.
struct TinyEngine {
    kelto_kv_engine sBase;
    int iInitPageSize;
};
struct TinyCursor {
    kelto_kv_cursor sBase;
    int iMarker;
    char aScratch[20];
};
struct EngineCalls {
    int nInit = 0;
    int nOpen = 0;
    int nRelease = 0;
    int nCursorInit = 0;
};
EngineCalls gCalls;

int TinyInit(kelto_kv_engine *pEngine, int iPageSize) {
    gCalls.nInit++;
    reinterpret_cast<TinyEngine *>(pEngine)->iInitPageSize = iPageSize;
    pEngine->pIo->xPageUnpin(pEngine->pIo->pHandle, RecordUnpin);
    return KELTO_OK;
}
int TinyOpen(kelto_kv_engine *, kelto_uint64) {
    gCalls.nOpen++;
    return KELTO_OK;
}
void TinyRelease(kelto_kv_engine *) {
    gCalls.nRelease++;
}
void TinyCursorInit(kelto_kv_cursor *pCursor) {
    gCalls.nCursorInit++;
    reinterpret_cast<TinyCursor *>(pCursor)->iMarker = 0x4B;
}

// The record methods are the stub's: pages are all these tests are about.
const kelto_kv_methods kTinyHash = [] {
    kelto_kv_methods m =
        StubEngine::Table("hash", int(sizeof(TinyEngine)), int(sizeof(TinyCursor)));
    m.xInit = TinyInit;
    m.xOpen = TinyOpen;
    m.xRelease = TinyRelease;
    m.xCursorInit = TinyCursorInit;
    return m;
}();

// ------------------------------------------------------------ fixture

constexpr char kDb[] = "cache.db";

class PageCacheTest : public FreshLibraryTest {
  protected:
    void SetUp() override {
        FreshLibraryTest::SetUp();
        gFs = MemFs();
        gUnpins = Unpins();
        gCalls = EngineCalls();
    }
    void TearDown() override {
        if (pDb)
            kelto_close(pDb);
        FreshLibraryTest::TearDown();
    }

    // Opens kDb with the given page size for new databases.
    void Open(int iPageSize = 512) {
        ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_VFS, &gMemVfs), KELTO_OK);
        ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kTinyHash), KELTO_OK);
        ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, iPageSize), KELTO_OK);
        ASSERT_EQ(kelto_open(&pDb, kDb), KELTO_OK);
        pPager = pDb->pPager;
        pIo = pPager->pIo;
    }
    void Reopen() {
        ASSERT_EQ(kelto_close(pDb), KELTO_OK);
        pDb = nullptr;
        ASSERT_EQ(kelto_open(&pDb, kDb), KELTO_OK);
        pPager = pDb->pPager;
        pIo = pPager->pIo;
    }

    kelto_page *Get(kelto_uint64 iPage) {
        kelto_page *p = nullptr;
        EXPECT_EQ(pIo->xPageGet(pIo->pHandle, iPage, &p), KELTO_OK) << iPage;
        return p;
    }
    kelto_page *New() {
        kelto_page *p = nullptr;
        EXPECT_EQ(pIo->xNewPage(pIo->pHandle, &p), KELTO_OK);
        return p;
    }
    bool Cached(kelto_uint64 iPage) {
        kelto_page *p = nullptr;
        return pIo->xPageLookup(pIo->pHandle, iPage, &p) == KELTO_OK && p != nullptr;
    }
    // A new page filled with one byte value, made writable and released.
    kelto_uint64 AddPage(unsigned char c) {
        kelto_page *p = New();
        EXPECT_EQ(pIo->xPageWrite(p), KELTO_OK);
        memset(p->zData, c, size_t(pPager->iPageSize));
        const kelto_uint64 iPage = p->iPage;
        pIo->xPageUnref(p);
        return iPage;
    }
    static int RefsOf(kelto_page *p) { return keltoPageOf(p)->nRef; }
    static uint32_t FlagsOf(kelto_page *p) { return keltoPageOf(p)->iFlags; }

    kelto *pDb = nullptr;
    Pager *pPager = nullptr;
    const kelto_kv_io *pIo = nullptr;
};

std::string ErrorLog(kelto *pDb) {
    const char *z = nullptr;
    kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, nullptr);
    return z ? z : "";
}

TEST_F(PageCacheTest, NewPagesFollowTheDatabaseSize) {
    Open();
    kelto_page *p1 = New();
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->iPage, 1u); // page 0 is the header page
    EXPECT_EQ(RefsOf(p1), 1);
    // Without a write the database does not grow: the same page again, one more reference.
    kelto_page *pAgain = New();
    EXPECT_EQ(pAgain, p1);
    EXPECT_EQ(RefsOf(p1), 2);
    pIo->xPageUnref(pAgain);
    ASSERT_EQ(pIo->xPageWrite(p1), KELTO_OK);
    EXPECT_EQ(pPager->nDbSize, 2u);
    kelto_page *p2 = New();
    EXPECT_EQ(p2->iPage, 2u);
    for (int i = 0; i < pPager->iPageSize; i++)
        ASSERT_EQ(p2->zData[i], 0) << i;
    pIo->xPageUnref(p2);
    pIo->xPageUnref(p1);
    EXPECT_EQ(pIo->xPageSize(pIo->pHandle), 512);
    EXPECT_NE(pIo->xTempPage(pIo->pHandle), nullptr);
}

TEST_F(PageCacheTest, PagesAtOrBeyondTheEndAreZeroAndNotRead) {
    Open();
    AddPage(0x11);
    AddPage(0x22);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    Reopen();
    kelto_page *p2 = Get(2); // opens the file: header read, then page 2
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(pPager->nDbSize, 3u);
    EXPECT_EQ(p2->zData[0], 0x22);
    const int nRead = gFs.nDbRead;
    kelto_page *p5 = Get(5);
    ASSERT_NE(p5, nullptr);
    EXPECT_EQ(gFs.nDbRead, nRead);
    EXPECT_EQ(std::count(p5->zData, p5->zData + 512, 0), 512);
    pIo->xPageUnref(p5);
    pIo->xPageUnref(p2);
}

TEST_F(PageCacheTest, LookupTakesNoReference) {
    Open();
    kelto_page *p = Get(1);
    kelto_page *pFound = nullptr;
    EXPECT_EQ(pIo->xPageLookup(pIo->pHandle, 1, &pFound), KELTO_OK);
    EXPECT_EQ(pFound, p);
    EXPECT_EQ(RefsOf(p), 1);
    pFound = p;
    EXPECT_EQ(pIo->xPageLookup(pIo->pHandle, 7, &pFound), KELTO_NOTFOUND);
    EXPECT_EQ(pFound, nullptr);
    EXPECT_EQ(pIo->xPageLookup(pIo->pHandle, 1ull << 32 | 1, &pFound), KELTO_NOTFOUND);
    pIo->xPageUnref(p);
    EXPECT_FALSE(Cached(1));
}

TEST_F(PageCacheTest, ReleasingTheLastReference) {
    Open();
    int aTag[3] = {};
    // A clean page leaves the cache with an unpin call carrying its user data.
    kelto_page *pClean = Get(1);
    pClean->pUserData = &aTag[0];
    pIo->xPageRef(pClean);
    pIo->xPageUnref(pClean);
    EXPECT_TRUE(Cached(1));
    pIo->xPageUnref(pClean);
    EXPECT_FALSE(Cached(1));
    ASSERT_EQ(gUnpins.aUserData.size(), 1u);
    EXPECT_EQ(gUnpins.aUserData[0], &aTag[0]);

    // A dirty page stays and goes on the hot list once, however often it is released.
    kelto_page *pDirty = New();
    pDirty->pUserData = &aTag[1];
    ASSERT_EQ(pIo->xPageWrite(pDirty), KELTO_OK);
    pIo->xPageUnref(pDirty);
    EXPECT_TRUE(Cached(pDirty->iPage));
    EXPECT_TRUE(FlagsOf(pDirty) & PAGE_HOT);
    EXPECT_EQ(pPager->sCache.nHot, 1u);
    kelto_page *pTaken = Get(pDirty->iPage);
    EXPECT_EQ(pTaken, pDirty);
    EXPECT_TRUE(FlagsOf(pDirty) & PAGE_HOT); // keeps its mark while taken again
    pIo->xPageUnref(pTaken);
    EXPECT_EQ(pPager->sCache.nHot, 1u);
    EXPECT_EQ(pPager->sCache.pHotHead, keltoPageOf(pDirty));

    // A page marked not to go hot stays dirty and off the list.
    kelto_page *pKept = New();
    ASSERT_EQ(pIo->xPageWrite(pKept), KELTO_OK);
    pIo->xPageDontMakeHot(pKept);
    pIo->xPageUnref(pKept);
    EXPECT_TRUE(Cached(pKept->iPage));
    EXPECT_FALSE(FlagsOf(pKept) & PAGE_HOT);
    EXPECT_EQ(pPager->sCache.nHot, 1u);

    // A release with no reference left is ignored instead of freeing the page twice.
    pIo->xPageUnref(pKept);
    EXPECT_TRUE(Cached(pKept->iPage));
    EXPECT_EQ(pIo->xPageUnref(nullptr), KELTO_OK);

    // Rollback discards every page, unpinning those with user data.
    kelto_page *pHeld = Get(pKept->iPage);
    pHeld->pUserData = &aTag[2];
    gUnpins = Unpins();
    ASSERT_EQ(kelto_rollback(pDb), KELTO_OK);
    EXPECT_EQ(pPager->sCache.nPage, 0u);
    EXPECT_EQ(pPager->sCache.pFirstDirty, nullptr);
    EXPECT_EQ(pPager->sCache.pHotHead, nullptr);
    std::vector<void *> aWant = {&aTag[1], &aTag[2]};
    std::sort(gUnpins.aUserData.begin(), gUnpins.aUserData.end());
    std::sort(aWant.begin(), aWant.end());
    EXPECT_EQ(gUnpins.aUserData, aWant);
}

TEST_F(PageCacheTest, DontWriteSparesPageZeroAndDropsOthersAtCommit) {
    Open();
    kelto_page *p1 = New();
    ASSERT_EQ(pIo->xPageWrite(p1), KELTO_OK);
    memset(p1->zData, 0x5A, 512);
    pIo->xPageDontWrite(p1);
    EXPECT_TRUE(FlagsOf(p1) & PAGE_DONT_WRITE);
    kelto_page *p0 = Get(0);
    ASSERT_EQ(p0, &pPager->pHeaderPage->sPage);
    const uint32_t iFlags = FlagsOf(p0);
    pIo->xPageDontWrite(p0);
    EXPECT_EQ(FlagsOf(p0), iFlags);
    pIo->xPageUnref(p0);
    pIo->xPageUnref(p1);
    gFs.aDbWrite.clear();
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    EXPECT_EQ(gFs.aDbWrite, std::vector<kelto_int64>{0}); // the header page only
    const std::vector<unsigned char> &file = gFs.aFile[kDb];
    ASSERT_EQ(file.size(), 1024u); // the file still has the database's length
    EXPECT_EQ(std::count(file.begin() + 512, file.end(), 0), 512);
    EXPECT_EQ(memcmp(file.data(), "OrvaneKelto", 11), 0);
}

TEST_F(PageCacheTest, DirtyPagesReachTheFileInPageOrder) {
    Open();
    for (int i = 0; i < 6; i++)
        AddPage(static_cast<unsigned char>(i + 1));
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    // Dirty three of them in a scrambled order; the commit writes them in ascending order, page 1
    // in one write with page 0 (the header, which follows it in the file).
    const kelto_uint64 aOrder[] = {5, 1, 3};
    for (kelto_uint64 iPage : aOrder) {
        kelto_page *p = Get(iPage);
        ASSERT_EQ(pIo->xPageWrite(p), KELTO_OK);
        p->zData[1] = 0xEE;
        pIo->xPageUnref(p);
    }
    EXPECT_EQ(pPager->sCache.pFirstDirty->sPage.iPage, 5u); // first dirtied first
    EXPECT_EQ(pPager->sCache.pLastDirty->sPage.iPage, 3u);
    gFs.aDbWrite.clear();
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    // Page 0 first: the commit counts itself in the header's change counter.
    EXPECT_EQ(gFs.aDbWrite, (std::vector<kelto_int64>{0, 1536, 2560}));
    EXPECT_EQ(pPager->sCache.nPage, 1u); // the unreferenced pages left; the header page stays
}

TEST_F(PageCacheTest, BucketsDoubleWhenThe128thPageEnters) {
    Open();
    std::vector<kelto_page *> aPage;
    for (kelto_uint64 i = 1; i <= 127; i++)
        aPage.push_back(Get(i));
    EXPECT_EQ(pPager->sCache.sHash.nBucket, 128u);
    EXPECT_EQ(pPager->sCache.nPage, 127u);
    aPage.push_back(Get(128));
    EXPECT_EQ(pPager->sCache.sHash.nBucket, 256u);
    for (kelto_uint64 i = 129; i <= 512; i++)
        aPage.push_back(Get(i));
    EXPECT_EQ(pPager->sCache.sHash.nBucket, 1024u);
    for (kelto_uint64 i = 1; i <= 512; i++)
        EXPECT_TRUE(Cached(i)) << i;
    EXPECT_EQ(gFs.nDbRead, 0); // an empty database: nothing to read
    for (kelto_page *p : aPage)
        pIo->xPageUnref(p);
    EXPECT_EQ(pPager->sCache.nPage, 0u);
}

// A million cached pages: the buckets keep doubling at any size and each page is found on a
// chain of about one page. The cache's own functions over a pager of zero-byte pages, so that
// the test holds the cache's records and not a million pages of data.
TEST(PageCacheScale, AMillionPagesKeepChainsAtTheLoadFactor) {
    OvMemBackend sMem;
    OvMemBackendInit(&sMem, &sOSAllocMethods);
    Pager sPager{};
    sPager.pAllocator = &sMem;
    ASSERT_EQ(keltoPageCacheInit(&sPager), KELTO_OK);
    constexpr kelto_uint64 kPages = 1000000;
    for (kelto_uint64 i = 1; i <= kPages; i++) {
        KeltoPage *pPage = keltoPageCacheNew(&sPager, i);
        ASSERT_NE(pPage, nullptr);
        keltoPageCacheLink(&sPager, pPage);
    }
    const ChainStats s = StatsOfChains(sPager.sCache.sHash,
                                       [](const KeltoPage *p) { return uint32_t(p->sPage.iPage); });
    ExpectChainsNearTheLoad(s, kPages, 1);
    for (kelto_uint64 i = 1; i <= kPages; i += 9973) {
        const KeltoPage *p = keltoPageCacheFind(&sPager, i);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->sPage.iPage, i);
    }
    EXPECT_EQ(keltoPageCacheFind(&sPager, kPages + 1), nullptr);
    keltoPageCacheDiscard(&sPager);
    sPager.sCache.sHash.Release(&sMem);
    OvMemBackendRelease(&sMem);
}

// What a cached page costs at the allocator a host would install: its bytes, its record and the
// pool cell's header, rounded up to the cell by less than a sixteenth, plus its bucket (and the
// smaller array it doubled from). From 2 KiB pages on that stays within 1.1 times the page size.
TEST(PageCacheMemory, APageCostsItsBytesAndLittleMore) {
    for (int iPageSize : {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536}) {
        SCOPED_TRACE(iPageSize);
        CountingAlloc::Reset();
        OvMemBackend sMem;
        OvMemBackendInit(&sMem, &CountingAlloc::kMethods);
        Pager sPager{};
        sPager.pAllocator = &sMem;
        sPager.iPageSize = iPageSize;
        ASSERT_EQ(keltoPageCacheInit(&sPager), KELTO_OK);
        const kelto_uint64 nPages = std::max<kelto_uint64>(64, (4u << 20) / unsigned(iPageSize));
        for (kelto_uint64 i = 1; i <= nPages; i++) {
            KeltoPage *pPage = keltoPageCacheNew(&sPager, i);
            ASSERT_NE(pPage, nullptr);
            keltoPageCacheLink(&sPager, pPage);
        }
        const double fPerPage = double(CountingAlloc::nPeak) / double(nPages);
        const double fRecord = double(iPageSize) + sizeof(KeltoPage) + kOvPoolHeader;
        EXPECT_LE(fPerPage, fRecord * 17 / 16 + 1.5 * sizeof(void *));
        if (iPageSize >= 2048) {
            EXPECT_LE(fPerPage, 1.1 * iPageSize);
        }
        keltoPageCacheDiscard(&sPager);
        sPager.sCache.sHash.Release(&sMem);
        OvMemBackendRelease(&sMem);
        EXPECT_EQ(CountingAlloc::nLive, 0);
    }
}

TEST_F(PageCacheTest, EarlyWriteOutKeepsReferencedPagesDirty) {
    Open();
    AddPage(0x01);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    std::vector<kelto_uint64> aHot;
    for (int i = 0; i < 128; i++)
        aHot.push_back(AddPage(0x40));
    EXPECT_EQ(pPager->sCache.nHot, 128u);
    // The engine takes one hot page again and keeps it.
    kelto_page *pHeld = Get(aHot[10]);
    gFs.aDbWrite.clear();
    kelto_page *p1 = Get(1);
    ASSERT_EQ(pIo->xPageWrite(p1), KELTO_OK); // starts the write-out
    EXPECT_EQ(pPager->eLock, KELTO_LOCK_EXCLUSIVE);
    EXPECT_TRUE(pPager->iFlags & PAGER_TXN_DB_WRITTEN);
    EXPECT_EQ(pPager->sCache.nHot, 0u);
    // The header page with the transaction's change counter first, then the 127 others.
    ASSERT_EQ(gFs.aDbWrite.size(), 128u);
    EXPECT_EQ(gFs.aDbWrite.front(), 0);
    EXPECT_TRUE(std::is_sorted(gFs.aDbWrite.begin(), gFs.aDbWrite.end()));
    EXPECT_FALSE(Cached(aHot[0]));
    EXPECT_TRUE(Cached(aHot[10]));
    EXPECT_TRUE(FlagsOf(pHeld) & PAGE_DIRTY);
    // A change the engine makes afterwards still reaches the file at commit.
    pHeld->zData[7] = 0x77;
    pIo->xPageUnref(pHeld);
    pIo->xPageUnref(p1);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    EXPECT_EQ(gFs.aFile[kDb][size_t(aHot[10] * 512 + 7)], 0x77);
    EXPECT_EQ(gFs.aFile[kDb][size_t(aHot[0] * 512)], 0x40);
}

// A rollback with the engine reset returns the instance and the handle's cursor to their
// freshly opened state in place; one without it (closing) leaves the engine alone.
TEST_F(PageCacheTest, RollbackResetsTheEngineAndItsCursorInPlace) {
    Open();
    AddPage(0x01);
    EXPECT_EQ(gCalls.nOpen, 1);
    auto *pCursor = reinterpret_cast<TinyCursor *>(keltoPagerGetKvCursor(pDb));
    kelto_kv_engine *pEngine = pPager->pEngine;
    ASSERT_EQ(pCursor->sBase.pStore, pEngine);
    EXPECT_EQ(gCalls.nCursorInit, 1);
    memset(pCursor->aScratch, 0x7F, sizeof(pCursor->aScratch));
    pCursor->iMarker = 0;
    ASSERT_EQ(kelto_rollback(pDb), KELTO_OK);
    EXPECT_EQ(gCalls.nRelease, 1);
    EXPECT_EQ(gCalls.nInit, 2);
    EXPECT_EQ(gCalls.nOpen, 2);
    EXPECT_EQ(gCalls.nCursorInit, 2);
    EXPECT_EQ(pPager->pEngine, pEngine);
    EXPECT_EQ(keltoPagerGetKvCursor(pDb), &pCursor->sBase);
    EXPECT_EQ(pCursor->sBase.pStore, pEngine);
    EXPECT_EQ(pCursor->iMarker, 0x4B);
    EXPECT_EQ(std::count(pCursor->aScratch, pCursor->aScratch + sizeof(pCursor->aScratch), 0),
              int(sizeof(pCursor->aScratch)));
    EXPECT_EQ(reinterpret_cast<TinyEngine *>(pEngine)->iInitPageSize, 512);
    EXPECT_EQ(pEngine->pIo, pIo);

    AddPage(0x02);
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_ROLLBACK_ON_CLOSE), KELTO_OK);
    ASSERT_EQ(kelto_close(pDb), KELTO_OK);
    pDb = nullptr;
    EXPECT_EQ(gCalls.nInit, 2); // closing rolls back without a reset, then releases
    EXPECT_EQ(gCalls.nRelease, 2);
    EXPECT_TRUE(gFs.aFile[kDb].empty());
}

// A transaction that wrote no page ends without the header page it prepared for an empty
// database: the next transaction prepares it again, so the file always starts with a header.
TEST_F(PageCacheTest, HeaderPageGoesWithTheTransactionThatMadeIt) {
    Open();
    ASSERT_EQ(kelto_begin(pDb), KELTO_OK);
    EXPECT_NE(pPager->pHeaderPage, nullptr);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK); // nothing written: no file content
    EXPECT_EQ(pPager->pHeaderPage, nullptr);
    EXPECT_EQ(pPager->nDbSize, 0u);
    EXPECT_TRUE(gFs.aFile[kDb].empty());

    AddPage(0x31);
    ASSERT_EQ(kelto_rollback(pDb), KELTO_OK);
    EXPECT_EQ(pPager->nDbSize, 0u);
    EXPECT_EQ(pPager->sCache.nPage, 0u);

    EXPECT_EQ(AddPage(0x32), 1u);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    const std::vector<unsigned char> &file = gFs.aFile[kDb];
    ASSERT_EQ(file.size(), 1024u);
    EXPECT_EQ(memcmp(file.data(), "OrvaneKelto", 11), 0);
    EXPECT_EQ(file[512], 0x32);
    Reopen();
    kelto_page *p = Get(1);
    ASSERT_NE(p, nullptr) << ErrorLog(pDb);
    EXPECT_EQ(p->zData[0], 0x32);
    pIo->xPageUnref(p);
}

// A commit that meets another handle's lock before any page reached the database file leaves
// the transaction open, journal and all: changes go on, and a later commit succeeds.
TEST_F(PageCacheTest, ABusyCommitLeavesTheTransactionForAnotherTry) {
    Open();
    AddPage(0x01);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    const std::vector<unsigned char> before = gFs.aFile[kDb];
    kelto_page *p = Get(1);
    ASSERT_EQ(pIo->xPageWrite(p), KELTO_OK);
    p->zData[0] = 0x02;
    gFs.iBusyFrom = KELTO_LOCK_EXCLUSIVE;
    EXPECT_EQ(kelto_commit(pDb), KELTO_BUSY);
    EXPECT_NE(ErrorLog(pDb).find("Cannot obtain an Exclusive lock on the target database\n"),
              std::string::npos);
    EXPECT_FALSE(pDb->iFlags & KELTO_HANDLE_ROLLBACK_ON_CLOSE);
    EXPECT_NE(pPager->pJfd, nullptr);
    EXPECT_EQ(pPager->eState, PAGER_WRITER_JOURNAL);
    EXPECT_EQ(pPager->eLock, KELTO_LOCK_RESERVED); // back from pending: readers may come in
    EXPECT_EQ(gFs.aFile[kDb], before);
    gFs.iBusyFrom = KELTO_LOCK_EXCLUSIVE + 1;

    ASSERT_EQ(pIo->xPageWrite(p), KELTO_OK);
    p->zData[0] = 0x03;
    pIo->xPageUnref(p);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK) << ErrorLog(pDb);
    EXPECT_EQ(pPager->eState, PAGER_READER);
    // The journal is kept for the next transaction, its header invalidated.
    ASSERT_EQ(gFs.aFile.count(std::string(kDb) + "_kelto_journal"), 1u);
    const std::vector<unsigned char> &zJournal = gFs.aFile[std::string(kDb) + "_kelto_journal"];
    ASSERT_GE(zJournal.size(), 32u);
    EXPECT_EQ(std::count(zJournal.begin(), zJournal.begin() + 32, 0), 32);
    EXPECT_EQ(gFs.aFile[kDb][512], 0x03);
}

// Pages holding the lock bytes at 1 GiB for several page sizes: a header of that page size is
// crafted when the library cannot make one (3000 is not a power of two).
struct LockPageCase {
    int iPageSize;
    kelto_uint64 iFirst; // first and last page touching bytes 0x40000000..0x400001FF
    kelto_uint64 iLast;
};

class LockPageTest : public PageCacheTest, public ::testing::WithParamInterface<LockPageCase> {};

TEST_P(LockPageTest, LockPagesAreNeverHandedOutReadOrWritten) {
    const LockPageCase &c = GetParam();
    if ((c.iPageSize & (c.iPageSize - 1)) == 0) {
        Open(c.iPageSize);
    } else {
        std::vector<unsigned char> hdr(size_t(c.iPageSize), 0);
        memcpy(hdr.data(), "OrvaneKelto", 11);
        const unsigned char aFields[] = {0xCA,
                                         0x1D,
                                         0xB6,
                                         0x34,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         2,
                                         0,
                                         0,
                                         0,
                                         uint8_t(c.iPageSize >> 8),
                                         uint8_t(c.iPageSize),
                                         0,
                                         4,
                                         'h',
                                         'a',
                                         's',
                                         'h'};
        memcpy(hdr.data() + 11, aFields, sizeof(aFields));
        gFs.aFile[kDb] = hdr;
        Open();
    }
    ASSERT_EQ(kelto_begin(pDb), KELTO_OK);
    EXPECT_EQ(pPager->iPageSize, c.iPageSize);
    EXPECT_TRUE(keltoPagerIsLockPage(pPager, c.iFirst));
    EXPECT_TRUE(keltoPagerIsLockPage(pPager, c.iLast));
    EXPECT_FALSE(keltoPagerIsLockPage(pPager, c.iFirst - 1));
    EXPECT_FALSE(keltoPagerIsLockPage(pPager, c.iLast + 1));

    // The database has just reached the lock pages: the next new page lies past them.
    pPager->nDbSize = c.iFirst;
    kelto_page *pNew = New();
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(pNew->iPage, c.iLast + 1);
    ASSERT_EQ(pIo->xPageWrite(pNew), KELTO_OK);
    EXPECT_EQ(pPager->nDbSize, c.iLast + 2);

    // Asked for by number, a lock page is a zero page that was not read; it cannot be written.
    const int nRead = gFs.nDbRead;
    kelto_page *pLock = Get(c.iFirst);
    ASSERT_NE(pLock, nullptr);
    EXPECT_EQ(gFs.nDbRead, nRead);
    EXPECT_EQ(std::count(pLock->zData, pLock->zData + c.iPageSize, 0), c.iPageSize);
    EXPECT_EQ(pIo->xPageWrite(pLock), KELTO_CORRUPT);
    EXPECT_FALSE(FlagsOf(pLock) & PAGE_DIRTY);
    EXPECT_NE(ErrorLog(pDb).find("Malformed database image\n"), std::string::npos);
    pIo->xPageUnref(pLock);
    pIo->xPageUnref(pNew);
    ASSERT_EQ(kelto_rollback(pDb), KELTO_OK);
}

INSTANTIATE_TEST_SUITE_P(
    PageSizes, LockPageTest,
    ::testing::Values(LockPageCase{512, 2097152, 2097152}, LockPageCase{4096, 262144, 262144},
                      LockPageCase{65536, 16384, 16384}, LockPageCase{3000, 357913, 357914}),
    [](const auto &info) { return "Page" + std::to_string(info.param.iPageSize); });

} // namespace
