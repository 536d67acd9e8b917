// Test helpers shared by the OS layers' tests: a file object of any kelto_vfs, allocated and
// closed as the pager does, and the check of a layer's table slots.
#ifndef KELTO_TESTS_SUPPORT_VFS_TEST_FILE_H
#define KELTO_TESTS_SUPPORT_VFS_TEST_FILE_H

#include "kelto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A file object of a kelto_vfs, allocated as the pager does (szOsFile plus 4 bytes, zeroed) and
// closed when it goes out of scope.
class VfsTestFile {
  public:
    explicit VfsTestFile(kelto_vfs *pVfs) : pVfs_(pVfs), aMem_(size_t(pVfs->szOsFile) + 4, 0) {}
    ~VfsTestFile() { (void)Close(); }
    VfsTestFile(const VfsTestFile &) = delete;
    VfsTestFile &operator=(const VfsTestFile &) = delete;

    int Open(const std::string &sPath, unsigned int iFlags) {
        const int rc = pVfs_->xOpen(pVfs_, sPath.c_str(), File(), iFlags);
        bOpen_ = rc == KELTO_OK;
        return rc;
    }
    int Close() {
        if (!bOpen_)
            return KELTO_OK;
        bOpen_ = false;
        return M()->xClose(File());
    }

    kelto_file *File() { return reinterpret_cast<kelto_file *>(aMem_.data()); }
    const kelto_io_methods *M() { return File()->pMethods; }

    int Read(void *p, kelto_int64 n, kelto_int64 iOfst) { return M()->xRead(File(), p, n, iOfst); }
    int Write(const void *p, kelto_int64 n, kelto_int64 iOfst) {
        return M()->xWrite(File(), p, n, iOfst);
    }
    int Write(const std::string &s, kelto_int64 iOfst) {
        return Write(s.data(), kelto_int64(s.size()), iOfst);
    }
    // The file size, or -1 when xFileSize fails.
    kelto_int64 Size() {
        kelto_int64 n = -1;
        return M()->xFileSize(File(), &n) == KELTO_OK ? n : -1;
    }
    int Lock(int iLevel) { return M()->xLock(File(), iLevel); }
    int Unlock(int iLevel) { return M()->xUnlock(File(), iLevel); }
    // The answer of xCheckReservedLock (0 or 1), or its result code when that is not KELTO_OK.
    int CheckReserved() {
        int iOut = -1;
        const int rc = M()->xCheckReservedLock(File(), &iOut);
        return rc == KELTO_OK ? iOut : rc;
    }

  private:
    kelto_vfs *pVfs_;
    std::vector<unsigned char> aMem_;
    bool bOpen_ = false;
};

// What every OS layer's table holds: version 1, the reserved slot empty, every service set.
inline void ExpectVfsSlots(const kelto_vfs &v) {
    EXPECT_EQ(v.iVersion, 1);
    EXPECT_EQ(v.xReserved, nullptr);
    const struct {
        const char *zSlot;
        bool bSet;
    } aSlot[] = {
        {"xOpen", v.xOpen != nullptr},
        {"xDelete", v.xDelete != nullptr},
        {"xAccess", v.xAccess != nullptr},
        {"xFullPathname", v.xFullPathname != nullptr},
        {"xSleep", v.xSleep != nullptr},
        {"xCurrentTime", v.xCurrentTime != nullptr},
        {"xGetLastError", v.xGetLastError != nullptr},
        {"xMmap", v.xMmap != nullptr},
        {"xUnmap", v.xUnmap != nullptr},
    };
    for (const auto &s : aSlot)
        EXPECT_TRUE(s.bSet) << s.zSlot;
}

#endif
