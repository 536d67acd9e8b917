// What tools and tests may look at in an open pager: a snapshot of its names, its open file,
// the engine its header names, its page size, lock and state. Nothing here changes the pager;
// its fields stay private to pager/.
#ifndef KELTO_PAGER_PAGER_INSPECT_H
#define KELTO_PAGER_PAGER_INSPECT_H

#include "base/blob.h"

struct Pager;

// Where the pager stands: no file open yet, reading, writing (before and after the journal was
// made), or an in-memory database.
enum class KeltoPagerPhase { Open, Reader, WriterLocked, WriterJournal, Memory };

struct KeltoPagerInfo {
    KeltoPagerPhase ePhase;
    int eLock; // KELTO_LOCK_* held on the database file
    bool bMem;
    unsigned int iOpenFlags;
    int iPageSize;          // 0 until a header was read or written
    int nCacheMax;          // the page cache limit set through the handle (-1: none set)
    const char *zFilename;  // the database's absolute name (null in memory)
    const char *zJournal;   // the journal's name (null in memory)
    kelto_file *pFd;        // the database file, null until the first access
    OvString sEngineName;   // the engine the file's header names (zString null before it was read)
    const kelto_kv_io *pIo; // the installed engine instance's page services (null: none)
    int eJournalMode;       // KELTO_JOURNAL_WAL once the file is used in WAL mode, else rollback
};

[[nodiscard]] KeltoPagerInfo keltoPagerInspect(const Pager *pPager);

#endif
