// An OS layer over the default one that fails a chosen call: every open, read, write, truncate,
// sync, file size, lock, unlock, delete and access is counted, and the K-th (or the K-th and
// every later one) returns an error instead of reaching the real layer. The error is one the
// real layer can return for that call: KELTO_IOERR, or KELTO_FULL for a write and KELTO_BUSY
// for a lock when the plan asks for the specific codes. A failed read zero-fills the buffer, as
// the real layer's short reads do; nothing else of a failed call happens.
#ifndef KELTO_TESTS_FAULTS_FAULT_VFS_H
#define KELTO_TESTS_FAULTS_FAULT_VFS_H

#include "kelto.h"
#include "os/vfs.h"

#include <cstring>
#include <string>

enum class FaultCall { Open, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, Delete, Access };

inline const char *FaultCallName(FaultCall e) {
    constexpr const char *aName[] = {"xOpen",     "xRead", "xWrite",  "xTruncate", "xSync",
                                     "xFileSize", "xLock", "xUnlock", "xDelete",   "xAccess"};
    return aName[int(e)];
}

struct FaultVfsPlan {
    int iK = 0;                // 1-based among the counted calls; 0 injects nothing
    bool bPersistent = false;  // the K-th call and every later one fail
    bool bSpecific = false;    // KELTO_FULL for writes, KELTO_BUSY for locks
    bool bWritesLocks = false; // count only writes and locks
};

// The layer's state: one plan at a time, for the whole process.
struct FaultVfsState {
    FaultVfsPlan sPlan;
    bool bPaused = false;   // calls pass through uncounted
    long nCounted = 0;      // calls counted under the plan
    long nInjected = 0;     // failures returned
    std::string zFirstCall; // the first failed call: "xWrite(journal)" and the like
};

inline FaultVfsState gFaultVfs;

namespace fault_vfs_detail {

// The layer's file object: its own header, then the real layer's object.
struct File {
    kelto_file base;
    bool bJournal;
    kelto_file *Real() { return reinterpret_cast<kelto_file *>(this + 1); }
};
static_assert(sizeof(File) % 8 == 0, "the real file object must stay aligned");

inline kelto_vfs *Real() {
    return keltoDefaultVfs();
}

inline bool IsJournal(const char *zPath) {
    constexpr char kSuffix[] = "_kelto_journal";
    const size_t n = zPath ? std::strlen(zPath) : 0, m = sizeof(kSuffix) - 1;
    return n >= m && std::memcmp(zPath + n - m, kSuffix, m) == 0;
}

// KELTO_OK to let the call run, else the error to return instead.
inline int Inject(FaultCall eCall, bool bJournal) {
    FaultVfsState &s = gFaultVfs;
    const FaultVfsPlan &p = s.sPlan;
    if (s.bPaused || p.iK <= 0)
        return KELTO_OK;
    if (p.bWritesLocks && eCall != FaultCall::Write && eCall != FaultCall::Lock)
        return KELTO_OK;
    const long n = ++s.nCounted;
    if (n < p.iK || (n > p.iK && !p.bPersistent))
        return KELTO_OK;
    if (s.nInjected++ == 0)
        s.zFirstCall = std::string(FaultCallName(eCall)) + (bJournal ? "(journal)" : "(database)");
    if (p.bSpecific && eCall == FaultCall::Write)
        return KELTO_FULL;
    if (p.bSpecific && eCall == FaultCall::Lock)
        return KELTO_BUSY;
    return KELTO_IOERR;
}

inline File *Of(kelto_file *p) {
    return reinterpret_cast<File *>(p);
}
inline kelto_file *RealOf(kelto_file *p) {
    return Of(p)->Real();
}
inline int InjectOn(kelto_file *p, FaultCall eCall) {
    return Inject(eCall, Of(p)->bJournal);
}

inline int Close(kelto_file *p) {
    return RealOf(p)->pMethods->xClose(RealOf(p));
}
inline int Read(kelto_file *p, void *pBuf, kelto_int64 nAmt, kelto_int64 iOfst) {
    if (const int rc = InjectOn(p, FaultCall::Read)) {
        std::memset(pBuf, 0, size_t(nAmt));
        return rc;
    }
    return RealOf(p)->pMethods->xRead(RealOf(p), pBuf, nAmt, iOfst);
}
inline int Write(kelto_file *p, const void *pBuf, kelto_int64 nAmt, kelto_int64 iOfst) {
    if (const int rc = InjectOn(p, FaultCall::Write))
        return rc;
    return RealOf(p)->pMethods->xWrite(RealOf(p), pBuf, nAmt, iOfst);
}
inline int Truncate(kelto_file *p, kelto_int64 iSize) {
    if (const int rc = InjectOn(p, FaultCall::Truncate))
        return rc;
    return RealOf(p)->pMethods->xTruncate(RealOf(p), iSize);
}
inline int Sync(kelto_file *p) {
    if (const int rc = InjectOn(p, FaultCall::Sync))
        return rc;
    return RealOf(p)->pMethods->xSync(RealOf(p));
}
inline int FileSize(kelto_file *p, kelto_int64 *pSize) {
    if (const int rc = InjectOn(p, FaultCall::FileSize))
        return rc;
    return RealOf(p)->pMethods->xFileSize(RealOf(p), pSize);
}
inline int Lock(kelto_file *p, int iLevel) {
    if (const int rc = InjectOn(p, FaultCall::Lock))
        return rc;
    return RealOf(p)->pMethods->xLock(RealOf(p), iLevel);
}
inline int Unlock(kelto_file *p, int iLevel) {
    if (const int rc = InjectOn(p, FaultCall::Unlock))
        return rc;
    return RealOf(p)->pMethods->xUnlock(RealOf(p), iLevel);
}
inline int CheckReservedLock(kelto_file *p, int *pResOut) {
    return RealOf(p)->pMethods->xCheckReservedLock(RealOf(p), pResOut);
}
inline int SectorSize(kelto_file *p) {
    return RealOf(p)->pMethods->xSectorSize(RealOf(p));
}

inline const kelto_io_methods kIo = {
    1,          Close,   Read,    Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock,
    SectorSize, nullptr, nullptr,
};

inline int Open(kelto_vfs *, const char *zPath, kelto_file *p, unsigned int iFlags) {
    const bool bJournal = IsJournal(zPath);
    if (const int rc = Inject(FaultCall::Open, bJournal))
        return rc;
    const int rc = Real()->xOpen(Real(), zPath, Of(p)->Real(), iFlags);
    if (rc != KELTO_OK)
        return rc;
    Of(p)->bJournal = bJournal;
    p->pMethods = &kIo;
    return KELTO_OK;
}
inline int Delete(kelto_vfs *, const char *zPath, int iFlags) {
    if (const int rc = Inject(FaultCall::Delete, IsJournal(zPath)))
        return rc;
    return Real()->xDelete(Real(), zPath, iFlags);
}
inline int Access(kelto_vfs *, const char *zPath, int iTest, int *pResOut) {
    if (const int rc = Inject(FaultCall::Access, IsJournal(zPath)))
        return rc;
    return Real()->xAccess(Real(), zPath, iTest, pResOut);
}
inline int FullPathname(kelto_vfs *, const char *zPath, int nOut, char *zOut) {
    return Real()->xFullPathname(Real(), zPath, nOut, zOut);
}
inline int Sleep(kelto_vfs *, int nMicro) {
    return Real()->xSleep ? Real()->xSleep(Real(), nMicro) : 0;
}
inline int CurrentTime(kelto_vfs *, OvTime *pOut) {
    return Real()->xCurrentTime(Real(), pOut);
}

} // namespace fault_vfs_detail

inline kelto_vfs *FaultVfs() {
    namespace d = fault_vfs_detail;
    static kelto_vfs sVfs = [] {
        kelto_vfs v = {};
        v.zName = "fault";
        v.iVersion = 1;
        v.szOsFile = int(sizeof(d::File)) + d::Real()->szOsFile;
        v.mxPathname = d::Real()->mxPathname;
        v.xOpen = d::Open;
        v.xDelete = d::Delete;
        v.xAccess = d::Access;
        v.xFullPathname = d::FullPathname;
        v.xSleep = d::Sleep;
        v.xCurrentTime = d::CurrentTime;
        return v;
    }();
    return &sVfs;
}

// Installs a plan (none by default) and forgets the counters.
inline void FaultVfsReset(const FaultVfsPlan &sPlan = FaultVfsPlan()) {
    gFaultVfs = FaultVfsState();
    gFaultVfs.sPlan = sPlan;
}

#endif
