// Temporary directories for tests, removed with their content, and whole files read and written
// as byte strings.
#ifndef KELTO_TESTS_SUPPORT_TEMP_DIR_H
#define KELTO_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <string>

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string Path(const std::string &zName) const { return (sDir / zName).string(); }

  private:
    std::filesystem::path sDir;
};

std::string ReadFileBytes(const std::string &zPath);
void WriteFileBytes(const std::string &zPath, const std::string &zBytes);
inline bool FileExists(const std::string &zPath) {
    return std::filesystem::exists(zPath);
}

#endif
