// The POSIX OS layer "Unix": files through pread/pwrite, the lock levels on the same byte ranges
// as the Windows layer (taken with open-file-description locks), paths, time and file mapping.
#ifndef _WIN32

// 64-bit file offsets on 32-bit builds as well; must come before any system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "os/vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Classic POSIX record locks belong to the process, so two file objects of one process would not
// exclude each other and closing any descriptor of a file would drop every lock on it. Only locks
// owned by the open file description behave like the Windows handle locks this layer mirrors.
#if !defined(F_OFD_SETLK) || !defined(F_OFD_GETLK)
#error "The Unix OS layer needs open-file-description locks (F_OFD_SETLK, F_OFD_GETLK)"
#endif

namespace {

// The lock bytes, at 1 GiB: the pending byte, the reserved byte and the 510-byte shared range,
// 512 bytes in all.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
constexpr off_t kLockRegion = 512;
// The byte that handles waiting for a lock read-lock as a mark (see unixMarkWaiting): far beyond
// any file's end, so that it never covers data.
constexpr off_t kWaitByte = off_t(1) << 62;

// The pending byte is tried this many times, with a 1 ms sleep between attempts.
constexpr int kPendingAttempts = 3;
constexpr int kPendingRetryMicros = 1000;

constexpr int kSectorSize = 512;
constexpr int kMaxPathname = PATH_MAX;
// Largest amount handed to one pread/pwrite call.
constexpr kelto_int64 kMaxTransfer = kelto_int64(1) << 30;

// A file object of this layer (the pager allocates szOsFile bytes, zeroed, and passes it to
// unixOpen).
// Invariants: fd is the file's own descriptor (its own open file description, never dup'ed) from
// a successful unixOpen until unixClose, -1 otherwise. iLock names exactly the locks the
// description holds in the lock region:
//   KELTO_LOCK_NONE       none
//   KELTO_LOCK_SHARED     read lock on the shared range
//   KELTO_LOCK_RESERVED   as shared, plus a write lock on the reserved byte
//   KELTO_LOCK_PENDING    as reserved, plus a write lock on the pending byte (without the
//                         reserved byte when asked for exclusive from shared)
//   KELTO_LOCK_EXCLUSIVE  as pending, with the shared range write-locked instead
// iLastErrno is the errno of the last failing operation on this file (0 for an end of file).
struct UnixFile {
    const kelto_io_methods *pMethods;
    kelto_vfs *pVfs;
    int fd;
    unsigned char iLock;
    int iLastErrno;
    int iSectorSize;
};

UnixFile *Cast(kelto_file *pId) {
    return reinterpret_cast<UnixFile *>(pId);
}

// Runs a system call again for as long as it is interrupted by a signal.
template <typename Call> auto RetryOnEintr(Call call) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

// Records errno in the file and returns rc.
int Failed(UnixFile *pFile, int rc) {
    pFile->iLastErrno = errno;
    return rc;
}

int OpenPath(const char *zPath, int iFlags, mode_t iMode = 0) {
    return RetryOnEintr([&] { return open(zPath, iFlags | O_CLOEXEC, iMode); });
}

// ---------------------------------------------------------------------------- directory sync

// fsync of the directory that holds zPath, so that a file created or removed there stays so
// after a power loss. Returns 0 or an errno value. File systems that cannot sync a directory
// (EINVAL) count as synced.
int SyncDirectoryOf(const char *zPath) {
    char zDir[kMaxPathname];
    const char *zSlash = strrchr(zPath, '/');
    if (zSlash == nullptr) {
        memcpy(zDir, ".", 2);
    } else if (zSlash == zPath) {
        memcpy(zDir, "/", 2);
    } else {
        const size_t n = size_t(zSlash - zPath);
        if (n >= sizeof(zDir))
            return ENAMETOOLONG;
        memcpy(zDir, zPath, n);
        zDir[n] = 0;
    }
    const int fd = OpenPath(zDir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno;
    int iErr = 0;
    if (RetryOnEintr([&] { return fsync(fd); }) != 0 && errno != EINVAL)
        iErr = errno;
    close(fd);
    return iErr;
}

// ------------------------------------------------------------------------------------- locks

bool IsConflict(int iErr) {
    return iErr == EAGAIN || iErr == EACCES;
}

// One non-blocking lock operation (F_RDLCK, F_WRLCK or F_UNLCK) on nLen bytes from iStart,
// owned by the file's open file description. Returns 0 or an errno value.
int SetLock(UnixFile *pFile, short iType, off_t iStart, off_t nLen) {
    struct flock sLock;
    memset(&sLock, 0, sizeof(sLock));
    sLock.l_type = iType;
    sLock.l_whence = SEEK_SET;
    sLock.l_start = iStart;
    sLock.l_len = nLen;
    sLock.l_pid = 0; // required by F_OFD_SETLK
    if (RetryOnEintr([&] { return fcntl(pFile->fd, F_OFD_SETLK, &sLock); }) != 0)
        return errno;
    return 0;
}

int unixSleep(kelto_vfs *, int nMicro);

// The pending byte, up to kPendingAttempts times while another description holds it.
int LockPendingByte(UnixFile *pFile, short iType) {
    int iErr = 0;
    for (int i = 0; i < kPendingAttempts; i++) {
        if (i > 0)
            // The time actually slept is not needed: the byte is tried again either way.
            (void)unixSleep(pFile->pVfs, kPendingRetryMicros);
        iErr = SetLock(pFile, iType, kPendingByte, 1);
        if (!IsConflict(iErr))
            break;
    }
    return iErr;
}

// Whether another open file description holds a lock on the byte that one of iType would
// conflict with (*pbHeld). Returns 0 or an errno value.
int LockHeldElsewhere(UnixFile *pFile, short iType, off_t iByte, bool *pbHeld) {
    struct flock sLock;
    memset(&sLock, 0, sizeof(sLock));
    sLock.l_type = iType;
    sLock.l_whence = SEEK_SET;
    sLock.l_start = iByte;
    sLock.l_len = 1;
    sLock.l_pid = 0; // required by F_OFD_GETLK
    if (RetryOnEintr([&] { return fcntl(pFile->fd, F_OFD_GETLK, &sLock); }) != 0)
        return errno;
    *pbHeld = sLock.l_type != F_UNLCK;
    return 0;
}

// From no lock to shared, the long way: the pending byte is held (read-locked: it only has to
// keep out a writer that holds it, not other readers) while the shared range is read-locked,
// then released.
int LockSharedPastPending(UnixFile *pFile) {
    int iErr = LockPendingByte(pFile, F_RDLCK);
    if (iErr != 0)
        return iErr;
    iErr = SetLock(pFile, F_RDLCK, kSharedFirst, kSharedSize);
    const int iErrRelease = SetLock(pFile, F_UNLCK, kPendingByte, 1);
    if (iErr == 0 && iErrRelease != 0) {
        // A reader left holding the pending byte would keep every writer out: give up.
        (void)SetLock(pFile, F_UNLCK, kPendingByte, kLockRegion);
        iErr = iErrRelease;
    }
    return iErr;
}

// From no lock to shared. The shared range is read-locked first and the pending byte looked at
// afterwards: a writer that holds it waits for the readers to leave, so a newcomer steps back
// and takes the long way, which waits for the writer (readers arriving all the time would
// otherwise keep it waiting). Two calls when no writer waits, instead of three.
int LockShared(UnixFile *pFile) {
    int iErr = SetLock(pFile, F_RDLCK, kSharedFirst, kSharedSize);
    if (iErr != 0)
        return iErr;
    bool bPending = true;
    iErr = LockHeldElsewhere(pFile, F_RDLCK, kPendingByte, &bPending);
    if (iErr == 0 && !bPending)
        return 0;
    const int iErrRelease = SetLock(pFile, F_UNLCK, kSharedFirst, kSharedSize);
    if (iErr == 0)
        iErr = iErrRelease;
    return iErr != 0 ? iErr : LockSharedPastPending(pFile);
}

// A failed lock step: KELTO_BUSY for a conflicting lock, KELTO_IOERR for anything else.
int LockFailed(UnixFile *pFile, int iErr) {
    pFile->iLastErrno = iErr;
    return IsConflict(iErr) ? KELTO_BUSY : KELTO_IOERR;
}

// Climbs one level at a time; a failed step leaves the level reached so far.
int unixLock(kelto_file *pId, int iLevel) {
    UnixFile *pFile = Cast(pId);
    if (pFile->iLock >= iLevel)
        return KELTO_OK;
    if (pFile->iLock == KELTO_LOCK_NONE) {
        const int iErr = LockShared(pFile);
        if (iErr != 0)
            return LockFailed(pFile, iErr);
        pFile->iLock = KELTO_LOCK_SHARED;
    }
    // Exclusive asked for from shared is the playback of a hot journal: it climbs without the
    // reserved byte, so that nobody takes that journal for a live writer's while the file still
    // holds the dead writer's pages. (A writer comes from reserved.)
    const bool bSkipReserved = iLevel == KELTO_LOCK_EXCLUSIVE && pFile->iLock == KELTO_LOCK_SHARED;
    if (iLevel >= KELTO_LOCK_RESERVED && pFile->iLock == KELTO_LOCK_SHARED && !bSkipReserved) {
        const int iErr = SetLock(pFile, F_WRLCK, kReservedByte, 1);
        if (iErr != 0)
            return LockFailed(pFile, iErr);
        pFile->iLock = KELTO_LOCK_RESERVED;
    }
    if (iLevel >= KELTO_LOCK_PENDING && (pFile->iLock == KELTO_LOCK_RESERVED || bSkipReserved)) {
        const int iErr = LockPendingByte(pFile, F_WRLCK);
        if (iErr != 0)
            return LockFailed(pFile, iErr);
        pFile->iLock = KELTO_LOCK_PENDING;
    }
    if (iLevel >= KELTO_LOCK_EXCLUSIVE && pFile->iLock == KELTO_LOCK_PENDING) {
        // Turns the read lock into a write lock in one step; while readers remain it fails and
        // the read lock stays, so the file is left at pending, keeping new readers out.
        const int iErr = SetLock(pFile, F_WRLCK, kSharedFirst, kSharedSize);
        if (iErr != 0)
            return LockFailed(pFile, iErr);
        pFile->iLock = KELTO_LOCK_EXCLUSIVE;
    }
    return KELTO_OK;
}

int unixUnlock(kelto_file *pId, int iLevel) {
    UnixFile *pFile = Cast(pId);
    if (iLevel < KELTO_LOCK_NONE)
        iLevel = KELTO_LOCK_NONE;
    if (pFile->iLock <= iLevel)
        return KELTO_OK;
    int rc = KELTO_OK;
    if (iLevel == KELTO_LOCK_NONE) {
        const int iErr = SetLock(pFile, F_UNLCK, kPendingByte, kLockRegion);
        if (iErr != 0) {
            pFile->iLastErrno = iErr;
            rc = KELTO_IOERR;
        }
        pFile->iLock = KELTO_LOCK_NONE;
        return rc;
    }
    if (pFile->iLock == KELTO_LOCK_EXCLUSIVE) {
        // Back to a read lock on the shared range in one step. Should it fail, the file must
        // not claim a shared lock it does not hold: everything is released.
        const int iErr = SetLock(pFile, F_RDLCK, kSharedFirst, kSharedSize);
        if (iErr != 0) {
            pFile->iLastErrno = iErr;
            // An unlock of this file's own region fails only on a closed descriptor, whose locks
            // are gone.
            (void)SetLock(pFile, F_UNLCK, kPendingByte, kLockRegion);
            pFile->iLock = KELTO_LOCK_NONE;
            return KELTO_IOERR;
        }
    }
    if (pFile->iLock >= KELTO_LOCK_RESERVED && iLevel < KELTO_LOCK_RESERVED) {
        const int iErr = SetLock(pFile, F_UNLCK, kReservedByte, 1);
        if (iErr != 0) {
            pFile->iLastErrno = iErr;
            rc = KELTO_IOERR;
        }
    }
    if (pFile->iLock >= KELTO_LOCK_PENDING && iLevel < KELTO_LOCK_PENDING) {
        const int iErr = SetLock(pFile, F_UNLCK, kPendingByte, 1);
        if (iErr != 0) {
            pFile->iLastErrno = iErr;
            rc = KELTO_IOERR;
        }
    }
    pFile->iLock = static_cast<unsigned char>(iLevel);
    return rc;
}

int unixCheckReservedLock(kelto_file *pId, int *pResOut) {
    UnixFile *pFile = Cast(pId);
    if (pFile->iLock >= KELTO_LOCK_RESERVED) {
        *pResOut = 1;
        return KELTO_OK;
    }
    bool bHeld = true;
    if (const int iErr = LockHeldElsewhere(pFile, F_WRLCK, kReservedByte, &bHeld); iErr != 0) {
        // Unknown: answer as if a writer were there, so that nobody takes its journal as hot.
        *pResOut = 1;
        pFile->iLastErrno = iErr;
        return KELTO_IOERR;
    }
    *pResOut = bHeld;
    return KELTO_OK;
}

int unixMarkWaiting(kelto_file *pId, int bWaiting) {
    UnixFile *pFile = Cast(pId);
    const int iErr = SetLock(pFile, bWaiting ? F_RDLCK : F_UNLCK, kWaitByte, 1);
    if (iErr != 0) {
        pFile->iLastErrno = iErr;
        return KELTO_IOERR;
    }
    return KELTO_OK;
}

int unixOthersWaiting(kelto_file *pId, int *pResOut) {
    UnixFile *pFile = Cast(pId);
    bool bHeld = false;
    *pResOut = 0;
    if (const int iErr = LockHeldElsewhere(pFile, F_WRLCK, kWaitByte, &bHeld); iErr != 0) {
        pFile->iLastErrno = iErr;
        return KELTO_IOERR;
    }
    *pResOut = bHeld;
    return KELTO_OK;
}

// A lock of the caller's choosing on nByte bytes from iOfst (the write-ahead log's reader slots
// and users), beside the lock levels: one attempt, owned by the open file description like the
// others.
int unixLockRange(kelto_file *pId, kelto_int64 iOfst, int nByte, int iOp) {
    UnixFile *pFile = Cast(pId);
    if (iOfst < 0 || nByte <= 0 || iOp < KELTO_RANGE_UNLOCK || iOp > KELTO_RANGE_EXCLUSIVE)
        return KELTO_INVALID;
    const short iType =
        iOp == KELTO_RANGE_UNLOCK ? F_UNLCK : (iOp == KELTO_RANGE_SHARED ? F_RDLCK : F_WRLCK);
    const int iErr = SetLock(pFile, iType, off_t(iOfst), off_t(nByte));
    return iErr == 0 ? KELTO_OK : LockFailed(pFile, iErr);
}

// ---------------------------------------------------------------------------------- file I/O

int unixClose(kelto_file *pId) {
    UnixFile *pFile = Cast(pId);
    int rc = KELTO_OK;
    if (pFile->fd >= 0) {
        // Never retried: on Linux the descriptor is gone even when close reports EINTR, and a
        // second close could hit a descriptor another part of the process just opened.
        if (close(pFile->fd) != 0 && errno != EINTR)
            rc = Failed(pFile, KELTO_IOERR);
        pFile->fd = -1;
    }
    pFile->iLock = KELTO_LOCK_NONE; // the locks went with the description
    return rc;
}

// True when iAmt bytes from iOfst lie within the range of file offsets.
bool RangeValid(kelto_int64 iAmt, kelto_int64 iOfst) {
    return iOfst >= 0 && iAmt <= INT64_MAX - iOfst;
}

int unixRead(kelto_file *pId, void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst) {
    UnixFile *pFile = Cast(pId);
    if (iAmt <= 0)
        return KELTO_OK;
    auto *z = static_cast<unsigned char *>(pBuf);
    kelto_int64 nGot = 0;
    if (!RangeValid(iAmt, iOfst)) {
        pFile->iLastErrno = EINVAL;
    } else {
        while (nGot < iAmt) {
            const kelto_int64 nAsk = iAmt - nGot < kMaxTransfer ? iAmt - nGot : kMaxTransfer;
            const ssize_t n = RetryOnEintr(
                [&] { return pread(pFile->fd, z + nGot, size_t(nAsk), off_t(iOfst + nGot)); });
            if (n < 0) {
                pFile->iLastErrno = errno;
                break;
            }
            if (n == 0) { // end of file
                pFile->iLastErrno = 0;
                break;
            }
            nGot += n;
        }
    }
    if (nGot == iAmt)
        return KELTO_OK;
    memset(z + nGot, 0, size_t(iAmt - nGot));
    return KELTO_IOERR;
}

int unixWrite(kelto_file *pId, const void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst) {
    UnixFile *pFile = Cast(pId);
    if (iAmt <= 0)
        return KELTO_OK;
    if (!RangeValid(iAmt, iOfst)) {
        pFile->iLastErrno = EINVAL;
        return KELTO_IOERR;
    }
    const auto *z = static_cast<const unsigned char *>(pBuf);
    kelto_int64 nDone = 0;
    while (nDone < iAmt) {
        const kelto_int64 nAsk = iAmt - nDone < kMaxTransfer ? iAmt - nDone : kMaxTransfer;
        const ssize_t n = RetryOnEintr(
            [&] { return pwrite(pFile->fd, z + nDone, size_t(nAsk), off_t(iOfst + nDone)); });
        if (n < 0)
            break;
        if (n == 0) { // nothing written and no error: no room left
            errno = ENOSPC;
            break;
        }
        nDone += n;
    }
    if (nDone == iAmt)
        return KELTO_OK;
    const int iErr = errno;
    pFile->iLastErrno = iErr;
    return (iErr == ENOSPC || iErr == EDQUOT) ? KELTO_FULL : KELTO_IOERR;
}

int unixTruncate(kelto_file *pId, kelto_int64 iSize) {
    UnixFile *pFile = Cast(pId);
    if (iSize < 0) {
        pFile->iLastErrno = EINVAL;
        return KELTO_IOERR;
    }
    if (RetryOnEintr([&] { return ftruncate(pFile->fd, off_t(iSize)); }) != 0)
        return Failed(pFile, KELTO_IOERR);
    return KELTO_OK;
}

// On Linux fdatasync also writes the metadata needed to read the data back, the file size
// among it, so it is enough both after writes and after a truncate; elsewhere fsync.
int unixSync(kelto_file *pId) {
    UnixFile *pFile = Cast(pId);
#ifdef __linux__
    const int r = RetryOnEintr([&] { return fdatasync(pFile->fd); });
#else
    const int r = RetryOnEintr([&] { return fsync(pFile->fd); });
#endif
    return r == 0 ? KELTO_OK : Failed(pFile, KELTO_IOERR);
}

int unixFileSize(kelto_file *pId, kelto_int64 *pSize) {
    UnixFile *pFile = Cast(pId);
    struct stat sStat;
    if (RetryOnEintr([&] { return fstat(pFile->fd, &sStat); }) != 0)
        return Failed(pFile, KELTO_IOERR);
    *pSize = kelto_int64(sStat.st_size);
    return KELTO_OK;
}

int unixSectorSize(kelto_file *pId) {
    return Cast(pId)->iSectorSize;
}

// The file methods of this layer (the contract is stated with kelto_io_methods).
constexpr kelto_io_methods unixIoMethod = {
    3,
    unixClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    unixLock,
    unixUnlock,
    unixCheckReservedLock,
    unixSectorSize,
    unixMarkWaiting,
    unixOthersWaiting,
    unixLockRange,
};

// ------------------------------------------------------------------------------ path names

// Opens zPath with the access in iAccess; with bCreate a missing file is created (mode 0644
// before the umask) and *pCreated tells whether this call made it.
int OpenFile(const char *zPath, int iAccess, bool bCreate, bool *pCreated) {
    *pCreated = false;
    if (bCreate) {
        const int fd = OpenPath(zPath, iAccess | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 || errno != EEXIST) {
            *pCreated = fd >= 0;
            return fd;
        }
    }
    const int fd = OpenPath(zPath, iAccess);
    if (fd >= 0 || !bCreate || errno != ENOENT)
        return fd;
    // Removed since the first call, or a link to a missing file: create it through the name.
    const int fdNew = OpenPath(zPath, iAccess | O_CREAT, 0644);
    *pCreated = fdNew >= 0;
    return fdNew;
}

int unixOpen(kelto_vfs *pVfs, const char *zPath, kelto_file *pId, unsigned int iFlags) {
    UnixFile *pFile = Cast(pId);
    pFile->fd = -1;
    if (zPath == nullptr || zPath[0] == 0) {
        pFile->iLastErrno = ENOENT;
        return KELTO_IOERR;
    }
    const int iAccess = (iFlags & KELTO_OPEN_READWRITE) ? O_RDWR : O_RDONLY;
    bool bCreated = false;
    const int fd = OpenFile(zPath, iAccess, (iFlags & KELTO_OPEN_CREATE) != 0, &bCreated);
    if (fd < 0)
        return Failed(pFile, KELTO_IOERR);

    int iErr = 0;
    struct stat sStat;
    if (RetryOnEintr([&] { return fstat(fd, &sStat); }) != 0)
        iErr = errno;
    else if (S_ISDIR(sStat.st_mode))
        iErr = EISDIR;
    else if (bCreated)
        iErr = SyncDirectoryOf(zPath); // the new name must survive a power loss
    if (iErr != 0) {
        close(fd);
        pFile->iLastErrno = iErr;
        return KELTO_IOERR;
    }

    memset(pFile, 0, sizeof(*pFile));
    pFile->pMethods = &unixIoMethod;
    pFile->pVfs = pVfs;
    pFile->fd = fd;
    pFile->iLock = KELTO_LOCK_NONE;
    pFile->iLastErrno = 0;
    pFile->iSectorSize = kSectorSize;
    return KELTO_OK;
}

int unixDelete(kelto_vfs *, const char *zPath, int) {
    if (zPath == nullptr)
        return KELTO_IOERR;
    if (RetryOnEintr([&] { return unlink(zPath); }) != 0)
        return errno == ENOENT ? KELTO_OK : KELTO_IOERR;
    // The removal is what makes a commit final: it must be on disk before we return.
    return SyncDirectoryOf(zPath) == 0 ? KELTO_OK : KELTO_IOERR;
}

int unixAccess(kelto_vfs *, const char *zPath, int iTest, int *pResOut) {
    *pResOut = 0;
    if (zPath == nullptr)
        return KELTO_OK;
    struct stat sStat;
    if (RetryOnEintr([&] { return stat(zPath, &sStat); }) != 0)
        return errno == ENOENT ? KELTO_OK : KELTO_IOERR;
    if (iTest == 1) {
        if (access(zPath, W_OK) == 0) {
            *pResOut = 1;
            return KELTO_OK;
        }
        // Not writable for us (permissions, a read-only file system, a running program), or
        // gone since the stat.
        const bool bRefused =
            errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY;
        return (bRefused || errno == ENOENT) ? KELTO_OK : KELTO_IOERR;
    }
    // An empty file counts as absent for test 0: an emptied journal is no hot journal.
    *pResOut = (iTest == 0 && sStat.st_size == 0) ? 0 : 1;
    return KELTO_OK;
}

// Bounded output for a path name: appends what fits in nMax - 1 bytes and drops the rest.
struct PathOut {
    char *z;
    int nMax;
    int n;

    void Append(const char *zText, size_t nText) {
        const size_t nRoom = size_t(nMax - 1 - n);
        const size_t nTake = nText < nRoom ? nText : nRoom;
        memcpy(z + n, zText, nTake);
        n += int(nTake);
    }
    void Append(const char *zText) { Append(zText, strlen(zText)); }
    void Finish() { z[n] = 0; }
};

// The absolute name of zPath: an existing file with every link resolved; otherwise its directory
// resolved plus the last name as given; otherwise (no such directory) the path put after the
// working directory as it is. Cut to the layer's maximum path length (and the output size) minus
// 1 bytes, NUL-terminated.
int unixFullPathname(kelto_vfs *pVfs, const char *zPath, int nOut, char *zOut) {
    int nMax = (pVfs && pVfs->mxPathname > 0) ? pVfs->mxPathname : kMaxPathname;
    if (nOut < nMax)
        nMax = nOut; // the caller's buffer is never overrun
    if (zPath == nullptr || zPath[0] == 0 || zOut == nullptr || nMax <= 0)
        return KELTO_IOERR;
    PathOut sOut = {zOut, nMax, 0};
    char zResolved[PATH_MAX];
    if (realpath(zPath, zResolved) != nullptr) {
        sOut.Append(zResolved);
        sOut.Finish();
        return KELTO_OK;
    }

    const char *zSlash = strrchr(zPath, '/');
    const char *zName = zSlash ? zSlash + 1 : zPath;
    char zDir[PATH_MAX];
    bool bDir = true;
    if (zSlash == nullptr) {
        memcpy(zDir, ".", 2);
    } else if (zSlash == zPath) {
        memcpy(zDir, "/", 2);
    } else if (size_t(zSlash - zPath) < sizeof(zDir)) {
        memcpy(zDir, zPath, size_t(zSlash - zPath));
        zDir[zSlash - zPath] = 0;
    } else {
        bDir = false;
    }
    if (bDir && realpath(zDir, zResolved) != nullptr) {
        sOut.Append(zResolved);
        if (strcmp(zResolved, "/") != 0)
            sOut.Append("/");
        sOut.Append(zName);
    } else if (zPath[0] == '/') {
        sOut.Append(zPath);
    } else {
        if (getcwd(zResolved, sizeof(zResolved)) == nullptr)
            return KELTO_IOERR;
        sOut.Append(zResolved);
        if (strcmp(zResolved, "/") != 0)
            sOut.Append("/");
        sOut.Append(zPath);
    }
    sOut.Finish();
    return KELTO_OK;
}

// --------------------------------------------------------------------- process services

int unixSleep(kelto_vfs *, int nMicro) {
    if (nMicro <= 0)
        return 0;
    struct timespec sWait;
    sWait.tv_sec = nMicro / 1000000;
    sWait.tv_nsec = long(nMicro % 1000000) * 1000;
    struct timespec sLeft;
    while (nanosleep(&sWait, &sLeft) != 0 && errno == EINTR)
        sWait = sLeft;
    return nMicro;
}

int unixCurrentTime(kelto_vfs *, OvTime *pOut) {
    struct timespec sNow;
    if (clock_gettime(CLOCK_REALTIME, &sNow) != 0)
        return KELTO_IOERR;
    const time_t iNow = sNow.tv_sec;
    struct tm sTm;
    if (gmtime_r(&iNow, &sTm) == nullptr)
        return KELTO_IOERR;
    pOut->tm_sec = sTm.tm_sec;
    pOut->tm_min = sTm.tm_min;
    pOut->tm_hour = sTm.tm_hour;
    pOut->tm_mday = sTm.tm_mday;
    pOut->tm_mon = sTm.tm_mon;
    pOut->tm_year = sTm.tm_year + 1900;
    pOut->tm_wday = sTm.tm_wday;
    pOut->tm_yday = 0;
    pOut->tm_isdst = -1;
    pOut->tm_reserved1 = 0;
    pOut->tm_reserved2 = 0;
    return KELTO_OK;
}

// strerror_r comes in two forms: the GNU one returns the text (possibly a static string), the
// XSI one fills the buffer and returns 0. One of these overloads serves whichever we have.
[[maybe_unused]] const char *ErrorText(const char *zText, const char *) {
    return zText;
}
[[maybe_unused]] const char *ErrorText(int rc, const char *zBuf) {
    return rc == 0 ? zBuf : nullptr;
}

int unixGetLastError(kelto_vfs *, int nBuf, char *zBuf) {
    const int iErr = errno;
    if (zBuf == nullptr || nBuf <= 0)
        return KELTO_OK;
    char zText[256];
    zText[0] = 0;
    const char *z = ErrorText(strerror_r(iErr, zText, sizeof(zText)), zText);
    if (z == nullptr || z[0] == 0)
        z = "OS Error";
    PathOut sOut = {zBuf, nBuf, 0};
    sOut.Append(z);
    sOut.Finish();
    return KELTO_OK;
}

int unixMmap(const char *zPath, void **ppMap, kelto_int64 *pSize) {
    *ppMap = nullptr;
    *pSize = 0;
    if (zPath == nullptr)
        return KELTO_NOMEM;
    const int fd = OpenPath(zPath, O_RDONLY);
    if (fd < 0)
        return KELTO_NOMEM;
    struct stat sStat;
    void *pMap = MAP_FAILED;
    // An empty file has nothing to map (as on Windows, where mapping it fails as well).
    if (RetryOnEintr([&] { return fstat(fd, &sStat); }) == 0 && S_ISREG(sStat.st_mode) &&
        sStat.st_size > 0 && uint64_t(sStat.st_size) <= uint64_t(SIZE_MAX)) {
        pMap = mmap(nullptr, size_t(sStat.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd); // the mapping keeps the file
    if (pMap == MAP_FAILED)
        return KELTO_NOMEM;
    *ppMap = pMap;
    *pSize = kelto_int64(sStat.st_size);
    return KELTO_OK;
}

void unixUnmap(void *pMap, kelto_int64 iSize) {
    if (pMap != nullptr && iSize > 0)
        munmap(pMap, size_t(iSize));
}

} // namespace

// The OS layer of POSIX builds (the contract is stated with kelto_vfs).
kelto_vfs sUnixvfs = {
    "Unix",
    1,
    int(sizeof(UnixFile)),
    kMaxPathname,
    unixOpen,
    unixDelete,
    unixAccess,
    unixFullPathname,
    nullptr,
    unixSleep,
    unixCurrentTime,
    unixGetLastError,
    unixMmap,
    unixUnmap,
};

kelto_vfs *keltoDefaultVfs() {
    return &sUnixvfs;
}

#endif
