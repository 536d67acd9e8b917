// Test helpers for the Unix OS layer: a scratch directory, a file object of the layer, and a
// look at the lock bytes from a descriptor of the test's own.
#ifndef KELTO_TESTS_SUPPORT_UNIX_TEST_FILES_H
#define KELTO_TESTS_SUPPORT_UNIX_TEST_FILES_H

#ifndef _WIN32

#include "kelto.h"
#include "os/vfs.h"
#include "tests/support/vfs_test_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace unix_test {

// The lock bytes as the layer must place them.
inline constexpr off_t kPendingByte = 0x40000000;
inline constexpr off_t kReservedByte = 0x40000001;
inline constexpr off_t kSharedFirst = 0x40000002;
inline constexpr off_t kSharedSize = 510;

// A fresh directory below the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string sTemplate =
            (std::filesystem::temp_directory_path() / "kelto-unix-XXXXXX").string();
        std::vector<char> z(sTemplate.begin(), sTemplate.end());
        z.push_back(0);
        if (mkdtemp(z.data()) != nullptr)
            sPath_ = z.data();
    }
    ~TempDir() {
        if (sPath_.empty())
            return;
        std::error_code ec;
        std::filesystem::permissions(sPath_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(sPath_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool Ok() const { return !sPath_.empty(); }
    const std::string &Path() const { return sPath_; }
    std::string Path(const std::string &sName) const { return sPath_ + "/" + sName; }

  private:
    std::string sPath_;
};

// A file object of the Unix layer (or of another kelto_vfs).
class VfsFile : public VfsTestFile {
  public:
    explicit VfsFile(kelto_vfs *pVfs = &sUnixvfs) : VfsTestFile(pVfs) {}
};

// What other open file descriptions hold on a byte range of sPath, seen from a descriptor of
// our own: F_WRLCK (a write lock), F_RDLCK (read locks only), F_UNLCK (nothing), or -1 when the
// file cannot be asked.
inline int HeldOn(const std::string &sPath, off_t iStart, off_t nLen) {
    const int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    auto Conflicts = [&](short iType) {
        struct flock s;
        memset(&s, 0, sizeof(s));
        s.l_type = iType;
        s.l_whence = SEEK_SET;
        s.l_start = iStart;
        s.l_len = nLen;
        if (fcntl(fd, F_OFD_GETLK, &s) != 0)
            return -1;
        return s.l_type == F_UNLCK ? 0 : 1;
    };
    int iHeld = -1;
    const int bWriter = Conflicts(F_RDLCK);
    const int bAny = Conflicts(F_WRLCK);
    if (bWriter == 1)
        iHeld = F_WRLCK;
    else if (bWriter == 0 && bAny >= 0)
        iHeld = bAny ? F_RDLCK : F_UNLCK;
    close(fd);
    return iHeld;
}

} // namespace unix_test

#endif
#endif
