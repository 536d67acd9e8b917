// The Windows OS layer's file object and lock ranges, shared by the layer and its tests.
#ifndef KELTO_OS_WIN_VFS_H
#define KELTO_OS_WIN_VFS_H

#ifdef _WIN32

#include "os/vfs.h"

#include <stdint.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The lock bytes, at 1 GiB: the pending byte, the reserved byte and the 510-byte shared range.
inline constexpr DWORD kWinPendingByte = 0x40000000;
inline constexpr DWORD kWinReservedByte = kWinPendingByte + 1;
inline constexpr DWORD kWinSharedFirst = kWinPendingByte + 2;
inline constexpr DWORD kWinSharedSize = 510;

// Bytes the pager allocates for one file object of the layer (at least the structure below).
inline constexpr int kWinFileObjectSize = 28;
// Longest path name in bytes, its NUL included.
inline constexpr int kWinMaxPathname = 260;

// A file object of the "Windows" layer.
// Invariants: h is the file's Win32 handle from a successful winOpen until winClose,
// INVALID_HANDLE_VALUE otherwise. iLock names exactly the byte-range locks the handle holds:
//   KELTO_LOCK_NONE       none
//   KELTO_LOCK_SHARED     a shared lock on the shared range
//   KELTO_LOCK_RESERVED   as shared, plus the reserved byte
//   KELTO_LOCK_PENDING    as reserved, plus the pending byte
//   KELTO_LOCK_EXCLUSIVE  reserved and pending bytes, with the shared range locked exclusively
// iLastErrno is the Win32 error of the last failing operation on this file (0 after open).
// iSectorSize is fixed at open (512 unless the volume says otherwise).
struct WinFile {
    const kelto_io_methods *pMethods;
    kelto_vfs *pVfs;
    HANDLE h;
    uint8_t iLock;
    DWORD iLastErrno;
    DWORD iSectorSize;
};

static_assert(sizeof(void *) != 4 || sizeof(WinFile) <= size_t(kWinFileObjectSize),
              "the file object fits the size the 32-bit layer declares");

#endif

#endif
