// The Windows OS layer "Windows": files through the wide-character Win32 functions, the lock
// levels on byte ranges at 1 GiB, UTF-8 <-> UTF-16 paths, time, sleep, last-error text and
// read-only file mapping. Temporary buffers come from the process heap, never from a backend.
#ifdef _WIN32

#include "os/win_vfs.h"
#include "base/bytes.h"

#include <string.h>
#include <wchar.h>

namespace {

// Built-in retries: close and delete wait 100 ms between attempts, the pending byte 1 ms.
constexpr int kCloseAttempts = 3;
constexpr DWORD kCloseRetryMs = 100;
constexpr int kDeleteAttempts = 5;
constexpr DWORD kDeleteRetryMs = 100;
constexpr int kPendingAttempts = 3;
constexpr DWORD kPendingRetryMs = 1;

constexpr DWORD kDefaultSectorSize = 512;
constexpr DWORD kMaxSectorSize = 65536;
// Largest amount handed to one ReadFile/WriteFile call.
constexpr kelto_int64 kMaxTransfer = kelto_int64(1) << 30;

// A buffer of T from the process heap, freed when the owner goes out of scope (Release() hands
// it over instead). Empty when the heap refused.
template <typename T> class HeapBuffer {
  public:
    HeapBuffer() = default;
    explicit HeapBuffer(size_t nItem)
        : pItem_(static_cast<T *>(HeapAlloc(GetProcessHeap(), 0, nItem * sizeof(T)))) {}
    HeapBuffer(HeapBuffer &&o) noexcept : pItem_(o.pItem_) { o.pItem_ = nullptr; }
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    HeapBuffer &operator=(HeapBuffer &&) = delete;
    ~HeapBuffer() {
        if (pItem_)
            HeapFree(GetProcessHeap(), 0, pItem_);
    }

    T *Get() const { return pItem_; }
    T *Release() {
        T *p = pItem_;
        pItem_ = nullptr;
        return p;
    }
    explicit operator bool() const { return pItem_ != nullptr; }

  private:
    T *pItem_ = nullptr;
};

// NUL-terminated text in code page iCodePage to UTF-16; empty when the text is not valid there
// (with MB_ERR_INVALID_CHARS in iFlags) or the heap refuses.
HeapBuffer<WCHAR> MultiByteToWide(const char *zText, UINT iCodePage, DWORD iFlags) {
    if (zText == nullptr)
        return {};
    const int n = MultiByteToWideChar(iCodePage, iFlags, zText, -1, nullptr, 0);
    if (n <= 0)
        return {};
    HeapBuffer<WCHAR> zWide{size_t(n)};
    if (!zWide || MultiByteToWideChar(iCodePage, iFlags, zText, -1, zWide.Get(), n) != n)
        return {};
    return zWide;
}

// NUL-terminated UTF-16 to UTF-8; empty when the text holds an unpaired surrogate (with
// WC_ERR_INVALID_CHARS in iFlags) or the heap refuses.
HeapBuffer<char> WideToUtf8(const WCHAR *zWide, DWORD iFlags) {
    const int n = WideCharToMultiByte(CP_UTF8, iFlags, zWide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    HeapBuffer<char> zUtf8{size_t(n)};
    if (!zUtf8 ||
        WideCharToMultiByte(CP_UTF8, iFlags, zWide, -1, zUtf8.Get(), n, nullptr, nullptr) != n)
        return {};
    return zUtf8;
}

// A path as it crosses the interface (UTF-8) for the wide file functions. Bytes that are not
// UTF-8 make the conversion fail rather than name some other file.
HeapBuffer<WCHAR> PathToWide(const char *zPath) {
    return MultiByteToWide(zPath, CP_UTF8, MB_ERR_INVALID_CHARS);
}

// The absolute form of a wide path; empty on failure.
HeapBuffer<WCHAR> WideFullPath(const WCHAR *zWide) {
    const DWORD n = GetFullPathNameW(zWide, 0, nullptr, nullptr);
    if (n == 0)
        return {};
    // Room for a few units more than measured, as the path may be measured without its NUL.
    HeapBuffer<WCHAR> zFull{size_t(n) + 3};
    if (!zFull)
        return {};
    const DWORD m = GetFullPathNameW(zWide, n + 3, zFull.Get(), nullptr);
    if (m == 0 || m >= n + 3)
        return {};
    return zFull;
}

bool IsNotFound(DWORD iError) {
    return iError == ERROR_FILE_NOT_FOUND || iError == ERROR_PATH_NOT_FOUND;
}

WinFile *File(kelto_file *pId) {
    return reinterpret_cast<WinFile *>(pId);
}

// Bytes per sector of the volume holding the file: the root of its full path ("C:\") asked
// through GetDiskFreeSpaceW. 512 when any step fails or the volume gives an unusable value.
DWORD VolumeSectorSize(const WCHAR *zWidePath) {
    HeapBuffer<WCHAR> zFull = WideFullPath(zWidePath);
    if (!zFull)
        return kDefaultSectorSize;
    WCHAR *zSlash = wcschr(zFull.Get(), L'\\');
    if (zSlash == nullptr)
        return kDefaultSectorSize;
    zSlash[1] = 0;
    DWORD nSectorsPerCluster = 0, nBytesPerSector = 0, nFree = 0, nTotal = 0;
    if (!GetDiskFreeSpaceW(zFull.Get(), &nSectorsPerCluster, &nBytesPerSector, &nFree, &nTotal))
        return kDefaultSectorSize;
    const bool bPowerOfTwo = (nBytesPerSector & (nBytesPerSector - 1)) == 0;
    if (nBytesPerSector < kDefaultSectorSize || nBytesPerSector > kMaxSectorSize || !bPowerOfTwo)
        return kDefaultSectorSize;
    return nBytesPerSector;
}

// Moves the file pointer to iOfst. False, with the Win32 error kept in the file, on failure.
bool SeekTo(WinFile *pFile, kelto_int64 iOfst) {
    if (iOfst < 0) {
        pFile->iLastErrno = ERROR_NEGATIVE_SEEK;
        return false;
    }
    LONG iUpper = LONG((iOfst >> 32) & 0x7fffffff);
    const LONG iLower = LONG(iOfst & 0xffffffff);
    SetLastError(NO_ERROR);
    if (SetFilePointer(pFile->h, iLower, &iUpper, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        const DWORD iError = GetLastError();
        if (iError != NO_ERROR) {
            pFile->iLastErrno = iError;
            return false;
        }
    }
    return true;
}

bool LockBytes(HANDLE h, DWORD iFirst, DWORD nByte) {
    return LockFile(h, iFirst, 0, nByte, 0) != 0;
}

bool UnlockBytes(HANDLE h, DWORD iFirst, DWORD nByte) {
    return UnlockFile(h, iFirst, 0, nByte, 0) != 0;
}

// One byte locked shared, without waiting: the pending byte as a reader passes it (readers pass
// together; only a writer holding it exclusive keeps them out), or the reserved byte as a check
// looks at it (checks never see one another; only a writer's exclusive hold fails them).
bool LockByteShared(HANDLE h, DWORD iByte) {
    OVERLAPPED sOverlapped;
    memset(&sOverlapped, 0, sizeof(sOverlapped));
    sOverlapped.Offset = iByte;
    return LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &sOverlapped) != 0;
}

// The reader's lock: the shared range, shared with every other reader.
bool LockSharedRange(HANDLE h) {
    OVERLAPPED sOverlapped;
    memset(&sOverlapped, 0, sizeof(sOverlapped));
    sOverlapped.Offset = kWinSharedFirst;
    return LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, kWinSharedSize, 0, &sOverlapped) != 0;
}

// ------------------------------------------------------------------- file methods

int winClose(kelto_file *pId) {
    WinFile *pFile = File(pId);
    if (pFile->h == INVALID_HANDLE_VALUE)
        return KELTO_OK;
    for (int nAttempt = 1;; nAttempt++) {
        if (CloseHandle(pFile->h)) {
            pFile->h = INVALID_HANDLE_VALUE;
            return KELTO_OK;
        }
        if (nAttempt >= kCloseAttempts)
            break;
        Sleep(kCloseRetryMs);
    }
    pFile->iLastErrno = GetLastError();
    return KELTO_IOERR;
}

int winRead(kelto_file *pId, void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst) {
    WinFile *pFile = File(pId);
    if (iAmt == 0)
        return KELTO_OK;
    if (iAmt < 0 || iAmt > kMaxTransfer) {
        pFile->iLastErrno = ERROR_INVALID_PARAMETER;
        return KELTO_IOERR;
    }
    unsigned char *z = static_cast<unsigned char *>(pBuf);
    DWORD nGot = 0;
    int rc = KELTO_OK;
    if (!SeekTo(pFile, iOfst)) {
        rc = KELTO_IOERR;
    } else if (!ReadFile(pFile->h, z, DWORD(iAmt), &nGot, nullptr)) {
        pFile->iLastErrno = GetLastError();
        nGot = 0;
        rc = KELTO_IOERR;
    } else if (nGot < DWORD(iAmt)) {
        pFile->iLastErrno = ERROR_HANDLE_EOF;
        rc = KELTO_IOERR;
    }
    // Whatever was not read reads as zeros, so no caller ever sees stale bytes.
    if (rc != KELTO_OK)
        memset(z + nGot, 0, size_t(iAmt) - nGot);
    return rc;
}

int WriteFailure(WinFile *pFile, DWORD iError) {
    pFile->iLastErrno = iError;
    return (iError == ERROR_HANDLE_DISK_FULL || iError == ERROR_DISK_FULL) ? KELTO_FULL
                                                                           : KELTO_IOERR;
}

int winWrite(kelto_file *pId, const void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst) {
    WinFile *pFile = File(pId);
    if (iAmt <= 0)
        return KELTO_OK;
    if (!SeekTo(pFile, iOfst))
        return WriteFailure(pFile, pFile->iLastErrno);
    const unsigned char *z = static_cast<const unsigned char *>(pBuf);
    kelto_int64 nLeft = iAmt;
    while (nLeft > 0) {
        const DWORD nChunk = DWORD(nLeft < kMaxTransfer ? nLeft : kMaxTransfer);
        DWORD nWrote = 0;
        if (!WriteFile(pFile->h, z, nChunk, &nWrote, nullptr) || nWrote == 0)
            return WriteFailure(pFile, GetLastError());
        z += nWrote;
        nLeft -= nWrote;
    }
    return KELTO_OK;
}

int winTruncate(kelto_file *pId, kelto_int64 iSize) {
    WinFile *pFile = File(pId);
    if (!SeekTo(pFile, iSize))
        return KELTO_IOERR;
    if (!SetEndOfFile(pFile->h)) {
        pFile->iLastErrno = GetLastError();
        return KELTO_IOERR;
    }
    return KELTO_OK;
}

int winSync(kelto_file *pId) {
    WinFile *pFile = File(pId);
    if (!FlushFileBuffers(pFile->h)) {
        pFile->iLastErrno = GetLastError();
        return KELTO_IOERR;
    }
    return KELTO_OK;
}

int winFileSize(kelto_file *pId, kelto_int64 *pSize) {
    WinFile *pFile = File(pId);
    DWORD iHigh = 0;
    SetLastError(NO_ERROR);
    const DWORD iLow = GetFileSize(pFile->h, &iHigh);
    if (iLow == INVALID_FILE_SIZE) {
        const DWORD iError = GetLastError();
        if (iError != NO_ERROR) {
            pFile->iLastErrno = iError;
            return KELTO_IOERR;
        }
    }
    *pSize = kelto_int64((kelto_uint64(iHigh) << 32) | iLow);
    return KELTO_OK;
}

// Raises the lock to iLevel. Every request passes through the levels below it in order (none,
// shared, reserved, exclusive), so the byte-range locks held always match the level recorded.
int winLock(kelto_file *pId, int iLevel) {
    WinFile *pFile = File(pId);
    if (pFile->iLock >= iLevel)
        return KELTO_OK;
    if (iLevel != KELTO_LOCK_SHARED && iLevel != KELTO_LOCK_RESERVED &&
        iLevel != KELTO_LOCK_EXCLUSIVE)
        return KELTO_INVALID; // pending is only ever what a refused exclusive request leaves
    if (pFile->iLock == KELTO_LOCK_NONE && iLevel > KELTO_LOCK_SHARED) {
        const int rc = winLock(pId, KELTO_LOCK_SHARED);
        if (rc != KELTO_OK)
            return rc;
    }
    // Exclusive asked for from shared is the playback of a hot journal: it climbs without the
    // reserved byte, so that nobody takes that journal for a live writer's while the file still
    // holds the dead writer's pages. (A writer comes from reserved.)

    const HANDLE h = pFile->h;
    int iNewLock = pFile->iLock;
    bool bOk = true;
    DWORD iError = NO_ERROR;

    // A reader takes the pending byte for a moment (shared with other readers), so that no
    // reader gets in while a writer waits for exclusive; the writer keeps it from pending to the
    // end of exclusive.
    bool bGotPending = false;
    if (pFile->iLock == KELTO_LOCK_NONE ||
        (iLevel == KELTO_LOCK_EXCLUSIVE &&
         (pFile->iLock == KELTO_LOCK_RESERVED || pFile->iLock == KELTO_LOCK_SHARED))) {
        const bool bReader = pFile->iLock == KELTO_LOCK_NONE;
        for (int nAttempt = 1;; nAttempt++) {
            bOk = bReader ? LockByteShared(h, kWinPendingByte) : LockBytes(h, kWinPendingByte, 1);
            if (bOk)
                break;
            iError = GetLastError();
            if (nAttempt >= kPendingAttempts)
                break;
            Sleep(kPendingRetryMs);
        }
        bGotPending = bOk;
    }

    if (iLevel == KELTO_LOCK_SHARED && bOk) {
        bOk = LockSharedRange(h);
        if (bOk)
            iNewLock = KELTO_LOCK_SHARED;
        else
            iError = GetLastError();
    }
    if (iLevel == KELTO_LOCK_RESERVED && bOk) {
        bOk = LockBytes(h, kWinReservedByte, 1);
        if (bOk)
            iNewLock = KELTO_LOCK_RESERVED;
        else
            iError = GetLastError();
    }
    if (iLevel == KELTO_LOCK_EXCLUSIVE && bOk) {
        // From here on the pending byte is held: no new reader can come in.
        iNewLock = KELTO_LOCK_PENDING;
        // Should the shared range stay held, the exclusive lock below fails and says so.
        (void)UnlockBytes(h, kWinSharedFirst, kWinSharedSize);
        bOk = LockBytes(h, kWinSharedFirst, kWinSharedSize);
        if (bOk) {
            iNewLock = KELTO_LOCK_EXCLUSIVE;
        } else {
            iError = GetLastError();
            (void)LockSharedRange(h); // readers are still there: stay one of them
        }
    }
    if (bGotPending && iLevel == KELTO_LOCK_SHARED)
        // A byte this file holds is released unless the handle is gone, whose close frees it.
        (void)UnlockBytes(h, kWinPendingByte, 1);

    pFile->iLock = uint8_t(iNewLock);
    if (bOk)
        return KELTO_OK;
    pFile->iLastErrno = iError;
    return KELTO_BUSY;
}

// Lowers the lock to exactly iLevel (reserved, from pending or exclusive, shared or none).
int winUnlock(kelto_file *pId, int iLevel) {
    WinFile *pFile = File(pId);
    if (iLevel != KELTO_LOCK_NONE && iLevel != KELTO_LOCK_SHARED && iLevel != KELTO_LOCK_RESERVED)
        return KELTO_INVALID;
    const int iOld = pFile->iLock;
    if (iOld <= iLevel)
        return KELTO_OK;
    const HANDLE h = pFile->h;
    int rc = KELTO_OK;
    if (iOld >= KELTO_LOCK_EXCLUSIVE) {
        // The shared range is taken again below; a failure there is the one reported.
        (void)UnlockBytes(h, kWinSharedFirst, kWinSharedSize);
        if (iLevel >= KELTO_LOCK_SHARED && !LockSharedRange(h)) {
            // The unlock goes on; the file is left holding no lock at all.
            pFile->iLastErrno = GetLastError();
            rc = KELTO_IOERR;
            iLevel = KELTO_LOCK_NONE;
        }
    }
    if (iOld >= KELTO_LOCK_RESERVED && iLevel < KELTO_LOCK_RESERVED)
        // A byte this file holds is released unless the handle is gone, whose close frees it.
        (void)UnlockBytes(h, kWinReservedByte, 1);
    if (iLevel == KELTO_LOCK_NONE && iOld < KELTO_LOCK_EXCLUSIVE &&
        !UnlockBytes(h, kWinSharedFirst, kWinSharedSize))
        pFile->iLastErrno = GetLastError();
    if (iOld >= KELTO_LOCK_PENDING)
        // A byte this file holds is released unless the handle is gone, whose close frees it.
        (void)UnlockBytes(h, kWinPendingByte, 1);
    pFile->iLock = uint8_t(iLevel);
    return rc;
}

int winCheckReservedLock(kelto_file *pId, int *pResOut) {
    WinFile *pFile = File(pId);
    if (pFile->iLock >= KELTO_LOCK_RESERVED) {
        *pResOut = 1;
        return KELTO_OK;
    }
    // A shared probe: a writer holds the byte exclusive, and probes of other handles, being
    // shared too, never make one another see a writer that is not there (which would let a
    // reader take a crashed writer's journal for a live one's and read the half-written file).
    if (LockByteShared(pFile->h, kWinReservedByte)) {
        // The byte was just locked by this file: releasing it does not fail.
        (void)UnlockBytes(pFile->h, kWinReservedByte, 1);
        *pResOut = 0;
    } else {
        *pResOut = 1;
    }
    return KELTO_OK;
}

// The byte that handles waiting for a lock hold with a shared lock as a mark: at 2^62, far
// beyond any file's end, so that it never covers data (Windows locks keep others from the bytes
// they cover).
constexpr DWORD kWaitByteHigh = 0x40000000;

bool LockWaitByte(HANDLE h, DWORD iFlags) {
    OVERLAPPED sOverlapped;
    memset(&sOverlapped, 0, sizeof(sOverlapped));
    sOverlapped.OffsetHigh = kWaitByteHigh;
    return LockFileEx(h, iFlags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &sOverlapped) != 0;
}

int winMarkWaiting(kelto_file *pId, int bWaiting) {
    WinFile *pFile = File(pId);
    const bool bOk =
        bWaiting ? LockWaitByte(pFile->h, 0) : UnlockFile(pFile->h, 0, kWaitByteHigh, 1, 0) != 0;
    if (!bOk) {
        pFile->iLastErrno = GetLastError();
        return KELTO_IOERR;
    }
    return KELTO_OK;
}

// Another handle's shared lock on the wait byte keeps this one's exclusive lock from it.
int winOthersWaiting(kelto_file *pId, int *pResOut) {
    WinFile *pFile = File(pId);
    if (LockWaitByte(pFile->h, LOCKFILE_EXCLUSIVE_LOCK)) {
        // The byte was just locked by this file: releasing it does not fail.
        (void)UnlockFile(pFile->h, 0, kWaitByteHigh, 1, 0);
        *pResOut = 0;
    } else {
        *pResOut = 1;
    }
    return KELTO_OK;
}

// A lock of the caller's choosing on nByte bytes from iOfst (the write-ahead log's reader slots
// and users), beside the lock levels: one attempt, LOCKFILE_FAIL_IMMEDIATELY.
int winLockRange(kelto_file *pId, kelto_int64 iOfst, int nByte, int iOp) {
    WinFile *pFile = File(pId);
    if (iOfst < 0 || nByte <= 0 || iOp < KELTO_RANGE_UNLOCK || iOp > KELTO_RANGE_EXCLUSIVE)
        return KELTO_INVALID;
    const DWORD iLow = DWORD(kelto_uint64(iOfst) & 0xFFFFFFFFu);
    const DWORD iHigh = DWORD(kelto_uint64(iOfst) >> 32);
    BOOL bOk;
    if (iOp == KELTO_RANGE_UNLOCK) {
        bOk = UnlockFile(pFile->h, iLow, iHigh, DWORD(nByte), 0);
    } else {
        OVERLAPPED sOverlapped;
        memset(&sOverlapped, 0, sizeof(sOverlapped));
        sOverlapped.Offset = iLow;
        sOverlapped.OffsetHigh = iHigh;
        const DWORD iFlags = LOCKFILE_FAIL_IMMEDIATELY |
                             (iOp == KELTO_RANGE_EXCLUSIVE ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        bOk = LockFileEx(pFile->h, iFlags, 0, DWORD(nByte), 0, &sOverlapped);
    }
    if (bOk)
        return KELTO_OK;
    pFile->iLastErrno = GetLastError();
    return (iOp != KELTO_RANGE_UNLOCK &&
            (pFile->iLastErrno == ERROR_LOCK_VIOLATION || pFile->iLastErrno == ERROR_IO_PENDING))
               ? KELTO_BUSY
               : KELTO_IOERR;
}

int winSectorSize(kelto_file *pId) {
    return int(File(pId)->iSectorSize);
}

// The methods of a file opened by this layer.
const kelto_io_methods winIoMethod = {
    3,
    winClose,
    winRead,
    winWrite,
    winTruncate,
    winSync,
    winFileSize,
    winLock,
    winUnlock,
    winCheckReservedLock,
    winSectorSize,
    winMarkWaiting,
    winOthersWaiting,
    winLockRange,
};

// ------------------------------------------------------------------- vfs methods

int winOpen(kelto_vfs *pVfs, const char *zPath, kelto_file *pId, unsigned int iFlags) {
    WinFile *pFile = File(pId);
    pFile->h = INVALID_HANDLE_VALUE;
    HeapBuffer<WCHAR> zWide = PathToWide(zPath);
    if (!zWide)
        return KELTO_NOMEM;
    DWORD iAccess = GENERIC_READ;
    if (iFlags & KELTO_OPEN_READWRITE)
        iAccess |= GENERIC_WRITE;
    const DWORD iDisposition = (iFlags & KELTO_OPEN_CREATE) ? OPEN_ALWAYS : OPEN_EXISTING;
    const HANDLE h = CreateFileW(zWide.Get(), iAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 iDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        pFile->iLastErrno = GetLastError();
        return KELTO_IOERR;
    }
    memset(pFile, 0, sizeof(*pFile));
    pFile->pMethods = &winIoMethod;
    pFile->pVfs = pVfs;
    pFile->h = h;
    pFile->iLock = KELTO_LOCK_NONE;
    pFile->iLastErrno = NO_ERROR;
    pFile->iSectorSize = VolumeSectorSize(zWide.Get());
    return KELTO_OK;
}

int winDelete(kelto_vfs *, const char *zPath, int) {
    HeapBuffer<WCHAR> zWide = PathToWide(zPath);
    if (!zWide)
        return KELTO_NOMEM;
    DWORD iError = NO_ERROR;
    for (int nAttempt = 1;; nAttempt++) {
        iError = DeleteFileW(zWide.Get()) ? NO_ERROR : GetLastError();
        if (GetFileAttributesW(zWide.Get()) == INVALID_FILE_ATTRIBUTES) {
            iError = GetLastError();
            // Access denied while the name is still there: a delete still pending elsewhere.
            if (iError != ERROR_ACCESS_DENIED)
                break;
        } else if (iError == NO_ERROR) {
            iError = ERROR_ACCESS_DENIED; // deleted, yet still present: try again
        }
        if (nAttempt >= kDeleteAttempts)
            break;
        Sleep(kDeleteRetryMs);
    }
    return IsNotFound(iError) ? KELTO_OK : KELTO_IOERR;
}

int winAccess(kelto_vfs *, const char *zPath, int iTest, int *pResOut) {
    HeapBuffer<WCHAR> zWide = PathToWide(zPath);
    if (!zWide)
        return KELTO_NOMEM;
    WIN32_FILE_ATTRIBUTE_DATA sData;
    memset(&sData, 0, sizeof(sData));
    DWORD iAttr = INVALID_FILE_ATTRIBUTES;
    if (GetFileAttributesExW(zWide.Get(), GetFileExInfoStandard, &sData)) {
        iAttr = sData.dwFileAttributes;
        // An empty file counts as absent: the hot-journal test relies on it.
        if (iTest == 0 && sData.nFileSizeHigh == 0 && sData.nFileSizeLow == 0)
            iAttr = INVALID_FILE_ATTRIBUTES;
    } else if (!IsNotFound(GetLastError())) {
        return KELTO_IOERR;
    }
    if (iTest == 1)
        *pResOut = iAttr != INVALID_FILE_ATTRIBUTES && (iAttr & FILE_ATTRIBUTE_READONLY) == 0;
    else
        *pResOut = iAttr != INVALID_FILE_ATTRIBUTES;
    return KELTO_OK;
}

// The absolute path in UTF-8. A path whose absolute form does not fit the layer's maximum (or
// the caller's buffer) fails rather than coming back cut: a cut path names another file.
int winFullPathname(kelto_vfs *pVfs, const char *zPath, int nOut, char *zOut) {
    int nMax = (pVfs && pVfs->mxPathname > 0) ? pVfs->mxPathname : kWinMaxPathname;
    if (nOut > 0 && nOut < nMax)
        nMax = nOut;
    if (zOut == nullptr || nMax <= 0)
        return KELTO_NOMEM;
    zOut[0] = 0;
    HeapBuffer<WCHAR> zWide = PathToWide(zPath);
    if (!zWide)
        return KELTO_NOMEM;
    HeapBuffer<WCHAR> zFull = WideFullPath(zWide.Get());
    if (!zFull)
        return KELTO_NOMEM;
    HeapBuffer<char> zUtf8 = WideToUtf8(zFull.Get(), WC_ERR_INVALID_CHARS);
    if (!zUtf8)
        return KELTO_NOMEM;
    if (OvStrlen(zUtf8.Get()) >= uint32_t(nMax))
        return KELTO_NOMEM;
    // The length was checked above: the copy is whole.
    (void)Ovstrcpy(zOut, uint32_t(nMax), zUtf8.Get(), 0);
    return KELTO_OK;
}

int winSleep(kelto_vfs *, int nMicro) {
    if (nMicro <= 0)
        return 0;
    const DWORD nMilli = DWORD((kelto_int64(nMicro) + 999) / 1000);
    Sleep(nMilli);
    const kelto_int64 nSlept = kelto_int64(nMilli) * 1000;
    return nSlept > 0x7fffffff ? 0x7fffffff : int(nSlept);
}

int winCurrentTime(kelto_vfs *, OvTime *pOut) {
    SYSTEMTIME sNow;
    GetSystemTime(&sNow);
    pOut->tm_sec = sNow.wSecond;
    pOut->tm_min = sNow.wMinute;
    pOut->tm_hour = sNow.wHour;
    pOut->tm_mday = sNow.wDay;
    pOut->tm_mon = sNow.wMonth - 1;
    pOut->tm_year = sNow.wYear;
    pOut->tm_wday = sNow.wDayOfWeek;
    pOut->tm_yday = 0;
    pOut->tm_isdst = -1;
    pOut->tm_reserved1 = 0;
    pOut->tm_reserved2 = 0;
    return KELTO_OK;
}

int winGetLastError(kelto_vfs *, int nBuf, char *zBuf) {
    const DWORD iError = GetLastError();
    if (nBuf <= 0 || zBuf == nullptr)
        return KELTO_OK;
    WCHAR *zMessage = nullptr;
    const DWORD nMessage = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, iError, 0, reinterpret_cast<LPWSTR>(&zMessage), 0, nullptr);
    bool bDone = false;
    if (nMessage > 0 && zMessage) {
        HeapBuffer<char> zUtf8 = WideToUtf8(zMessage, 0);
        if (zUtf8) {
            // A message longer than the buffer is cut, as the caller allows.
            (void)Ovstrcpy(zBuf, uint32_t(nBuf), zUtf8.Get(), 0);
            bDone = true;
        }
    }
    if (zMessage)
        LocalFree(zMessage);
    if (!bDone)
        // The fallback text is cut to the buffer like any message.
        (void)Ovstrcpy(zBuf, uint32_t(nBuf), "OS Error", 0);
    return KELTO_OK;
}

int winMmap(const char *zPath, void **ppMap, kelto_int64 *pSize) {
    HeapBuffer<WCHAR> zWide = PathToWide(zPath);
    if (!zWide)
        return KELTO_NOMEM;
    const HANDLE h = CreateFileW(zWide.Get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return KELTO_NOMEM;
    DWORD iHigh = 0;
    SetLastError(NO_ERROR);
    const DWORD iLow = GetFileSize(h, &iHigh);
    if (iLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        CloseHandle(h);
        return KELTO_NOMEM;
    }
    const HANDLE hMap = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (hMap == nullptr) {
        CloseHandle(h);
        return KELTO_NOMEM;
    }
    void *pView = MapViewOfFile(hMap, FILE_MAP_READ, 0, 0, 0);
    // The view keeps the mapping alive on its own.
    CloseHandle(hMap);
    CloseHandle(h);
    if (pView == nullptr)
        return KELTO_NOMEM;
    *ppMap = pView;
    *pSize = kelto_int64((kelto_uint64(iHigh) << 32) | iLow);
    return KELTO_OK;
}

void winUnmap(void *pMap, kelto_int64) {
    if (pMap)
        UnmapViewOfFile(pMap);
}

constexpr int kFileObjectSize = sizeof(WinFile) > size_t(kWinFileObjectSize) ? int(sizeof(WinFile))
                                                                             : kWinFileObjectSize;

} // namespace

// The Windows layer, as the library installs it by default on Windows builds.
kelto_vfs sWinvfs = {
    "Windows", 1,         kFileObjectSize, kWinMaxPathname,
    winOpen,   winDelete, winAccess,       winFullPathname,
    nullptr,   winSleep,  winCurrentTime,  winGetLastError,
    winMmap,   winUnmap,
};

kelto_vfs *keltoDefaultVfs() {
    return &sWinvfs;
}

char *kelto_win32_mbcs_to_utf8(const char *zText) {
    const UINT iCodePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    HeapBuffer<WCHAR> zWide = MultiByteToWide(zText, iCodePage, 0);
    if (!zWide)
        return nullptr;
    return WideToUtf8(zWide.Get(), 0).Release();
}

#endif
