// Power-loss simulation, in two modes.
//
// Recording: the library runs on the fault OS layer (tests/support/fault_os.h) over the default
// one, and this recorder, the layer's listener, logs each call that changes what a disk holds
// with the workload step in progress: writes (with their bytes), truncations, syncs, the
// creation of a file and the removal of one. A creation and a removal are followed by the sync
// of their directory that the Linux layer makes in the same call (it syncs the directory of a
// file it created or removed before it returns). The fault layer skips the syncs: what reached
// the disk is the durability model's business (power_loss_model.h), not the real file
// system's. The simulated disk has 512-byte sectors.
//
// Serving: a file system in memory holding one image that a power cut could have left; the
// library opens it as it would open the files after the power came back.
#ifndef KELTO_TESTS_SUPPORT_POWER_LOSS_VFS_H
#define KELTO_TESTS_SUPPORT_POWER_LOSS_VFS_H

#include "kelto.h"
#include "os/vfs.h"
#include "tests/support/fault_os.h"

#include <cstring>
#include <algorithm>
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

// A served file's object.
struct File {
    kelto_file base;
    std::shared_ptr<std::string> pData; // the bytes
    int iLock;                          // the lock level
};

inline File *Of(kelto_file *p) {
    return reinterpret_cast<File *>(p);
}

inline void Log(Call eCall, int iFile, const std::string &zName = std::string(),
                kelto_int64 iOfst = 0, std::string zData = std::string()) {
    gVfs.aEvent.push_back(Event{eCall, iFile, zName, iOfst, std::move(zData), gVfs.iStep});
}

// ---------------------------------------------------------------- recording

// A file's tag is its identity: a new one for a file the recording has not seen that the open
// creates, the one it has for a file it knows, 0 for any other.
inline int RecOpened(void *, const char *zPath, unsigned int iFlags) {
    const auto it = gVfs.mName.find(zPath);
    if (it != gVfs.mName.end())
        return it->second;
    if (!(iFlags & KELTO_OPEN_CREATE))
        return 0;
    const int iFile = ++gVfs.nFile;
    gVfs.mName[zPath] = iFile;
    Log(Call::Create, iFile, zPath);
    Log(Call::DirSync, 0);
    return iFile;
}
inline void RecWritten(void *, int iFile, const void *pBuf, kelto_int64 n, kelto_int64 iOfst) {
    Log(Call::Write, iFile, std::string(), iOfst,
        std::string(static_cast<const char *>(pBuf), size_t(n)));
}
inline void RecTruncated(void *, int iFile, kelto_int64 iSize) {
    Log(Call::Truncate, iFile, std::string(), iSize);
}
inline void RecSynced(void *, int iFile) {
    Log(Call::Sync, iFile);
}
inline void RecDeleted(void *, const char *zPath) {
    const auto it = gVfs.mName.find(zPath);
    if (it == gVfs.mName.end())
        return;
    Log(Call::Delete, it->second, zPath);
    Log(Call::DirSync, 0);
    gVfs.mName.erase(it);
}

inline constexpr FaultListener kRecorder = {nullptr,      RecOpened, RecWritten,
                                            RecTruncated, RecSynced, RecDeleted};

inline int SectorSize(kelto_file *) {
    return kSectorSize;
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
inline int SrvLockRange(kelto_file *, kelto_int64, int, int) {
    return KELTO_OK;
}
inline int SrvCheckReservedLock(kelto_file *p, int *pOut) {
    *pOut = Of(p)->iLock >= KELTO_LOCK_RESERVED;
    return KELTO_OK;
}

inline constexpr kelto_io_methods kServingIo = {
    3,          SrvClose,    SrvRead, SrvWrite,     SrvTruncate,
    SrvSync,    SrvFileSize, SrvLock, SrvUnlock,    SrvCheckReservedLock,
    SectorSize, nullptr,     nullptr, SrvLockRange,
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
    if (gVfs.eMode == Mode::Recording)
        return FaultOs()->xOpen(FaultOs(), zPath, p, iFlags);
    return SrvOpen(zPath, p, iFlags);
}
inline int Delete(kelto_vfs *, const char *zPath, int iFlags) {
    if (gVfs.eMode == Mode::Recording)
        return FaultOs()->xDelete(FaultOs(), zPath, iFlags);
    gVfs.mServed.erase(zPath);
    return KELTO_OK;
}
// An empty file counts as absent for test 0, as the pager's hot-journal test expects.
inline int Access(kelto_vfs *, const char *zPath, int iTest, int *pOut) {
    if (gVfs.eMode == Mode::Recording)
        return FaultOs()->xAccess(FaultOs(), zPath, iTest, pOut);
    const auto it = gVfs.mServed.find(zPath);
    *pOut = it != gVfs.mServed.end() && (iTest != 0 || !it->second->empty());
    return KELTO_OK;
}
inline int FullPathname(kelto_vfs *, const char *zPath, int nOut, char *zOut) {
    if (gVfs.eMode == Mode::Recording)
        return FaultOs()->xFullPathname(FaultOs(), zPath, nOut, zOut);
    const size_t n = strlen(zPath);
    if (nOut <= 0 || n >= size_t(nOut))
        return KELTO_IOERR;
    memcpy(zOut, zPath, n + 1);
    return KELTO_OK;
}
inline int CurrentTime(kelto_vfs *, OvTime *pOut) {
    return keltoDefaultVfs()->xCurrentTime(keltoDefaultVfs(), pOut);
}

} // namespace detail

inline kelto_vfs *Vfs() {
    static kelto_vfs sVfs = [] {
        kelto_vfs v = {};
        v.zName = "power loss";
        v.iVersion = 1;
        v.szOsFile = std::max(int(sizeof(detail::File)), FaultOs()->szOsFile);
        v.mxPathname = FaultOs()->mxPathname;
        v.xOpen = detail::Open;
        v.xDelete = detail::Delete;
        v.xAccess = detail::Access;
        v.xFullPathname = detail::FullPathname;
        v.xCurrentTime = detail::CurrentTime;
        return v;
    }();
    return &sVfs;
}

inline void StartRecording() {
    gVfs = VfsState();
    FaultOsStop();
    gFaultOs.pListener = &detail::kRecorder;
    gFaultOs.bSkipSyncs = true;
    gFaultOs.iSectorSize = kSectorSize;
}

// The recording's set-up undone and the image served forgotten.
inline void Stop() {
    gVfs = VfsState();
    FaultOsStop();
}

} // namespace power_loss

#endif
