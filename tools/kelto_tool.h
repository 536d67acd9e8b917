// What kelto_tool's subcommands share: messages and exit codes, opening a database file, its
// pages read straight from the file, and the escaping of bytes as dump text.
#ifndef KELTO_TOOLS_KELTO_TOOL_H
#define KELTO_TOOLS_KELTO_TOOL_H

#include "kelto.h"

#include <stdint.h>
#include <stdio.h>

#include <string>

// Exit statuses: success, a failure (of the database, the file, the check), a wrong command line.
inline constexpr int kToolOk = 0;
inline constexpr int kToolFailed = 1;
inline constexpr int kToolUsage = 2;

// "kelto_tool: <text>" and a newline on standard error; returns kToolFailed.
int ToolFail(const char *zFormat, ...);
// Prints the usage line of one subcommand (null: all of them) on standard error; returns
// kToolUsage.
int ToolUsage(const char *zCommand);

// The handle's error log from byte nFrom on, without its last newline.
std::string ToolErrorLog(kelto *pDb, size_t nFrom = 0);
// Whether the file exists (an empty file counts).
bool ToolFileExists(const char *zPath);

// An open database file with its file opened and locked (shared), any hot journal played back.
// The handle is closed when the object goes.
class ToolDb {
  public:
    ToolDb() = default;
    ~ToolDb() { Close(); }
    ToolDb(const ToolDb &) = delete;
    ToolDb &operator=(const ToolDb &) = delete;

    // Opens zPath (which must exist unless bCreate) and then the file: kToolOk once the handle
    // is open, even when the file could not be read (see Ready); else kToolFailed, said why.
    // With bReadOnly nothing of the database is written back (closing rolls back).
    int Open(const char *zPath, bool bCreate, bool bReadOnly);
    // kToolOk when the file was opened and read; else says why not and returns kToolFailed.
    int Ready(const char *zPath) const;
    // The result of opening the file (KELTO_OK, or why the pager or the engine refused it).
    int OpenResult() const { return iLockRc_; }
    // Whether the database header was read (the page size and the engine name are known), even
    // if the engine then refused the file.
    bool HeaderRead() const;
    // Closes the handle now: the commit's result.
    int Close();
    kelto *Db() const { return pDb_; }
    // Whether opening found a hot journal beside the file and played it back.
    bool PlayedJournal() const { return bPlayed_; }
    // Name of the storage engine of the file's header ("hash" for the built-in file engine).
    std::string Engine() const;
    // Page size of the file's header.
    uint32_t PageSize() const;

  private:
    kelto *pDb_ = nullptr;
    int iLockRc_ = KELTO_OK;
    bool bPlayed_ = false;
};

// The pages of a database file, read from the file itself: through an open ToolDb's file (under
// its lock), or through a file of its own opened read-only with a shared lock.
class ToolPageFile {
  public:
    ToolPageFile() = default;
    ~ToolPageFile();
    ToolPageFile(const ToolPageFile &) = delete;
    ToolPageFile &operator=(const ToolPageFile &) = delete;

    // The file of an open handle (which must stay open while pages are read).
    int Borrow(const ToolDb &db);
    // The file zPath, opened for reading.
    int Open(const char *zPath);
    uint64_t Size() const { return nSize_; }
    int Read(uint64_t iOfst, void *pBuf, uint32_t nByte) const;

  private:
    kelto_file *pFile_ = nullptr;
    bool bOwn_ = false;
    uint64_t nSize_ = 0;
};

// Dump text of bytes: printable ASCII as itself except '"' and '\', written \" and \\; every
// other byte as \xHH (lower-case hex).
void ToolEscape(const void *pData, size_t nByte, std::string *pOut);

// The subcommands: argc and argv after the subcommand's name.
int ToolStat(int argc, char **argv);
int ToolDump(int argc, char **argv);
int ToolLoad(int argc, char **argv);
int ToolCheck(int argc, char **argv);

#endif
