// A scratch directory for the shell tests' database files: made empty below the system's
// temporary directory, removed with everything in it at the end, with the paths of the
// database and of its rollback journal.
#ifndef KELTO_TESTS_SUPPORT_SCRATCH_DIR_H
#define KELTO_TESTS_SUPPORT_SCRATCH_DIR_H

#include "tests/support/shell_runner.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

// The database the sessions of a test open, relative to the scratch directory they run in.
inline constexpr char kScratchDbName[] = "data.db";

class ScratchDir {
  public:
    ScratchDir() : sDir_(MakeScratchDir("kelto_file_")) {}
    ~ScratchDir() {
        std::error_code ec;
        if (!sDir_.empty())
            std::filesystem::remove_all(sDir_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool Ok() const { return !sDir_.empty(); }
    const char *Dir() const { return sDir_.c_str(); }
    std::filesystem::path Db() const { return std::filesystem::path(sDir_) / kScratchDbName; }
    std::filesystem::path Journal() const {
        return std::filesystem::path(sDir_) / (std::string(kScratchDbName) + "_kelto_journal");
    }
    bool JournalLeft() const {
        std::error_code ec;
        return std::filesystem::exists(Journal(), ec);
    }
    // The database file's bytes; empty when there is no file.
    std::string DbBytes() const {
        std::ifstream in(Db(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string sDir_;
};

#endif
