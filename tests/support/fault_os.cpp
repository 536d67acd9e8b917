// The fault OS layer declared in fault_os.h: the method tables over the default layer, the plan's
// choice of a call, the crash and the power cut's loss of unsynced writes.
#include "tests/support/fault_os.h"

#include "os/vfs.h"
#include "tests/support/processes.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

FaultOsState gFaultOs;

namespace {

constexpr char kJournalSuffix[] = "_kelto_journal";

// The layer's file object: its header, then the real layer's object (8-byte aligned on 32-bit
// targets too).
struct alignas(8) FaultFileObject {
    kelto_file base;
    bool bJournal;
    int iPath; // the file's path in gPaths
    int iTag;  // what the listener's xOpened returned
    kelto_file *Real() { return reinterpret_cast<kelto_file *>(this + 1); }
};
static_assert(sizeof(FaultFileObject) % 8 == 0, "the real file object must stay aligned");

// Every path opened since the process started; a file object names its path by index.
std::vector<std::string> gPaths;

// A change not yet synced, while the plan tracks them (eLoss not None): before it, the bytes
// [iOfst, iOfst + zOld.size()) held zOld and the file was iOldSize bytes long; a write keeps its
// bytes in zNew.
struct Unsynced {
    int iPath;
    kelto_int64 iOfst;
    std::string zOld;
    kelto_int64 iOldSize;
    std::string zNew;
};
std::vector<Unsynced> gUnsynced;

kelto_vfs *Real() {
    return keltoDefaultVfs();
}
FaultFileObject *Of(kelto_file *p) {
    return reinterpret_cast<FaultFileObject *>(p);
}
kelto_file *RealOf(kelto_file *p) {
    return Of(p)->Real();
}
const FaultListener *Listener() {
    return gFaultOs.pListener;
}

bool IsJournal(const char *zPath) {
    const size_t n = zPath ? strlen(zPath) : 0, m = sizeof(kJournalSuffix) - 1;
    return n >= m && memcmp(zPath + n - m, kJournalSuffix, m) == 0;
}

bool Counts(const FaultPlan &sPlan, FaultCall eCall, bool bJournal) {
    const bool bFile =
        sPlan.eFile == FaultFile::Any || (sPlan.eFile == FaultFile::Journal) == bJournal;
    return bFile && (sPlan.mCalls & FaultSet(eCall)) != 0;
}

// Ends the process at once, as a power loss would end it: no buffer flushed, no handle closed
// by the program. The plan's loss is applied first.
[[noreturn]] void Crash() {
    FaultOsLoseUnsynced(gFaultOs.sPlan.eLoss);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), UINT(kTestCrashExitCode));
#else
    raise(SIGKILL);
#endif
    std::_Exit(kTestCrashExitCode);
}

// What the plan makes of a call.
enum class Verdict { Run, Fail, Tear };

// Counts the call under the plan and applies it: Run, Fail (the error in *pRc) or, for a write
// that a torn crash chose, Tear (the caller writes half of it and crashes).
Verdict Choose(FaultCall eCall, bool bJournal, int *pRc) {
    FaultOsState &s = gFaultOs;
    const FaultPlan &p = s.sPlan;
    if (s.bPaused || p.eAction == FaultAction::None || p.iK <= 0 || !Counts(p, eCall, bJournal))
        return Verdict::Run;
    const long n = ++s.nCounted;
    if (n < p.iK || (n > p.iK && !(p.bPersistent && p.eAction == FaultAction::Fail)))
        return Verdict::Run;
    switch (p.eAction) {
    case FaultAction::Fail:
        if (s.nInjected++ == 0)
            s.zFirstCall =
                std::string(FaultCallName(eCall)) + (bJournal ? "(journal)" : "(database)");
        *pRc = p.iCode;
        if (p.bNaturalCodes && eCall == FaultCall::Write)
            *pRc = KELTO_FULL;
        if (p.bNaturalCodes && eCall == FaultCall::Lock)
            *pRc = KELTO_BUSY;
        return Verdict::Fail;
    case FaultAction::Crash: Crash();
    case FaultAction::TornCrash:
        if (eCall != FaultCall::Write)
            Crash();
        return Verdict::Tear;
    default: return Verdict::Run;
    }
}

// Logs a change, then Choose.
Verdict Change(kelto_file *p, FaultCall eCall, kelto_int64 iOfst, kelto_int64 nAmount, int *pRc) {
    const bool bJournal = Of(p)->bJournal;
    gFaultOs.aEvent.push_back(FaultEvent{eCall, bJournal, iOfst, nAmount});
    return Choose(eCall, bJournal, pRc);
}

// Runs xCall and adds its duration to *pSeconds.
template <typename F> int Timed(double *pSeconds, F xCall) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = xCall();
    *pSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc;
}

bool Tracking() {
    return gFaultOs.sPlan.eLoss != FaultLoss::None;
}

// Keeps what the bytes [iOfst, iEnd) of the file held before a change (zNew: a write's bytes).
void KeepUnsynced(kelto_file *p, kelto_int64 iOfst, kelto_int64 iEnd, std::string zNew) {
    kelto_int64 nSize = 0;
    if (RealOf(p)->pMethods->xFileSize(RealOf(p), &nSize) != KELTO_OK)
        return;
    Unsynced u{Of(p)->iPath, iOfst, std::string(), nSize, std::move(zNew)};
    const kelto_int64 iTo = iEnd < nSize ? iEnd : nSize;
    if (iTo > iOfst) {
        u.zOld.resize(size_t(iTo - iOfst));
        // A failed read leaves zeros: the real layer zero-fills what it could not read.
        (void)RealOf(p)->pMethods->xRead(RealOf(p), u.zOld.data(), iTo - iOfst, iOfst);
    }
    gUnsynced.push_back(std::move(u));
}

int Close(kelto_file *p) {
    return RealOf(p)->pMethods->xClose(RealOf(p));
}

int Read(kelto_file *p, void *pBuf, kelto_int64 nAmt, kelto_int64 iOfst) {
    if (Of(p)->bJournal)
        gFaultOs.nJournalRead++;
    else
        gFaultOs.nDbRead++;
    int rc = KELTO_OK;
    if (Choose(FaultCall::Read, Of(p)->bJournal, &rc) == Verdict::Fail) {
        memset(pBuf, 0, size_t(nAmt));
        return rc;
    }
    return RealOf(p)->pMethods->xRead(RealOf(p), pBuf, nAmt, iOfst);
}

int Write(kelto_file *p, const void *pBuf, kelto_int64 nAmt, kelto_int64 iOfst) {
    int rc = KELTO_OK;
    const Verdict v = Change(p, FaultCall::Write, iOfst, nAmt, &rc);
    if (v == Verdict::Fail)
        return rc;
    const kelto_int64 nWrite = v == Verdict::Tear ? nAmt / 2 : nAmt;
    if (Tracking())
        KeepUnsynced(p, iOfst, iOfst + nWrite,
                     std::string(static_cast<const char *>(pBuf), size_t(nWrite)));
    rc = RealOf(p)->pMethods->xWrite(RealOf(p), pBuf, nWrite, iOfst);
    if (v == Verdict::Tear)
        Crash();
    if (rc == KELTO_OK && nAmt > 0 && Listener() && Listener()->xWritten)
        Listener()->xWritten(Listener()->pArg, Of(p)->iTag, pBuf, nAmt, iOfst);
    return rc;
}

int Truncate(kelto_file *p, kelto_int64 iSize) {
    int rc = KELTO_OK;
    if (Change(p, FaultCall::Truncate, iSize, 0, &rc) == Verdict::Fail)
        return rc;
    if (Tracking())
        KeepUnsynced(p, iSize, INT64_MAX, std::string());
    rc = RealOf(p)->pMethods->xTruncate(RealOf(p), iSize);
    if (rc == KELTO_OK && Listener() && Listener()->xTruncated)
        Listener()->xTruncated(Listener()->pArg, Of(p)->iTag, iSize);
    return rc;
}

int Sync(kelto_file *p) {
    int rc = KELTO_OK;
    if (Change(p, FaultCall::Sync, 0, 0, &rc) == Verdict::Fail)
        return rc;
    if (!gFaultOs.bSkipSyncs)
        rc = Timed(&gFaultOs.rSyncSeconds, [p] { return RealOf(p)->pMethods->xSync(RealOf(p)); });
    if (rc != KELTO_OK)
        return rc;
    const int iPath = Of(p)->iPath;
    std::erase_if(gUnsynced, [iPath](const Unsynced &u) { return u.iPath == iPath; });
    if (Listener() && Listener()->xSynced)
        Listener()->xSynced(Listener()->pArg, Of(p)->iTag);
    return KELTO_OK;
}

int FileSize(kelto_file *p, kelto_int64 *pSize) {
    int rc = KELTO_OK;
    if (Choose(FaultCall::FileSize, Of(p)->bJournal, &rc) == Verdict::Fail)
        return rc;
    return RealOf(p)->pMethods->xFileSize(RealOf(p), pSize);
}

int Lock(kelto_file *p, int iLevel) {
    int rc = KELTO_OK;
    if (Choose(FaultCall::Lock, Of(p)->bJournal, &rc) == Verdict::Fail)
        return rc;
    return RealOf(p)->pMethods->xLock(RealOf(p), iLevel);
}

int Unlock(kelto_file *p, int iLevel) {
    int rc = KELTO_OK;
    if (Choose(FaultCall::Unlock, Of(p)->bJournal, &rc) == Verdict::Fail)
        return rc;
    return RealOf(p)->pMethods->xUnlock(RealOf(p), iLevel);
}

int CheckReservedLock(kelto_file *p, int *pResOut) {
    return RealOf(p)->pMethods->xCheckReservedLock(RealOf(p), pResOut);
}

int SectorSize(kelto_file *p) {
    if (gFaultOs.iSectorSize > 0)
        return gFaultOs.iSectorSize;
    return RealOf(p)->pMethods->xSectorSize(RealOf(p));
}

int MarkWaiting(kelto_file *p, int bWaiting) {
    return RealOf(p)->pMethods->xMarkWaiting(RealOf(p), bWaiting);
}

int OthersWaiting(kelto_file *p, int *pResOut) {
    return RealOf(p)->pMethods->xOthersWaiting(RealOf(p), pResOut);
}

// A range lock counts as a lock, its release as an unlock.
int LockRange(kelto_file *p, kelto_int64 iOfst, int nByte, int iOp) {
    int rc = KELTO_OK;
    const FaultCall eCall = iOp == KELTO_RANGE_UNLOCK ? FaultCall::Unlock : FaultCall::Lock;
    if (Choose(eCall, Of(p)->bJournal, &rc) == Verdict::Fail)
        return rc;
    const kelto_io_methods *m = RealOf(p)->pMethods;
    if (m->iVersion < 3 || m->xLockRange == nullptr)
        return KELTO_IOERR;
    return m->xLockRange(RealOf(p), iOfst, nByte, iOp);
}

// Version 3: every method of the real layer's table, forwarded.
const kelto_io_methods kFaultIo = {
    3,          Close,       Read,          Write,     Truncate,
    Sync,       FileSize,    Lock,          Unlock,    CheckReservedLock,
    SectorSize, MarkWaiting, OthersWaiting, LockRange,
};

int PathIndex(const char *zPath) {
    for (size_t i = 0; i < gPaths.size(); i++)
        if (gPaths[i] == zPath)
            return int(i);
    gPaths.emplace_back(zPath);
    return int(gPaths.size()) - 1;
}

int Open(kelto_vfs *, const char *zPath, kelto_file *p, unsigned int iFlags) {
    const bool bJournal = IsJournal(zPath);
    int rc = KELTO_OK;
    if (Choose(FaultCall::Open, bJournal, &rc) == Verdict::Fail)
        return rc;
    double rUnused = 0;
    rc = Timed(bJournal ? &gFaultOs.rJournalOpenDeleteSeconds : &rUnused,
               [&] { return Real()->xOpen(Real(), zPath, Of(p)->Real(), iFlags); });
    if (rc != KELTO_OK)
        return rc;
    Of(p)->bJournal = bJournal;
    Of(p)->iPath = zPath ? PathIndex(zPath) : -1;
    Of(p)->iTag = Listener() && Listener()->xOpened
                      ? Listener()->xOpened(Listener()->pArg, zPath, iFlags)
                      : 0;
    p->pMethods = &kFaultIo;
    return KELTO_OK;
}

int Delete(kelto_vfs *, const char *zPath, int iFlags) {
    int rc = KELTO_OK;
    if (Choose(FaultCall::Delete, IsJournal(zPath), &rc) == Verdict::Fail)
        return rc;
    rc = Timed(&gFaultOs.rJournalOpenDeleteSeconds,
               [&] { return Real()->xDelete(Real(), zPath, iFlags); });
    if (rc == KELTO_OK && Listener() && Listener()->xDeleted)
        Listener()->xDeleted(Listener()->pArg, zPath);
    return rc;
}

int Access(kelto_vfs *, const char *zPath, int iTest, int *pResOut) {
    int rc = KELTO_OK;
    if (Choose(FaultCall::Access, IsJournal(zPath), &rc) == Verdict::Fail)
        return rc;
    return Real()->xAccess(Real(), zPath, iTest, pResOut);
}

int FullPathname(kelto_vfs *, const char *zPath, int nOut, char *zOut) {
    return Real()->xFullPathname(Real(), zPath, nOut, zOut);
}

int Sleep(kelto_vfs *, int nMicro) {
    return Real()->xSleep ? Real()->xSleep(Real(), nMicro) : 0;
}

int CurrentTime(kelto_vfs *, OvTime *pOut) {
    if (gFaultOs.bFixedTime) {
        *pOut = gFaultOs.sTime;
        return KELTO_OK;
    }
    return Real()->xCurrentTime(Real(), pOut);
}

int GetLastError(kelto_vfs *, int nBuf, char *zBuf) {
    return Real()->xGetLastError ? Real()->xGetLastError(Real(), nBuf, zBuf) : KELTO_OK;
}

// Writes z at iOfst of an open real file, then gives it nSize bytes (nSize < 0: as it is).
void Restore(kelto_file *pFile, kelto_int64 iOfst, const std::string &z, kelto_int64 nSize) {
    // A power cut that cannot be simulated leaves the file as it is: the test then sees more
    // of the writes, never fewer.
    if (!z.empty())
        (void)pFile->pMethods->xWrite(pFile, z.data(), kelto_int64(z.size()), iOfst);
    if (nSize >= 0)
        (void)pFile->pMethods->xTruncate(pFile, nSize);
}

} // namespace

const char *FaultCallName(FaultCall eCall) {
    constexpr const char *aName[kFaultCallKinds] = {"xOpen",   "xRead",     "xWrite", "xTruncate",
                                                    "xSync",   "xFileSize", "xLock",  "xUnlock",
                                                    "xDelete", "xAccess"};
    return aName[int(eCall)];
}

kelto_vfs *FaultOs() {
    static kelto_vfs sVfs = {
        "fault",
        1,
        int(sizeof(FaultFileObject)) + Real()->szOsFile,
        Real()->mxPathname,
        Open,
        Delete,
        Access,
        FullPathname,
        nullptr,
        Sleep,
        CurrentTime,
        GetLastError,
        nullptr,
        nullptr,
    };
    return &sVfs;
}

void FaultOsReset(const FaultPlan &sPlan) {
    FaultOsState &s = gFaultOs;
    s.sPlan = sPlan;
    s.bPaused = false;
    s.nCounted = 0;
    s.nInjected = 0;
    s.zFirstCall.clear();
    s.aEvent.clear();
    s.nDbRead = 0;
    s.nJournalRead = 0;
    s.rSyncSeconds = 0;
    s.rJournalOpenDeleteSeconds = 0;
    gUnsynced.clear();
}

void FaultOsStop() {
    FaultOsReset();
    gFaultOs.bFixedTime = false;
    gFaultOs.sTime = OvTime{};
    gFaultOs.pListener = nullptr;
    gFaultOs.bSkipSyncs = false;
    gFaultOs.iSectorSize = 0;
}

int FaultOsCount(FaultFile eFile, FaultCall eCall) {
    FaultPlan sFilter;
    sFilter.eFile = eFile;
    sFilter.mCalls = FaultSet(eCall);
    int n = 0;
    for (const FaultEvent &e : gFaultOs.aEvent)
        n += Counts(sFilter, e.eCall, e.bJournal);
    return n;
}

void FaultOsLoseUnsynced(FaultLoss eLoss) {
    if (eLoss == FaultLoss::None)
        return;
    // Each file with changes to undo, opened once more through the real layer.
    std::map<int, std::vector<const Unsynced *>> mByPath;
    for (const Unsynced &u : gUnsynced)
        mByPath[u.iPath].push_back(&u);
    for (const auto &[iPath, aChange] : mByPath) {
        std::vector<char> aFile(size_t(Real()->szOsFile) + 8, 0);
        auto *pFile = reinterpret_cast<kelto_file *>(aFile.data());
        if (Real()->xOpen(Real(), gPaths[size_t(iPath)].c_str(), pFile, KELTO_OPEN_READWRITE) !=
            KELTO_OK)
            continue;
        for (size_t i = aChange.size(); i > 0; i--) {
            const Unsynced &u = *aChange[i - 1];
            Restore(pFile, u.iOfst, u.zOld, u.iOldSize);
        }
        const Unsynced *pFirst = aChange.front();
        if (eLoss == FaultLoss::TornUnsynced && !pFirst->zNew.empty())
            Restore(pFile, pFirst->iOfst, pFirst->zNew.substr(0, pFirst->zNew.size() / 2), -1);
        // The file is closed as it was opened here: nothing else to report.
        (void)pFile->pMethods->xClose(pFile);
    }
    gUnsynced.clear();
}
