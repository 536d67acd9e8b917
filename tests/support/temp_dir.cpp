// Temporary directories and whole-file reads and writes, declared in temp_dir.h.
#include "tests/support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>

// create_directory returns false when the name already exists, so the loop draws another random
// name until this object has made the directory itself; other failures are thrown.
TempDir::TempDir() {
    std::random_device sSeed;
    std::mt19937_64 sGen(sSeed());
    const auto sBase = std::filesystem::temp_directory_path();
    for (;;) {
        std::ostringstream zName;
        zName << "kelto-pager-" << std::hex << sGen();
        sDir = sBase / zName.str();
        if (std::filesystem::create_directory(sDir))
            return;
    }
}

TempDir::~TempDir() {
    // With an error code passed in, a failed removal is ignored instead of thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(sDir, ec);
}

std::string ReadFileBytes(const std::string &zPath) {
    std::ifstream f(zPath, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::string &zPath, const std::string &zBytes) {
    std::ofstream f(zPath, std::ios::binary | std::ios::trunc);
    f.write(zBytes.data(), std::streamsize(zBytes.size()));
}
