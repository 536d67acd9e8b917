// kelto_tool: shows, copies and verifies Kelto database files.
//
//   kelto_tool stat DB             figures of the file: page size, pages, engine, buckets,
//                                  records, overflow and free pages, payload, fill factor, tables
//   kelto_tool dump DB [-o FILE]   every record as text, to FILE or standard output
//   kelto_tool load DB [FILE]      the records of a dump (FILE or standard input) into DB, a new
//                                  or an existing database, in one transaction
//   kelto_tool check DB            walks every structure of the file read-only and reports each
//                                  inconsistency with its page and offset
//
// Every subcommand opens the file as any handle does, so a hot journal left by a crash is
// played back first (check says so when it happens). Exit status: 0 on success, 1 when the
// database, a file or the check fails (check: any inconsistency), 2 for a wrong command line.
//
// Dump format: text lines, each ending in "\n" (load also takes "\r\n").
//   line 1        # kelto dump 1
//   then          "KEY" "DATA"        one line per record, KEY at least one byte
//   last line     # end
// Inside the quotes a byte from 0x20 to 0x7E stands for itself, except '"' and '\', which are
// written \" and \\; every other byte is written \xHH with two hex digits (load takes either
// case). Records come in ascending byte order of their keys, so that two dumps of the same
// records are the same text and differ where the records do. Table records (hashes, sets and
// lists) are records like any other, so tables come back with them. Empty lines are ignored;
// load refuses anything else with the line's number and leaves the database as it was. A
// record whose key is already in the database replaces it; so does a later line of the same
// key.
#include "tools/kelto_tool.h"

#include "core/library.h"
#include "core/handle.h"
#include "pager/pager.h"
#include "pager/pager_inspect.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

struct Command {
    const char *zName;
    const char *zArgs;
    int (*xRun)(int argc, char **argv);
};

constexpr Command kCommands[] = {
    {"stat", "DB", ToolStat},
    {"dump", "DB [-o FILE]", ToolDump},
    {"load", "DB [FILE]", ToolLoad},
    {"check", "DB", ToolCheck},
};

void PrintUsage(FILE *pOut, const char *zCommand) {
    const char *zLead = "usage:";
    for (const Command &c : kCommands) {
        if (zCommand == nullptr || strcmp(zCommand, c.zName) == 0) {
            fprintf(pOut, "%s kelto_tool %s %s\n", zLead, c.zName, c.zArgs);
            zLead = "      ";
        }
    }
}

bool IsInMemoryName(const char *zPath) {
    static const char *const aName[] = {":mem:", ":memory:"};
    if (zPath[0] == 0)
        return true;
    for (const char *z : aName) {
        size_t i = 0;
        while (z[i] && zPath[i] && (zPath[i] | 0x20) == (z[i] | 0x20))
            i++;
        if (z[i] == 0 && zPath[i] == 0)
            return true;
    }
    return false;
}

kelto_vfs *Vfs() {
    return const_cast<kelto_vfs *>(sKeltoMPGlobal.pVfs);
}

// A journal the pager would play back: present and not empty.
bool JournalPresent(const char *zJournal) {
    int bExists = 0;
    kelto_vfs *pVfs = Vfs();
    return pVfs->xAccess && pVfs->xAccess(pVfs, zJournal, 0, &bExists) == KELTO_OK && bExists;
}

} // namespace

int ToolFail(const char *zFormat, ...) {
    fputs("kelto_tool: ", stderr);
    va_list ap;
    va_start(ap, zFormat);
    vfprintf(stderr, zFormat, ap);
    va_end(ap);
    fputc('\n', stderr);
    return kToolFailed;
}

int ToolUsage(const char *zCommand) {
    PrintUsage(stderr, zCommand);
    return kToolUsage;
}

std::string ToolErrorLog(kelto *pDb, size_t nFrom) {
    const char *zLog = nullptr;
    int nLog = 0;
    if (kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, &nLog) != KELTO_OK || zLog == nullptr ||
        size_t(nLog) <= nFrom)
        return "";
    std::string s(zLog + nFrom, size_t(nLog) - nFrom);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

bool ToolFileExists(const char *zPath) {
    if (kelto_lib_init() != KELTO_OK)
        return false;
    kelto_vfs *pVfs = Vfs();
    auto *pFile = static_cast<kelto_file *>(calloc(1, size_t(pVfs->szOsFile) + 4));
    if (pFile == nullptr)
        return false;
    const bool bOpen = pVfs->xOpen(pVfs, zPath, pFile, 0) == KELTO_OK;
    if (bOpen)
        // The open answered the question; closing a file just opened reports nothing of use.
        (void)pFile->pMethods->xClose(pFile);
    free(pFile);
    return bOpen;
}

int ToolDb::Open(const char *zPath, bool bCreate, bool bReadOnly) {
    if (IsInMemoryName(zPath))
        return ToolFail("'%s' names an in-memory database: kelto_tool works on files", zPath);
    if (!bCreate && !ToolFileExists(zPath))
        return ToolFail("%s: no such database file", zPath);
    const int rc = kelto_open(&pDb_, zPath);
    if (rc != KELTO_OK)
        return ToolFail("%s: cannot open the database (result %d)", zPath, rc);
    if (bReadOnly)
        // A handle just opened takes the verb.
        (void)kelto_config(pDb_, KELTO_CFG_ROLLBACK_ON_CLOSE);
    // The first access opens and locks the file, after playing back a hot journal.
    Pager *pPager = pDb_->pPager;
    const char *zJournal = keltoPagerInspect(pPager).zJournal;
    const bool bJournal = JournalPresent(zJournal);
    iLockRc_ = pager_shared_lock(pPager);
    bPlayed_ = bJournal && !JournalPresent(zJournal);
    return kToolOk;
}

int ToolDb::Ready(const char *zPath) const {
    if (iLockRc_ == KELTO_OK)
        return kToolOk;
    return ToolFail("%s: cannot read the database: %s", zPath, ToolErrorLog(pDb_).c_str());
}

bool ToolDb::HeaderRead() const {
    return iLockRc_ == KELTO_OK || keltoPagerInspect(pDb_->pPager).sEngineName.zString != nullptr;
}

int ToolDb::Close() {
    if (pDb_ == nullptr)
        return KELTO_OK;
    const int rc = kelto_close(pDb_);
    pDb_ = nullptr;
    return rc;
}

std::string ToolDb::Engine() const {
    const OvString sName = keltoPagerInspect(pDb_->pPager).sEngineName;
    if (sName.zString != nullptr)
        return std::string(sName.zString, sName.nByte);
    const char *zName = nullptr;
    // A handle that cannot name its engine leaves zName null: the name is empty.
    (void)kelto_config(pDb_, KELTO_CFG_ENGINE_NAME, &zName);
    return zName ? zName : "";
}

uint32_t ToolDb::PageSize() const {
    return uint32_t(keltoPagerInspect(pDb_->pPager).iPageSize);
}

ToolPageFile::~ToolPageFile() {
    if (pFile_ && bOwn_) {
        // Closing the file frees its locks anyway; a destructor has no one to tell of a failure.
        (void)pFile_->pMethods->xUnlock(pFile_, KELTO_LOCK_NONE);
        (void)pFile_->pMethods->xClose(pFile_);
        free(pFile_);
    }
}

int ToolPageFile::Borrow(const ToolDb &db) {
    const KeltoPagerInfo sInfo = keltoPagerInspect(db.Db()->pPager);
    if (sInfo.pFd == nullptr || sInfo.ePhase != KeltoPagerPhase::Reader)
        return KELTO_IOERR;
    pFile_ = sInfo.pFd;
    kelto_int64 nSize = 0;
    const int rc = pFile_->pMethods->xFileSize(pFile_, &nSize);
    nSize_ = nSize > 0 ? uint64_t(nSize) : 0;
    return rc;
}

int ToolPageFile::Open(const char *zPath) {
    kelto_vfs *pVfs = Vfs();
    pFile_ = static_cast<kelto_file *>(calloc(1, size_t(pVfs->szOsFile) + 4));
    if (pFile_ == nullptr)
        return KELTO_NOMEM;
    int rc = pVfs->xOpen(pVfs, zPath, pFile_, 0);
    if (rc != KELTO_OK) {
        free(pFile_);
        pFile_ = nullptr;
        return rc;
    }
    bOwn_ = true;
    rc = pFile_->pMethods->xLock(pFile_, KELTO_LOCK_SHARED);
    kelto_int64 nSize = 0;
    if (rc == KELTO_OK)
        rc = pFile_->pMethods->xFileSize(pFile_, &nSize);
    nSize_ = nSize > 0 ? uint64_t(nSize) : 0;
    return rc;
}

int ToolPageFile::Read(uint64_t iOfst, void *pBuf, uint32_t nByte) const {
    return pFile_->pMethods->xRead(pFile_, pBuf, kelto_int64(nByte), kelto_int64(iOfst));
}

void ToolEscape(const void *pData, size_t nByte, std::string *pOut) {
    static const char kHex[] = "0123456789abcdef";
    const auto *z = static_cast<const unsigned char *>(pData);
    for (size_t i = 0; i < nByte; i++) {
        const unsigned char c = z[i];
        if (c == '"' || c == '\\') {
            pOut->push_back('\\');
            pOut->push_back(char(c));
        } else if (c >= 0x20 && c <= 0x7E) {
            pOut->push_back(char(c));
        } else {
            const char aEsc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            pOut->append(aEsc, 4);
        }
    }
}

int main(int argc, char **argv) {
#ifdef _WIN32
    // Dumps are bytes: no "\r" added or taken away.
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc < 2)
        return ToolUsage(nullptr);
    const char *zCommand = argv[1];
    if (strcmp(zCommand, "help") == 0 || strcmp(zCommand, "-h") == 0 ||
        strcmp(zCommand, "--help") == 0) {
        PrintUsage(stdout, nullptr);
        return kToolOk;
    }
    for (const Command &c : kCommands) {
        if (strcmp(zCommand, c.zName) == 0) {
            const int rc = c.xRun(argc - 2, argv + 2);
            // The command's result is the exit status; the process ends anyway.
            (void)kelto_lib_shutdown();
            return rc;
        }
    }
    fprintf(stderr, "kelto_tool: unknown subcommand '%s'\n", zCommand);
    return ToolUsage(nullptr);
}
