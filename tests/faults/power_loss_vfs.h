// An OS layer for power-loss simulation, in two modes.
//
// Recording: every call forwards to the default layer, and each call that changes what a disk
// holds is logged with the workload step in progress: writes (with their bytes), truncations,
// syncs, the creation of a file and the removal of one. A creation and a removal are followed
// by the sync of their directory that the Linux layer makes in the same call (it syncs the
// directory of a file it created or removed before it returns). Syncs are logged but not
// forwarded: what reached the disk is the durability model's business (power_loss_model.h),
// not the real file system's. The simulated disk has 512-byte sectors.
//
// Serving: a file system in memory holding one image that a power cut could have left; the
// library opens it as it would open the files after the power came back.
#ifndef KELTO_TESTS_FAULTS_POWER_LOSS_VFS_H
#define KELTO_TESTS_FAULTS_POWER_LOSS_VFS_H

#include "kelto.h"
#include "os/vfs.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace power_loss {

inline constexpr int kSectorSize = 512;

enum class Call { Write, Truncate, Sync, Create, Delete, DirSync };

// One logged call. Files are told apart by an identity given at their creation, so that a name
// used again after a removal names another file.
struct Event {
    Call eCall;
    int iFile;         // the file written, truncated, synced, created or removed (0: DirSync)
    std::string zName; // Create, Delete: the directory entry
    kelto_int64 iOfst; // Write: where; Truncate: the new size
    std::string zData; // Write: the bytes
    int iStep;         // the workload step in progress
};

// The files of an image or of a directory: name, then bytes.
using Files = std::map<std::string, std::string>;

enum class Mode { Recording, Serving };

struct VfsState {
    Mode eMode = Mode::Recording;
    int iStep = 0; // set by the workload before each of its steps
    std::vector<Event> aEvent;
    std::map<std::string, int> mName; // recording: the files created so far, by name
    int nFile = 0;
    std::map<std::string, std::shared_ptr<std::string>> mServed; // serving: the image
};
inline VfsState gVfs;

// Starts a recording (the directory used must start empty).
inline void StartRecording() {
    gVfs = VfsState();
}

// Serves these files (taken over); the library must hold no handle on the ones served before.
inline void Serve(Files &&sFiles) {
    gVfs.eMode = Mode::Serving;
    gVfs.mServed.clear();
    for (auto &[zName, zBytes] : sFiles)
        gVfs.mServed[zName] = std::make_shared<std::string>(std::move(zBytes));
}

// The files served now.
inline Files Served() {
    Files s;
    for (const auto &[zName, p] : gVfs.mServed)
        s[zName] = *p;
    return s;
}

namespace detail {

inline kelto_vfs *Real() {
    return keltoDefaultVfs();
}

// The file object: this header, then (recording) the real layer's object.
struct File {
    kelto_file base;
    int iFile;                          // recording: the file's identity
    std::shared_ptr<std::string> pData; // serving: the bytes
    int iLock;                          // serving: the lock level
    alignas(8) unsigned char aReal[8];
    kelto_file *RealFile() { return reinterpret_cast<kelto_file *>(aReal); }
};

inline File *Of(kelto_file *p) {
    return reinterpret_cast<File *>(p);
}

inline void Log(Call eCall, int iFile, const std::string &zName = std::string(),
                kelto_int64 iOfst = 0, std::string zData = std::string()) {
    gVfs.aEvent.push_back(Event{eCall, iFile, zName, iOfst, std::move(zData), gVfs.iStep});
}

// ---------------------------------------------------------------- recording

inline int RecClose(kelto_file *p) {
    File *f = Of(p);
    const int rc = f->RealFile()->pMethods->xClose(f->RealFile());
    f->~File();
    return rc;
}
inline int RecRead(kelto_file *p, void *pBuf, kelto_int64 n, kelto_int64 iOfst) {
    return Of(p)->RealFile()->pMethods->xRead(Of(p)->RealFile(), pBuf, n, iOfst);
}
inline int RecWrite(kelto_file *p, const void *pBuf, kelto_int64 n, kelto_int64 iOfst) {
    const int rc = Of(p)->RealFile()->pMethods->xWrite(Of(p)->RealFile(), pBuf, n, iOfst);
    if (rc == KELTO_OK && n > 0)
        Log(Call::Write, Of(p)->iFile, std::string(), iOfst,
            std::string(static_cast<const char *>(pBuf), size_t(n)));
    return rc;
}
inline int RecTruncate(kelto_file *p, kelto_int64 iSize) {
    const int rc = Of(p)->RealFile()->pMethods->xTruncate(Of(p)->RealFile(), iSize);
    if (rc == KELTO_OK)
        Log(Call::Truncate, Of(p)->iFile, std::string(), iSize);
    return rc;
}
inline int RecSync(kelto_file *p) {
    Log(Call::Sync, Of(p)->iFile);
    return KELTO_OK;
}
inline int RecFileSize(kelto_file *p, kelto_int64 *pSize) {
    return Of(p)->RealFile()->pMethods->xFileSize(Of(p)->RealFile(), pSize);
}
inline int RecLock(kelto_file *p, int iLevel) {
    return Of(p)->RealFile()->pMethods->xLock(Of(p)->RealFile(), iLevel);
}
inline int RecUnlock(kelto_file *p, int iLevel) {
    return Of(p)->RealFile()->pMethods->xUnlock(Of(p)->RealFile(), iLevel);
}
inline int RecCheckReservedLock(kelto_file *p, int *pOut) {
    return Of(p)->RealFile()->pMethods->xCheckReservedLock(Of(p)->RealFile(), pOut);
}
inline int SectorSize(kelto_file *) {
    return kSectorSize;
}

inline constexpr kelto_io_methods kRecordingIo = {
    1,          RecClose,    RecRead, RecWrite,  RecTruncate,
    RecSync,    RecFileSize, RecLock, RecUnlock, RecCheckReservedLock,
    SectorSize, nullptr,     nullptr,
};

inline int RecOpen(const char *zPath, kelto_file *p, unsigned int iFlags) {
    File *f = new (p) File();
    const auto it = gVfs.mName.find(zPath);
    const bool bCreate = it == gVfs.mName.end() && (iFlags & KELTO_OPEN_CREATE);
    const int rc = Real()->xOpen(Real(), zPath, f->RealFile(), iFlags);
    if (rc != KELTO_OK) {
        f->~File();
        return rc;
    }
    if (bCreate) {
        f->iFile = ++gVfs.nFile;
        gVfs.mName[zPath] = f->iFile;
        Log(Call::Create, f->iFile, zPath);
        Log(Call::DirSync, 0);
    } else {
        f->iFile = it != gVfs.mName.end() ? it->second : 0;
    }
    f->base.pMethods = &kRecordingIo;
    return KELTO_OK;
}

inline int RecDelete(const char *zPath, int iFlags) {
    const int rc = Real()->xDelete(Real(), zPath, iFlags);
    const auto it = gVfs.mName.find(zPath);
    if (rc == KELTO_OK && it != gVfs.mName.end()) {
        Log(Call::Delete, it->second, zPath);
        Log(Call::DirSync, 0);
        gVfs.mName.erase(it);
    }
    return rc;
}

// ---------------------------------------------------------------- serving

inline int SrvClose(kelto_file *p) {
    Of(p)->~File();
    return KELTO_OK;
}
inline int SrvRead(kelto_file *p, void *pBuf, kelto_int64 n, kelto_int64 iOfst) {
    const std::string &z = *Of(p)->pData;
    auto *zOut = static_cast<unsigned char *>(pBuf);
    const kelto_int64 nHave = iOfst >= kelto_int64(z.size()) ? 0 : kelto_int64(z.size()) - iOfst;
    const kelto_int64 nCopy = nHave < n ? nHave : n;
    if (nCopy > 0)
        memcpy(zOut, z.data() + iOfst, size_t(nCopy));
    if (nCopy == n)
        return KELTO_OK;
    memset(zOut + (nCopy > 0 ? nCopy : 0), 0, size_t(n - (nCopy > 0 ? nCopy : 0)));
    return KELTO_IOERR;
}
inline int SrvWrite(kelto_file *p, const void *pBuf, kelto_int64 n, kelto_int64 iOfst) {
    std::string &z = *Of(p)->pData;
    if (n <= 0)
        return KELTO_OK;
    if (kelto_int64(z.size()) < iOfst + n)
        z.resize(size_t(iOfst + n), '\0');
    memcpy(&z[size_t(iOfst)], pBuf, size_t(n));
    return KELTO_OK;
}
inline int SrvTruncate(kelto_file *p, kelto_int64 iSize) {
    Of(p)->pData->resize(size_t(iSize), '\0');
    return KELTO_OK;
}
inline int SrvSync(kelto_file *) {
    return KELTO_OK;
}
inline int SrvFileSize(kelto_file *p, kelto_int64 *pSize) {
    *pSize = kelto_int64(Of(p)->pData->size());
    return KELTO_OK;
}
// One process, one handle on an image: every lock is granted.
inline int SrvLock(kelto_file *p, int iLevel) {
    if (Of(p)->iLock < iLevel)
        Of(p)->iLock = iLevel;
    return KELTO_OK;
}
inline int SrvUnlock(kelto_file *p, int iLevel) {
    Of(p)->iLock = iLevel;
    return KELTO_OK;
}
inline int SrvCheckReservedLock(kelto_file *p, int *pOut) {
    *pOut = Of(p)->iLock >= KELTO_LOCK_RESERVED;
    return KELTO_OK;
}

inline constexpr kelto_io_methods kServingIo = {
    1,          SrvClose,    SrvRead, SrvWrite,  SrvTruncate,
    SrvSync,    SrvFileSize, SrvLock, SrvUnlock, SrvCheckReservedLock,
    SectorSize, nullptr,     nullptr,
};

inline int SrvOpen(const char *zPath, kelto_file *p, unsigned int iFlags) {
    auto it = gVfs.mServed.find(zPath);
    if (it == gVfs.mServed.end()) {
        if (!(iFlags & KELTO_OPEN_CREATE))
            return KELTO_IOERR;
        it = gVfs.mServed.emplace(zPath, std::make_shared<std::string>()).first;
    }
    File *f = new (p) File();
    f->pData = it->second;
    f->base.pMethods = &kServingIo;
    return KELTO_OK;
}

// ---------------------------------------------------------------- the layer

inline int Open(kelto_vfs *, const char *zPath, kelto_file *p, unsigned int iFlags) {
    return gVfs.eMode == Mode::Recording ? RecOpen(zPath, p, iFlags) : SrvOpen(zPath, p, iFlags);
}
inline int Delete(kelto_vfs *, const char *zPath, int iFlags) {
    if (gVfs.eMode == Mode::Recording)
        return RecDelete(zPath, iFlags);
    gVfs.mServed.erase(zPath);
    return KELTO_OK;
}
// An empty file counts as absent for test 0, as the pager's hot-journal test expects.
inline int Access(kelto_vfs *, const char *zPath, int iTest, int *pOut) {
    if (gVfs.eMode == Mode::Recording)
        return Real()->xAccess(Real(), zPath, iTest, pOut);
    const auto it = gVfs.mServed.find(zPath);
    *pOut = it != gVfs.mServed.end() && (iTest != 0 || !it->second->empty());
    return KELTO_OK;
}
inline int FullPathname(kelto_vfs *, const char *zPath, int nOut, char *zOut) {
    if (gVfs.eMode == Mode::Recording)
        return Real()->xFullPathname(Real(), zPath, nOut, zOut);
    const size_t n = strlen(zPath);
    if (nOut <= 0 || n >= size_t(nOut))
        return KELTO_IOERR;
    memcpy(zOut, zPath, n + 1);
    return KELTO_OK;
}
inline int CurrentTime(kelto_vfs *, OvTime *pOut) {
    return Real()->xCurrentTime(Real(), pOut);
}

} // namespace detail

inline kelto_vfs *Vfs() {
    static kelto_vfs sVfs = [] {
        kelto_vfs v = {};
        v.zName = "power loss";
        v.iVersion = 1;
        v.szOsFile = int(sizeof(detail::File)) + detail::Real()->szOsFile;
        v.mxPathname = detail::Real()->mxPathname;
        v.xOpen = detail::Open;
        v.xDelete = detail::Delete;
        v.xAccess = detail::Access;
        v.xFullPathname = detail::FullPathname;
        v.xCurrentTime = detail::CurrentTime;
        return v;
    }();
    return &sVfs;
}

} // namespace power_loss

#endif
