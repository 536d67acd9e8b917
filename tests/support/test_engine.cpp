// The pager tests' fixtures: the page-level test engine, library restart, the file and handle
// helpers and the child processes declared in test_engine.h.
//
// Built into the test binary and the commit benchmark (see tests/ and bench/ CMakeLists.txt).
#include "tests/support/test_engine.h"

#include "os/vfs.h"
#include "tests/support/fault_os.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#ifdef _WIN32
#include "tests/os/win_process.h"

#include <thread>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

TestEngineStats gTestEngineStats;
// Only its address matters: GetPage stores it in a page's pUserData and Unpin compares against it.
int gTestEnginePageTag;

namespace {

// ------------------------------------------------------------------ the engine

constexpr char kDirMagic[4] = {'T', 'D', 'I', 'R'};
// Page 1 is the directory: this header, then a 4-byte tag per slot, with the record of slot i
// alone on page i + 2. Slot 0 therefore belongs to page 2.
constexpr int kDirHeader = 12;   // magic, slot count, slots in use
constexpr int kRecordHeader = 8; // key length, data length
// Set in the tag of each used slot, so that a tag can never be 0, the value of a free slot.
constexpr uint32_t kUsed = 0x80000000u;

// base has to stay the first member, since EngineOf casts the pager's pointer to this type; szKv
// in kTestEngine gives the full size.
struct Engine {
    kelto_kv_engine base;
    kelto_uint64 nPage; // database size in pages as far as this instance knows
};

// Holds a page number and no reference, so WithRecord fetches the page anew for each access. As in
// Engine, base comes first for the cast.
struct Cursor {
    kelto_kv_cursor base;
    kelto_uint64 iPage; // the record's page, 0 when the cursor is on no record
};

// Big-endian whatever the host; 01 02 03 04 reads as 0x01020304. The casts come before the shifts
// because a byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
uint32_t Get32(const unsigned char *z) {
    return (uint32_t(z[0]) << 24) | (uint32_t(z[1]) << 16) | (uint32_t(z[2]) << 8) | z[3];
}
void Put32(unsigned char *z, uint32_t v) {
    z[0] = uint8_t(v >> 24);
    z[1] = uint8_t(v >> 16);
    z[2] = uint8_t(v >> 8);
    z[3] = uint8_t(v);
}

// A multiply-by-33 hash that wraps at 32 bits; the key "a" gives 5381 * 33 + 97 = 177670, or
// 0x2B606, and the stored tag 0x8002B606. Different keys can share a tag, so Find still compares
// the key bytes.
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
// With 4096-byte pages this is (4096 - 12) / 4 = 1021 slots, and so the most records a database
// can hold.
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
    // Only an empty pUserData is filled in; a foreign value is left alone, so that Unpin can count
    // it.
    if (rc == KELTO_OK && (*ppPage)->pUserData == nullptr)
        (*ppPage)->pUserData = &gTestEnginePageTag;
    return rc;
}
void Unref(Engine *e, kelto_page *pPage) {
    if (pPage)
        (void)Io(e)->xPageUnref(pPage);
}

// Every operation starts here: a lookup makes the pager open the database (shared lock, header,
// xOpen) before the engine relies on the page size or its page count.
int Enter(Engine *e) {
    kelto_page *pPage = nullptr;
    int rc = Io(e)->xPageLookup(Io(e)->pHandle, 1, &pPage);
    // KELTO_NOTFOUND counts as success, because the call is made for its effect on the pager and
    // not for the page.
    return rc == KELTO_NOTFOUND ? KELTO_OK : rc;
}

// The directory page with a reference; null in a database without one when bCreate is false.
int GetDirectory(Engine *e, bool bCreate, kelto_page **ppDir) {
    *ppDir = nullptr;
    if (e->nPage < 2) {
        if (!bCreate)
            return KELTO_OK;
        kelto_page *pDir = nullptr;
        int rc = Io(e)->xNewPage(Io(e)->pHandle, &pDir);
        if (rc != KELTO_OK)
            return rc;
        // Every lookup fetches the directory as page 1, so a new page with any other number could
        // never be found again.
        if (pDir->iPage != 1) {
            Unref(e, pDir);
            return Corrupt(e, "test engine: the first new page is not page 1");
        }
        // xPageWrite comes before the first change to zData, here and in every other place that
        // changes a page.
        rc = Io(e)->xPageWrite(pDir);
        if (rc != KELTO_OK) {
            Unref(e, pDir);
            return rc;
        }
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
    // A slot count that does not match this page size, or more slots in use than there are, is
    // refused along with a bad magic, since Entry does no range check of its own.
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
    // The sum is taken in 64 bits: a key length of 0xFFFFFFF0 and a data length of 0x20 would wrap
    // to 0x10 in 32 bits and pass.
    if (uint64_t(*pnKey) + *pnData > uint64_t(PageSize(e) - kRecordHeader))
        return Corrupt(e, "test engine: record does not fit its page");
    return KELTO_OK;
}

// The page holding the key (with a reference) and its slot; KELTO_NOTFOUND when absent.
int Find(Engine *e, kelto_page *pDir, const void *pKey, int nKey, kelto_page **ppPage,
         uint32_t *piSlot) {
    // Tags are compared first, so a page is only fetched for a slot whose tag matches. Outputs are
    // written only on success; on every other result no reference is left with the caller and its
    // null page pointer stays as it was.
    const uint32_t iTag = KeyTag(pKey, nKey);
    const uint32_t nUsed = SlotsInUse(pDir);
    for (uint32_t i = 0; i < nUsed; i++) {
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

// Lays out the two lengths, the key and the data: key "k1" with data "value1" puts the key at byte
// 8 and the data at byte 10. Bytes left over from a longer earlier record stay behind and are
// hidden by the lengths.
void WriteRecord(kelto_page *pPage, const void *pKey, int nKey, const void *pData,
                 kelto_int64 nData) {
    Put32(pPage->zData, uint32_t(nKey));
    Put32(pPage->zData + 4, uint32_t(nData));
    memcpy(pPage->zData + kRecordHeader, pKey, size_t(nKey));
    // Skipping the copy for empty data keeps a null pData away from memcpy.
    if (nData > 0)
        memcpy(pPage->zData + kRecordHeader + nKey, pData, size_t(nData));
}

// A page whose pUserData is anything but the engine's tag, null included, counts as foreign.
void Unpin(void *pUserData) {
    if (pUserData == &gTestEnginePageTag)
        gTestEngineStats.nUnpin++;
    else
        gTestEngineStats.nUnpinForeign++;
}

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
    // With 4096-byte pages key and data may take 4088 bytes together. The test precedes
    // GetDirectory, so a refused record does not create a directory.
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
    if (rc == KELTO_OK) {
        rc = Io(e)->xPageWrite(pPage);
        if (rc == KELTO_OK)
            WriteRecord(pPage, pKey, nKey, pData, nData);
    } else if (rc == KELTO_NOTFOUND) {
        rc = KELTO_FULL;
        const uint32_t nUsed = SlotsInUse(pDir);
        // Takes the first freed slot, else the one just past the slots in use. With tags {used, 0,
        // used} slot 1 is reused and the record goes to page 3; with three used tags slot 3 is
        // taken, on page 5, the slots in use become 4 and the database at least 6 pages.
        for (iSlot = 0; iSlot < nUsed && Get32(Entry(pDir, iSlot)) != 0; iSlot++) {
        }
        if (iSlot < SlotCount(e))
            rc = GetPage(e, iSlot + 2, &pPage);
        if (rc == KELTO_OK)
            rc = Io(e)->xPageWrite(pPage);
        // Both pages are made writable before either is changed, so a failure here leaves the
        // directory and the record page in agreement.
        if (rc == KELTO_OK)
            rc = Io(e)->xPageWrite(pDir);
        if (rc == KELTO_OK) {
            WriteRecord(pPage, pKey, nKey, pData, nData);
            Put32(Entry(pDir, iSlot), KeyTag(pKey, nKey));
            if (iSlot == nUsed)
                Put32(pDir->zData + 8, nUsed + 1);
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

// Finds exact matches only: the last argument is ignored. The cursor is cleared first, so after
// any failure it is on no record.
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
    // xUse gets a pointer into the page and runs while the reference is held, so it must not keep
    // the pointer. What it returns, such as a consumer's code, becomes the result.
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
    // Pages 0 and 1 hold no record; the test also keeps iPage - 2 below from going under zero.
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
        // A tag of 0 frees the slot for EngineReplace. The slots in use are not lowered, because
        // later slots may still be taken.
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

// The settings are made between shutdown and init, and the first failure skips the rest and is
// returned. A null pVfs selects the default one, and the storage engine is set only for
// TestHashEngine::Test.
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
    // Done last, so that nothing counted during the restart shows up in a test's figures.
    gTestEngineStats = TestEngineStats{};
    return rc;
}

// Results are ignored so that every step runs: the library is shut down and set back to the
// default VFS before FaultOsStop is called.
void TestLibStop() {
    (void)kelto_lib_shutdown();
    (void)kelto_lib_config(KELTO_LIBCFG_VFS, keltoDefaultVfs());
    FaultOsStop();
}

// ------------------------------------------------------------------ files and handles

TempDir::TempDir() {
    std::random_device sSeed;
    std::mt19937_64 sGen(sSeed());
    const auto sBase = std::filesystem::temp_directory_path();
    for (;;) {
        std::ostringstream zName;
        zName << "kelto-pager-" << std::hex << sGen();
        sDir = sBase / zName.str();
        if (std::filesystem::create_directory(sDir))
            return;
    }
}

TempDir::~TempDir() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(sDir, ec);
}

std::string ReadFileBytes(const std::string &zPath) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream f(zPath, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::string &zPath, const std::string &zBytes) {
    std::ofstream f(zPath, std::ios::binary | std::ios::trunc);
    f.write(zBytes.data(), std::streamsize(zBytes.size()));
}

namespace {
int AppendToString(const void *pData, unsigned int nLen, void *pUserData) {
    static_cast<std::string *>(pUserData)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}
} // namespace

int TestDb::Fetch(const std::string &zKey, std::string *pData) {
    pData->clear();
    return kelto_kv_fetch_callback(pDb, zKey.data(), int(zKey.size()), AppendToString, pData);
}

int TestDb::Read(const std::vector<std::string> &zKeys, TestState *pState) {
    pState->clear();
    for (const std::string &zKey : zKeys) {
        std::string zData;
        int rc = Fetch(zKey, &zData);
        if (rc == KELTO_OK)
            (*pState)[zKey] = zData;
        else if (rc != KELTO_NOTFOUND)
            return rc;
    }
    return KELTO_OK;
}

int TestDb::Store(const TestState &sState) {
    for (const auto &[zKey, zData] : sState) {
        int rc = Store(zKey, zData);
        if (rc != KELTO_OK)
            return rc;
    }
    return KELTO_OK;
}

std::string TestDb::Log() const {
    const char *z = nullptr;
    int n = 0;
    if (pDb == nullptr || kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, &n) != KELTO_OK ||
        z == nullptr)
        return std::string();
    return std::string(z, size_t(n));
}

namespace {
// The bytes themselves when short, else "<n bytes, FNV-1a hash>".
std::string Abbreviated(const std::string &z) {
    if (z.size() <= 64)
        return z;
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : z)
        h = (h ^ c) * 0x100000001B3ull;
    std::ostringstream s;
    s << "<" << z.size() << " bytes, " << std::hex << h << ">";
    return s.str();
}
} // namespace

std::string Describe(const TestState &sState) {
    std::string z;
    for (const auto &[zKey, zData] : sState)
        z += Abbreviated(zKey) + "=" + Abbreviated(zData) + ";";
    return z;
}

// ------------------------------------------------------------------ child processes

namespace {

// A local static is built on first use, so RegisterTestChild can run during static initialisation
// in other source files.
std::map<std::string, TestChildMain> &ChildRoles() {
    static std::map<std::string, TestChildMain> sRoles;
    return sRoles;
}

#ifdef _WIN32
// A child's role, the values of its channel's handles and its arguments, each in hexadecimal,
// separated by spaces.
constexpr char kChildVariable[] = "KELTO_TEST_CHILD";
// Exit code of a child whose role is not registered.
constexpr int kNoSuchRole = 127;

std::string gCurrentTest;

std::string ToHex(const std::string &z) {
    static constexpr char kDigit[] = "0123456789abcdef";
    std::string zHex;
    for (unsigned char c : z) {
        zHex += kDigit[c >> 4];
        zHex += kDigit[c & 15];
    }
    return zHex;
}

// The words of a child's variable, decoded.
std::vector<std::string> FromHexWords(const std::string &z) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    // Starting with one empty word means the result is never empty, so aArg[0] in TestChildServe
    // exists. Two spaces in a row give an empty word, which is how an empty argument survives.
    std::vector<std::string> aWord(1);
    for (size_t i = 0; i < z.size(); i++) {
        if (z[i] == ' ') {
            aWord.emplace_back();
        } else if (i + 1 < z.size()) {
            aWord.back() += char(digit(z[i]) * 16 + digit(z[i + 1]));
            i++;
        }
    }
    return aWord;
}

// The value of an environment variable; false when it is not set.
bool GetVariable(const char *zName, std::string *pzValue) {
    // The first call returns the size needed with the NUL and the second the length without it. If
    // the value grew in between, k is not below n and the result is an empty string.
    const DWORD n = GetEnvironmentVariableA(zName, nullptr, 0);
    if (n == 0)
        return false;
    pzValue->assign(n, '\0');
    const DWORD k = GetEnvironmentVariableA(zName, pzValue->data(), n);
    pzValue->resize(k < n ? k : 0);
    return true;
}
#endif

} // namespace

TestChildRole RegisterTestChild(const char *zName, TestChildMain xMain) {
    // emplace keeps the first entry, so a second registration would otherwise go unnoticed and its
    // role would never be found by name.
    if (!ChildRoles().emplace(zName, xMain).second) {
        fprintf(stderr, "child role %s registered twice\n", zName);
        std::abort();
    }
    return TestChildRole{zName, xMain};
}

bool TestChannel::WriteText(const std::string &z) {
    const uint32_t n = uint32_t(z.size());
    return Write(&n, sizeof(n)) && Write(z.data(), n);
}

bool TestChannel::ReadText(std::string *pz) {
    uint32_t n = 0;
    if (!Read(&n, sizeof(n)))
        return false;
    pz->resize(n);
    return Read(pz->data(), n);
}

#ifdef _WIN32

// ReadFile on a pipe may return less than asked for, so the loop goes on until n bytes are in. If
// the other end closes first the result is false, with part of the buffer possibly filled.
bool TestChannel::Read(void *p, size_t n) {
    auto *z = static_cast<char *>(p);
    while (n > 0) {
        DWORD k = 0;
        if (iIn == -1 || !ReadFile(HANDLE(iIn), z, DWORD(n), &k, nullptr) || k == 0)
            return false;
        z += k;
        n -= k;
    }
    return true;
}

bool TestChannel::Write(const void *p, size_t n) {
    auto *z = static_cast<const char *>(p);
    while (n > 0) {
        DWORD k = 0;
        if (iOut == -1 || !WriteFile(HANDLE(iOut), z, DWORD(n), &k, nullptr) || k == 0)
            return false;
        z += k;
        n -= k;
    }
    return true;
}

// The test binary started again with the role in its environment. The channel is a pair of
// pipes of its own, since the C runtime and the test framework write to standard output
// before the role runs: the child inherits its ends and finds their values in the variable.
// Standard output is read and dropped, standard error is passed on to ours when the child
// ends.
struct TestChild::Process {
    ~Process() { CloseChannel(); }
    void CloseChannel() {
        for (HANDLE *ph : {&hToChild, &hFromChild}) {
            if (*ph != nullptr)
                CloseHandle(*ph);
            *ph = nullptr;
        }
    }

    win_test::ChildProcess sChild;
    HANDLE hToChild = nullptr; // the parent's ends of the channel
    HANDLE hFromChild = nullptr;
    std::thread tOut;
    std::thread tErr;
    std::string zErr;
};

bool TestChild::Start(const TestChildRole &sRole, const std::vector<std::string> &aArg) {
    std::string zValue;
    // A child of a child would run the same test again, and so on without end.
    if (pProcess || GetVariable(kChildVariable, &zValue))
        return false;
    auto p = std::make_unique<Process>();
    SECURITY_ATTRIBUTES sInherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE hChildIn = nullptr, hChildOut = nullptr;
    // Both pipes are created inheritable, then the flag is taken off the parent's ends. If the
    // child held a copy of hToChild, its own Read would never see the channel end.
    bool bOk = CreatePipe(&hChildIn, &p->hToChild, &sInherit, 0) &&
               CreatePipe(&p->hFromChild, &hChildOut, &sInherit, 0) &&
               SetHandleInformation(p->hToChild, HANDLE_FLAG_INHERIT, 0) &&
               SetHandleInformation(p->hFromChild, HANDLE_FLAG_INHERIT, 0);
    zValue = ToHex(sRole.zName) + " " + ToHex(std::to_string(uintptr_t(hChildIn))) + " " +
             ToHex(std::to_string(uintptr_t(hChildOut)));
    for (const std::string &z : aArg)
        zValue += " " + ToHex(z);
    // The child runs only the current test; with none set, the filter "-*" excludes every test.
    const std::string zFilter =
        "--gtest_filter=" + (gCurrentTest.empty() ? std::string("-*") : gCurrentTest);
    const std::wstring zSelf = win_test::ThisProgram();
    bOk = bOk && !zSelf.empty() && SetEnvironmentVariableA(kChildVariable, zValue.c_str()) &&
          p->sChild.Start(zSelf, {win_test::FromAnsi(zFilter)});
    // The variable is removed whether or not the start worked, so that only this child sees it.
    SetEnvironmentVariableA(kChildVariable, nullptr);
    // The parent's copies of the child's ends must go, or a Read here would never see the end when
    // the child exits.
    for (HANDLE h : {hChildIn, hChildOut})
        if (h != nullptr)
            CloseHandle(h);
    if (!bOk)
        return false;
    Process *q = p.get();
    // Both outputs are read all the time, since a child blocks on writing to a full pipe. q stays
    // valid after the move below, because only the owner changes and not the address.
    q->tOut = std::thread([q] { (void)win_test::ReadAll(q->sChild.Out()); });
    q->tErr = std::thread([q] { q->zErr = win_test::ReadAll(q->sChild.Err()); });
    sChannel = TestChannel(intptr_t(q->hFromChild), intptr_t(q->hToChild));
    pProcess = std::move(p);
    return true;
}

void TestChild::CloseChannel() {
    if (pProcess)
        pProcess->CloseChannel();
    sChannel = TestChannel();
}

int TestChild::Wait() {
    if (pProcess) {
        iStatus = int(pProcess->sChild.Wait());
        // The threads are joined before zErr is read and before Process is destroyed; destroying a
        // joinable std::thread ends the program.
        pProcess->tOut.join();
        pProcess->tErr.join();
        if (!pProcess->zErr.empty())
            fprintf(stderr, "child process:\n%s", pProcess->zErr.c_str());
        sChannel = TestChannel();
        pProcess.reset();
    }
    return iStatus;
}

bool KilledByCrash(int iStatus) {
    return iStatus == kTestCrashExitCode;
}

bool ExitedWith(int iStatus, int iCode) {
    return iStatus == iCode && iCode != kTestCrashExitCode;
}

void TestChildServe() {
    std::string zValue;
    if (!GetVariable(kChildVariable, &zValue))
        return;
    SetEnvironmentVariableA(kChildVariable, nullptr);
    // The role, the channel's handles, then the role's arguments.
    std::vector<std::string> aArg = FromHexWords(zValue);
    const auto it = ChildRoles().find(aArg[0]);
    if (aArg.size() < 3 || it == ChildRoles().end())
        std::_Exit(kNoSuchRole);
    TestChannel sParent(intptr_t(std::stoull(aArg[1])), intptr_t(std::stoull(aArg[2])));
    aArg.erase(aArg.begin(), aArg.begin() + 3);
    // Leaves at once with the role's result, so the rest of the test does not run in the child.
    std::_Exit(it->second(sParent, aArg));
}

void TestChildSetCurrentTest(const std::string &zName) {
    gCurrentTest = zName;
}

#else

bool TestChannel::Read(void *p, size_t n) {
    auto *z = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t k = iIn < 0 ? -1 : read(int(iIn), z, n);
        if (k <= 0)
            return false;
        z += k;
        n -= size_t(k);
    }
    return true;
}

bool TestChannel::Write(const void *p, size_t n) {
    auto *z = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t k = iOut < 0 ? -1 : write(int(iOut), z, n);
        if (k <= 0)
            return false;
        z += k;
        n -= size_t(k);
    }
    return true;
}

// A forked child: it shares the open files of its parent, and so their locks.
struct TestChild::Process {
    pid_t pid;
};

bool TestChild::Start(const TestChildRole &sRole, const std::vector<std::string> &aArg) {
    int aToChild[2], aToParent[2];
    if (pProcess || pipe(aToChild) != 0)
        return false;
    if (pipe(aToParent) != 0) {
        close(aToChild[0]);
        close(aToChild[1]);
        return false;
    }
    // Buffered output would otherwise be copied by fork and could be written by both processes.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child drops the parent's ends; while it held the write end of aToChild, its own Read
        // could not see end of file.
        close(aToChild[1]);
        close(aToParent[0]);
        TestChannel sParent(aToChild[0], aToParent[1]);
        std::_Exit(sRole.xMain(sParent, aArg));
    }
    close(aToChild[0]);
    close(aToParent[1]);
    sChannel = TestChannel(aToParent[0], aToChild[1]);
    // The channel is already set up here, so CloseChannel can release the remaining two ends when
    // fork failed.
    if (pid < 0) {
        CloseChannel();
        return false;
    }
    pProcess = std::make_unique<Process>(Process{pid});
    return true;
}

void TestChild::CloseChannel() {
    for (intptr_t fd : {sChannel.iIn, sChannel.iOut})
        if (fd >= 0)
            close(int(fd));
    sChannel = TestChannel();
}

int TestChild::Wait() {
    if (pProcess) {
        // A failed wait is recorded as -1. Once pProcess is gone, further calls return the stored
        // status.
        if (waitpid(pProcess->pid, &iStatus, 0) != pProcess->pid)
            iStatus = -1;
        pProcess.reset();
    }
    return iStatus;
}

bool KilledByCrash(int iStatus) {
    return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL;
}

bool ExitedWith(int iStatus, int iCode) {
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iCode;
}

// A forked child runs its role inside Start, so there is nothing to serve.
void TestChildServe() {}

void TestChildSetCurrentTest(const std::string &) {}

#endif

TestChild::TestChild() = default;

TestChild::~TestChild() {
    // Closing first lets a child that is blocked reading the channel see its end; waiting first
    // could hang.
    CloseChannel();
    (void)Wait();
}

int RunInChild(const TestChildRole &sRole, const std::vector<std::string> &aArg) {
    TestChild sChild;
    if (!sChild.Start(sRole, aArg))
        return -1;
    sChild.CloseChannel();
    return sChild.Wait();
}
