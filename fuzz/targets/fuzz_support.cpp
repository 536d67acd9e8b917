// Pieces shared by the fuzz target bodies (see fuzz_support.h).
#include "fuzz/targets/fuzz_support.h"

#include "core/handle.h"
#include "kv/kv_api.h"
#include "os/vfs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

// Gives the target bodies a freshly configured library, helpers for their files, checked command
// runs and cursor walks. FuzzRestartLibrary shuts the library down before configuring and starting
// it again; the first step that fails skips the rest and its code is returned. Both walk
// directions share Walk, which takes the start method and the step from its caller and gathers
// records through ReadCurrent. A broken rule comes back as a text in zFinding, while an ordinary
// error code only travels in rc.
int FuzzRestartLibrary(int iPageSize) {
    int rc = kelto_lib_shutdown();
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_VFS, keltoDefaultVfs());
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, nullptr);
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, iPageSize);
    if (rc == KELTO_OK)
        rc = kelto_lib_init();
    return rc;
}

// Callers turn any code outside this table into a finding, so a result code added to the library
// has to be added here too.
bool FuzzIsResultCode(int rc) {
    static constexpr int aCode[] = {
        KELTO_OK,       KELTO_NOMEM, KELTO_IOERR,          KELTO_EMPTY, KELTO_LOCKED,
        KELTO_NOTFOUND, KELTO_LIMIT, KELTO_INVALID,        KELTO_ABORT, KELTO_SYNTAX,
        KELTO_UNKNOWN,  KELTO_BUSY,  KELTO_NOTIMPLEMENTED, KELTO_EOF,   KELTO_FORMAT,
        KELTO_CORRUPT,  KELTO_DONE,  KELTO_NOROOM,         KELTO_RETRY, KELTO_FULL,
        KELTO_READ_ONLY};
    for (int c : aCode)
        if (rc == c)
            return true;
    return false;
}

std::string FuzzPath(const std::string &zDir, const char *zName) {
    return zDir + "/" + zName;
}

std::string FuzzJournalOf(const std::string &zDb) {
    return zDb + "_kelto_journal";
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string FuzzReadFile(const std::string &zPath) {
    std::string z;
    if (FILE *f = std::fopen(zPath.c_str(), "rb")) {
        char a[8192];
        size_t n;
        while ((n = std::fread(a, 1, sizeof(a), f)) > 0)
            z.append(a, n);
        std::fclose(f);
    }
    return z;
}

void FuzzWriteFile(const std::string &zPath, const void *pData, size_t nData) {
    if (FILE *f = std::fopen(zPath.c_str(), "wb")) {
        // Opening with "wb" has already emptied the file, so no bytes need no write and pData may
        // then be null.
        if (nData > 0)
            (void)std::fwrite(pData, 1, nData, f);
        std::fclose(f);
    }
}

void FuzzMakeDir(const std::string &zDir) {
    std::error_code ec;
    std::filesystem::create_directories(zDir, ec);
}

void FuzzZeroCreationTime(std::string *pzDb) {
    constexpr size_t kTimeOfst = 15, kTimeSize = 4;
    if (pzDb->size() >= kTimeOfst + kTimeSize)
        std::fill_n(pzDb->begin() + kTimeOfst, kTimeSize, '\0');
}

void FuzzRemoveDatabase(const std::string &zDb) {
    (void)std::remove(zDb.c_str());
    (void)std::remove(FuzzJournalOf(zDb).c_str());
    (void)std::remove((zDb + "_kelto_wal").c_str());
}

namespace {

int AppendBytes(const void *pData, unsigned int nLen, void *pUserData) {
    static_cast<std::string *>(pUserData)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}

// Reads the record under the cursor; false when a rule broke (pWalk->zFinding says which).
bool ReadCurrent(const KeltoKvEngine &e, FuzzWalk *pWalk, FuzzRecord *pOut) {
    const kelto_kv_methods *m = e.pMethods;
    int nKey = -1;
    kelto_int64 nData = -1;
    int rc = m->xKeyLength(e.pCursor, &nKey);
    if (rc == KELTO_OK)
        rc = m->xKey(e.pCursor, AppendBytes, &pOut->zKey);
    if (rc == KELTO_OK)
        rc = m->xDataLength(e.pCursor, &nData);
    if (rc == KELTO_OK)
        rc = m->xData(e.pCursor, AppendBytes, &pOut->zData);
    if (!FuzzIsResultCode(rc)) {
        pWalk->zFinding = "a cursor read returned a code that is not a result code";
        return false;
    }
    // An ordinary failure is no finding: its code is kept for the caller, and false ends the walk
    // with the records gathered before this one.
    pWalk->rc = rc;
    if (rc != KELTO_OK)
        return false;
    // A damaged overflow chain may end early and deliver less, never more.
    if (pOut->zKey.size() > size_t(nKey) || pOut->zData.size() > kelto_uint64(nData)) {
        pWalk->zFinding = "the cursor delivered more bytes than it reported";
        return false;
    }
    return true;
}

// Steps with xStep until the walk ends, breaks a rule or exceeds nMaxSteps.
template <typename Step>
FuzzWalk Walk(kelto *pDb, size_t nMaxSteps, int (*kelto_kv_methods::*xStart)(kelto_kv_cursor *),
              Step xStep) {
    FuzzWalk w;
    KeltoKvEngine e;
    if (keltoKvFindEngine(&pDb->sKv, &e) != KELTO_OK) {
        w.rc = KELTO_NOTIMPLEMENTED;
        return w;
    }
    int rc = (e.pMethods->*xStart)(e.pCursor);
    size_t nStep = 0;
    while (rc == KELTO_OK) {
        if (!e.pMethods->xValid(e.pCursor))
            break;
        if (++nStep > nMaxSteps) {
            w.zFinding = "the cursor walk does not end";
            return w;
        }
        FuzzRecord r;
        if (!ReadCurrent(e, &w, &r))
            return w;
        w.aRecord.push_back(r);
        rc = xStep(e, nStep);
    }
    if (!FuzzIsResultCode(rc))
        w.zFinding = "a cursor step returned a code that is not a result code";
    w.rc = rc == KELTO_DONE || rc == KELTO_EOF ? KELTO_OK : rc;
    return w;
}

} // namespace

std::vector<FuzzRecord> FuzzSorted(std::vector<FuzzRecord> a) {
    std::sort(a.begin(), a.end());
    return a;
}

FuzzWalk FuzzWalkForward(kelto *pDb, size_t nMaxSteps, bool bDeleteSome) {
    return Walk(pDb, nMaxSteps, &kelto_kv_methods::xFirst,
                [bDeleteSome](const KeltoKvEngine &e, size_t nStep) {
                    // A deletion moves the cursor on to the next record of the bucket, if any.
                    if (bDeleteSome && nStep % 3 == 0) {
                        const int rc = e.pMethods->xDelete(e.pCursor);
                        // After a deletion that leaves the cursor valid it already stands on an
                        // unread record, and xNext would skip that one. With records a, b, c, d,
                        // step 3 deletes c and the walk reads d next.
                        if (rc != KELTO_OK || e.pMethods->xValid(e.pCursor))
                            return rc;
                    }
                    return e.pMethods->xNext(e.pCursor);
                });
}

FuzzWalk FuzzWalkBackward(kelto *pDb, size_t nMaxSteps) {
    return Walk(pDb, nMaxSteps, &kelto_kv_methods::xLast,
                [](const KeltoKvEngine &e, size_t) { return e.pMethods->xPrev(e.pCursor); });
}

int FuzzExec(kelto *pDb, const std::string &zText, const char **pzFinding) {
    const int rc = kelto_exec(pDb, zText.data(), int(zText.size()));
    // The first finding is kept, so a later line cannot replace it.
    if (!FuzzIsResultCode(rc) && *pzFinding == nullptr)
        *pzFinding = "kelto_exec returned a code that is not a result code";
    return rc;
}

std::string FuzzQuote(const std::string &z) {
    // An empty return means the text cannot be quoted, and callers have to skip it. Otherwise the
    // quote mark the text lacks is chosen: it's goes into double quotes, and a text holding both
    // marks is refused.
    if (z.empty() || z.back() == '\\')
        return "";
    if (z.find('"') == std::string::npos)
        return '"' + z + '"';
    if (z.find('\'') == std::string::npos)
        return '\'' + z + '\'';
    return "";
}
