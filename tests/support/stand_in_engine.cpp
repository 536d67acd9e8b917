// The stand-in engine declared in stand_in_engine.h: its pages, its cursor and method table,
// and the library restart that installs it.
#include "tests/support/stand_in_engine.h"

#include "os/vfs.h"
#include "tests/support/fault_os.h"

#include <cstdint>
#include <cstring>

// Implements a small key/value storage engine for tests on top of the pager callbacks in
// kelto_kv_io. Page 1 is a directory with one 32-bit tag per slot, and the record of slot i fills
// page i + 2, so a lookup scans tags and then confirms the key on the page. Writes and seeks call
// Enter before they use nPage or the page size, then go through GetDirectory and Find. A cursor
// keeps only a page number and fetches its page again for each use. The counters in
// gTestEngineStats are shared by all instances and cleared by TestLibRestart.
TestEngineStats gTestEngineStats;
// Only the address matters: pages fetched through GetPage carry it as user data, and Unpin
// compares against it.
int gTestEnginePageTag;

namespace {

constexpr char kDirMagic[4] = {'T', 'D', 'I', 'R'};
constexpr int kDirHeader = 12;   // magic, slot count, slots in use
constexpr int kRecordHeader = 8; // key length, data length
// Set in the tag of an occupied slot, so 0 can stand for a free one.
constexpr uint32_t kUsed = 0x80000000u;

// base must stay the first member, because EngineOf casts the library's pointer straight to this
// type.
struct Engine {
    kelto_kv_engine base;
    kelto_uint64 nPage; // database size in pages as far as this instance knows
};

// Holds no page reference between calls. As in Engine, base must come first for the cast in
// CursorOf.
struct Cursor {
    kelto_kv_cursor base;
    kelto_uint64 iPage; // the record's page, 0 when the cursor is on no record
};

// Big-endian, so the stored bytes do not depend on the host: 00 00 01 02 reads as 258.
uint32_t Get32(const unsigned char *z) {
    return (uint32_t(z[0]) << 24) | (uint32_t(z[1]) << 16) | (uint32_t(z[2]) << 8) | z[3];
}
void Put32(unsigned char *z, uint32_t v) {
    z[0] = uint8_t(v >> 24);
    z[1] = uint8_t(v >> 16);
    z[2] = uint8_t(v >> 8);
    z[3] = uint8_t(v);
}

// A multiply-by-33 hash with the top bit forced on. The one-byte key "a" gives 5381 * 33 + 97 =
// 177670, stored as 0x8002B606. Different keys can share a tag, so a match is only a hint that
// Find has to check.
uint32_t KeyTag(const void *pKey, int nKey) {
    uint32_t h = 5381;
    for (int i = 0; i < nKey; i++)
        h = h * 33 + static_cast<const unsigned char *>(pKey)[i];
    return h | kUsed;
}

Engine *EngineOf(kelto_kv_engine *p) {
    return reinterpret_cast<Engine *>(p);
}
const kelto_kv_io *Io(Engine *e) {
    return e->base.pIo;
}
int PageSize(Engine *e) {
    return Io(e)->xPageSize(Io(e)->pHandle);
}
// With 4096-byte pages this is (4096 - 12) / 4 = 1021 slots, which is also the limit on records in
// a database.
uint32_t SlotCount(Engine *e) {
    return uint32_t(PageSize(e) - kDirHeader) / 4;
}
// Slots at or above this one have never been used.
uint32_t SlotsInUse(kelto_page *pDir) {
    return Get32(pDir->zData + 8);
}
unsigned char *Entry(kelto_page *pDir, uint32_t iSlot) {
    return pDir->zData + kDirHeader + 4 * iSlot;
}

int Corrupt(Engine *e, const char *zWhy) {
    Io(e)->xErr(Io(e)->pHandle, zWhy);
    return KELTO_CORRUPT;
}

// Page iPage with a reference, tagged with the engine's user data.
int GetPage(Engine *e, kelto_uint64 iPage, kelto_page **ppPage) {
    int rc = Io(e)->xPageGet(Io(e)->pHandle, iPage, ppPage);
    // User data that is already there is left alone, so a page tagged by something else shows up
    // in nUnpinForeign.
    if (rc == KELTO_OK && (*ppPage)->pUserData == nullptr)
        (*ppPage)->pUserData = &gTestEnginePageTag;
    return rc;
}
// Accepts null, so callers can release both pages on a shared exit path whether or not they were
// fetched.
void Unref(Engine *e, kelto_page *pPage) {
    if (pPage)
        (void)Io(e)->xPageUnref(pPage);
}

// Every operation starts here: a lookup makes the pager open the database (shared lock, header,
// xOpen) before the engine relies on the page size or its page count.
int Enter(Engine *e) {
    kelto_page *pPage = nullptr;
    int rc = Io(e)->xPageLookup(Io(e)->pHandle, 1, &pPage);
    // Page 1 not being found is no error here; GetDirectory decides from nPage whether a directory
    // exists.
    return rc == KELTO_NOTFOUND ? KELTO_OK : rc;
}

// The directory page with a reference; null in a database without one when bCreate is false.
int GetDirectory(Engine *e, bool bCreate, kelto_page **ppDir) {
    *ppDir = nullptr;
    // Page 0 is not used by this engine, so a database needs at least two pages to hold a
    // directory.
    if (e->nPage < 2) {
        if (!bCreate)
            return KELTO_OK;
        kelto_page *pDir = nullptr;
        int rc = Io(e)->xNewPage(Io(e)->pHandle, &pDir);
        if (rc != KELTO_OK)
            return rc;
        if (pDir->iPage != 1) {
            Unref(e, pDir);
            return Corrupt(e, "test engine: the first new page is not page 1");
        }
        // The page has to be made writable before its bytes change; the same order holds for each
        // page modified below.
        rc = Io(e)->xPageWrite(pDir);
        if (rc != KELTO_OK) {
            Unref(e, pDir);
            return rc;
        }
        // Zeroing also sets the slots-in-use count to 0 and marks each slot free.
        memset(pDir->zData, 0, size_t(PageSize(e)));
        memcpy(pDir->zData, kDirMagic, 4);
        Put32(pDir->zData + 4, SlotCount(e));
        e->nPage = 2;
        *ppDir = pDir;
        return KELTO_OK;
    }
    int rc = GetPage(e, 1, ppDir);
    if (rc != KELTO_OK)
        return rc;
    // The stored slot count ties the directory to the page size it was made with. Bounding the
    // slots in use keeps the loops over entries inside the page.
    if (memcmp((*ppDir)->zData, kDirMagic, 4) != 0 || Get32((*ppDir)->zData + 4) != SlotCount(e) ||
        SlotsInUse(*ppDir) > SlotCount(e)) {
        Unref(e, *ppDir);
        *ppDir = nullptr;
        return Corrupt(e, "test engine: page 1 is not a directory");
    }
    return KELTO_OK;
}

// Key and data of a record page, bounds-checked against the page size.
int Decode(Engine *e, kelto_page *pPage, uint32_t *pnKey, uint32_t *pnData) {
    *pnKey = Get32(pPage->zData);
    *pnData = Get32(pPage->zData + 4);
    // Added in 64 bits, because two 32-bit lengths could wrap: 0xFFFFFFFF + 2 would become 1 and
    // pass.
    if (uint64_t(*pnKey) + *pnData > uint64_t(PageSize(e) - kRecordHeader))
        return Corrupt(e, "test engine: record does not fit its page");
    return KELTO_OK;
}

// The page holding the key (with a reference) and its slot; KELTO_NOTFOUND when absent.
int Find(Engine *e, kelto_page *pDir, const void *pKey, int nKey, kelto_page **ppPage,
         uint32_t *piSlot) {
    const uint32_t iTag = KeyTag(pKey, nKey);
    const uint32_t nUsed = SlotsInUse(pDir);
    for (uint32_t i = 0; i < nUsed; i++) {
        // Freed slots hold 0 and never match, since a tag has its top bit set.
        if (Get32(Entry(pDir, i)) != iTag)
            continue;
        kelto_page *pPage = nullptr;
        int rc = GetPage(e, i + 2, &pPage);
        if (rc != KELTO_OK)
            return rc;
        uint32_t nPageKey = 0, nData = 0;
        rc = Decode(e, pPage, &nPageKey, &nData);
        if (rc != KELTO_OK) {
            Unref(e, pPage);
            return rc;
        }
        // Settles tag collisions. The lengths are compared first, so memcmp reads no further than
        // the caller's key.
        if (nPageKey == uint32_t(nKey) &&
            memcmp(pPage->zData + kRecordHeader, pKey, nPageKey) == 0) {
            *ppPage = pPage;
            *piSlot = i;
            return KELTO_OK;
        }
        Unref(e, pPage);
    }
    return KELTO_NOTFOUND;
}

// Expects a page already made writable and a size already checked by the caller. Bytes of a longer
// earlier record stay behind the new one, out of reach of the stored lengths.
void WriteRecord(kelto_page *pPage, const void *pKey, int nKey, const void *pData,
                 kelto_int64 nData) {
    Put32(pPage->zData, uint32_t(nKey));
    Put32(pPage->zData + 4, uint32_t(nData));
    memcpy(pPage->zData + kRecordHeader, pKey, size_t(nKey));
    if (nData > 0)
        memcpy(pPage->zData + kRecordHeader + nKey, pData, size_t(nData));
}

void Unpin(void *pUserData) {
    if (pUserData == &gTestEnginePageTag)
        gTestEngineStats.nUnpin++;
    else
        gTestEngineStats.nUnpinForeign++;
}

// Registers Unpin with the pager. The page count is not set here but in EngineOpen.
int EngineInit(kelto_kv_engine *p, int) {
    gTestEngineStats.nInit++;
    Io(EngineOf(p))->xPageUnpin(Io(EngineOf(p))->pHandle, Unpin);
    return KELTO_OK;
}

void EngineRelease(kelto_kv_engine *) {
    gTestEngineStats.nRelease++;
}

int EngineOpen(kelto_kv_engine *p, kelto_uint64 nPage) {
    gTestEngineStats.nOpen++;
    gTestEngineStats.nLastOpenPages = nPage;
    EngineOf(p)->nPage = nPage;
    return KELTO_OK;
}

int EngineReplace(kelto_kv_engine *p, const void *pKey, int nKey, const void *pData,
                  kelto_int64 nData) {
    Engine *e = EngineOf(p);
    int rc = Enter(e);
    if (rc != KELTO_OK)
        return rc;
    // For 4096-byte pages, key and data together may take 4088 bytes; a record never spans pages.
    if (nKey + nData > PageSize(e) - kRecordHeader) {
        Io(e)->xErr(Io(e)->pHandle, "test engine: record too large");
        return KELTO_LIMIT;
    }
    kelto_page *pDir = nullptr;
    rc = GetDirectory(e, true, &pDir);
    if (rc != KELTO_OK)
        return rc;
    kelto_page *pPage = nullptr;
    uint32_t iSlot = 0;
    rc = Find(e, pDir, pKey, nKey, &pPage, &iSlot);
    // The key exists, so its page is overwritten in place and the directory stays unchanged.
    if (rc == KELTO_OK) {
        rc = Io(e)->xPageWrite(pPage);
        if (rc == KELTO_OK)
            WriteRecord(pPage, pKey, nKey, pData, nData);
    } else if (rc == KELTO_NOTFOUND) {
        // Stays the result when the search below finds no free slot.
        rc = KELTO_FULL;
        const uint32_t nUsed = SlotsInUse(pDir);
        // Takes the first freed slot, or else the one just past those in use. With 3 in use and
        // slot 1 freed, the record goes to slot 1 on page 3 and the count stays 3.
        for (iSlot = 0; iSlot < nUsed && Get32(Entry(pDir, iSlot)) != 0; iSlot++) {
        }
        if (iSlot < SlotCount(e))
            rc = GetPage(e, iSlot + 2, &pPage);
        if (rc == KELTO_OK)
            rc = Io(e)->xPageWrite(pPage);
        // Both pages are made writable before either is changed, so a failure here leaves no
        // record without its entry, or the reverse.
        if (rc == KELTO_OK)
            rc = Io(e)->xPageWrite(pDir);
        if (rc == KELTO_OK) {
            WriteRecord(pPage, pKey, nKey, pData, nData);
            Put32(Entry(pDir, iSlot), KeyTag(pKey, nKey));
            if (iSlot == nUsed)
                Put32(pDir->zData + 8, nUsed + 1);
            // Slot 0 lives on page 2, which makes the database 3 pages long. Reusing a lower slot
            // must not shrink the count.
            if (e->nPage < iSlot + 3)
                e->nPage = iSlot + 3;
        }
    }
    Unref(e, pPage);
    Unref(e, pDir);
    return rc;
}

Cursor *CursorOf(kelto_kv_cursor *p) {
    return reinterpret_cast<Cursor *>(p);
}
Engine *EngineOfCursor(kelto_kv_cursor *p) {
    return EngineOf(p->pStore);
}

// Finds exact matches only; the last argument is ignored. The position is cleared first, so a
// failed seek leaves the cursor on no record.
int CursorSeek(kelto_kv_cursor *p, const void *pKey, int nKey, int) {
    Engine *e = EngineOfCursor(p);
    CursorOf(p)->iPage = 0;
    int rc = Enter(e);
    if (rc != KELTO_OK)
        return rc;
    kelto_page *pDir = nullptr;
    rc = GetDirectory(e, false, &pDir);
    if (rc != KELTO_OK)
        return rc;
    // No directory means nothing has been stored yet; a seek does not create one.
    if (pDir == nullptr)
        return KELTO_NOTFOUND;
    kelto_page *pPage = nullptr;
    uint32_t iSlot = 0;
    rc = Find(e, pDir, pKey, nKey, &pPage, &iSlot);
    if (rc == KELTO_OK)
        CursorOf(p)->iPage = pPage->iPage;
    Unref(e, pPage);
    Unref(e, pDir);
    return rc;
}

// Runs xUse on the cursor's record page with its decoded key and data lengths.
template <typename F> int WithRecord(kelto_kv_cursor *p, F xUse) {
    Engine *e = EngineOfCursor(p);
    if (CursorOf(p)->iPage == 0)
        return KELTO_EOF;
    kelto_page *pPage = nullptr;
    int rc = GetPage(e, CursorOf(p)->iPage, &pPage);
    if (rc != KELTO_OK)
        return rc;
    uint32_t nKey = 0, nData = 0;
    rc = Decode(e, pPage, &nKey, &nData);
    // xUse gets a pointer into the page itself, and the reference is dropped right after it
    // returns. Its result becomes the result of the cursor call.
    if (rc == KELTO_OK)
        rc = xUse(pPage->zData + kRecordHeader, nKey, nData);
    Unref(e, pPage);
    return rc;
}

int CursorKeyLength(kelto_kv_cursor *p, int *pLen) {
    return WithRecord(p, [&](const unsigned char *, uint32_t nKey, uint32_t) {
        *pLen = int(nKey);
        return KELTO_OK;
    });
}

int CursorKey(kelto_kv_cursor *p, kelto_kv_consumer xConsumer, void *pUserData) {
    return WithRecord(p, [&](const unsigned char *z, uint32_t nKey, uint32_t) {
        return xConsumer(z, nKey, pUserData);
    });
}

int CursorDataLength(kelto_kv_cursor *p, kelto_int64 *pLen) {
    return WithRecord(p, [&](const unsigned char *, uint32_t, uint32_t nData) {
        *pLen = nData;
        return KELTO_OK;
    });
}

int CursorData(kelto_kv_cursor *p, kelto_kv_consumer xConsumer, void *pUserData) {
    return WithRecord(p, [&](const unsigned char *z, uint32_t nKey, uint32_t nData) {
        // The data starts directly behind the key, with no padding.
        return xConsumer(z + nKey, nData, pUserData);
    });
}

int CursorValid(kelto_kv_cursor *p) {
    return CursorOf(p)->iPage != 0;
}

int CursorReset(kelto_kv_cursor *p) {
    CursorOf(p)->iPage = 0;
    return KELTO_OK;
}

// Frees the record's slot and clears its page.
int CursorDelete(kelto_kv_cursor *p) {
    Engine *e = EngineOfCursor(p);
    const kelto_uint64 iPage = CursorOf(p)->iPage;
    // Covers both the unset position 0 and page 1, which is the directory and holds no record.
    if (iPage < 2)
        return KELTO_EOF;
    kelto_page *pDir = nullptr;
    kelto_page *pPage = nullptr;
    int rc = GetDirectory(e, false, &pDir);
    if (rc == KELTO_OK && pDir == nullptr)
        rc = Corrupt(e, "test engine: a record without a directory");
    if (rc == KELTO_OK)
        rc = GetPage(e, iPage, &pPage);
    if (rc == KELTO_OK)
        rc = Io(e)->xPageWrite(pDir);
    if (rc == KELTO_OK)
        rc = Io(e)->xPageWrite(pPage);
    if (rc == KELTO_OK) {
        // Page 5 maps back to slot 3. The slots-in-use count is not lowered, so records in higher
        // slots are still found and EngineReplace can fill the gap.
        Put32(Entry(pDir, uint32_t(iPage - 2)), 0);
        memset(pPage->zData, 0, size_t(PageSize(e)));
        CursorOf(p)->iPage = 0;
    }
    Unref(e, pPage);
    Unref(e, pDir);
    return rc;
}

const kelto_kv_methods kTestEngine = [] {
    kelto_kv_methods m = {};
    m.zName = "hash";
    // The sizes are those of the extended structs, since the methods use nPage and iPage behind
    // the base members.
    m.szKv = int(sizeof(Engine));
    m.szCursor = int(sizeof(Cursor));
    m.iVersion = 1;
    m.xInit = EngineInit;
    m.xRelease = EngineRelease;
    m.xOpen = EngineOpen;
    m.xReplace = EngineReplace;
    m.xSeek = CursorSeek;
    m.xValid = CursorValid;
    m.xDelete = CursorDelete;
    m.xKeyLength = CursorKeyLength;
    m.xKey = CursorKey;
    m.xDataLength = CursorDataLength;
    m.xData = CursorData;
    m.xReset = CursorReset;
    return m;
}();

} // namespace

const kelto_kv_methods *TestEngineMethods() {
    return &kTestEngine;
}

// Each step runs only if the one before succeeded, and the first error is returned. A null pVfs
// selects the default one, replacing whatever an earlier test configured.
int TestLibRestart(const kelto_vfs *pVfs, int iPageSize, TestHashEngine eEngine) {
    int rc = kelto_lib_shutdown();
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_VFS, pVfs ? pVfs : keltoDefaultVfs());
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, iPageSize);
    if (rc == KELTO_OK && eEngine == TestHashEngine::Test)
        rc = kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, TestEngineMethods());
    if (rc == KELTO_OK)
        rc = kelto_lib_init();
    // Cleared last, and on failure too, so calls counted during shutdown or start-up do not appear
    // in a test's numbers.
    gTestEngineStats = TestEngineStats{};
    return rc;
}

// Shuts the library down and configures the default VFS before FaultOsStop, so the fault layer is
// stopped last. Results of the library calls are ignored.
void TestLibStop() {
    (void)kelto_lib_shutdown();
    (void)kelto_lib_config(KELTO_LIBCFG_VFS, keltoDefaultVfs());
    FaultOsStop();
}
