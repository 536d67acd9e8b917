// The pager: chooses and installs the storage engine of a handle, owns the database file, its
// locks and header, the page cache and the write transaction.
#ifndef KELTO_PAGER_PAGER_H
#define KELTO_PAGER_PAGER_H

#include "commands/random.h"
#include "core/handle.h"
#include "pager/bitvec.h"
#include "pager/page_cache.h"

// Pager states.
inline constexpr int PAGER_OPEN = 0;
inline constexpr int PAGER_READER = 1;
inline constexpr int PAGER_WRITER_LOCKED = 2;
inline constexpr int PAGER_WRITER_JOURNAL = 3;
inline constexpr int PAGER_MEMORY = 5;

// Transaction flags.
inline constexpr int PAGER_TXN_WRITE_ERROR = 0x01;
inline constexpr int PAGER_TXN_DB_WRITTEN = 0x02;

inline constexpr char KELTO_PAGER_NOMEM_MESSAGE[] = "Kelto is running out of memory";

// Page sizes a database may have: any value from 512 to 65536, not only powers of two.
[[nodiscard]] constexpr bool keltoPagerPageSizeOk(uint32_t n) {
    return n >= 512 && n <= 65536;
}
// Sector sizes, the size of the journal header: powers of two from 32 to 65536.
[[nodiscard]] constexpr bool keltoPagerSectorSizeOk(uint32_t n) {
    return n >= 32 && n <= 65536 && (n & (n - 1)) == 0;
}

// The byte-range locks of the database file live at 1 GiB (pending byte, reserved byte, shared
// range: 512 bytes in all). The page or pages holding them never carry data.
inline constexpr kelto_int64 KELTO_LOCK_BYTES_OFFSET = 0x40000000;
inline constexpr kelto_int64 KELTO_LOCK_BYTES_SIZE = 512;

// Journal file: a header filling the first sector (big-endian integers at these offsets), then
// records of page number (8 bytes), page content and checksum (4 bytes) from the sector size on.
inline constexpr unsigned char KELTO_JOURNAL_MAGIC[8] = {0xC1, 0xD2, 0xFA, 0x77,
                                                         0x2B, 0x18, 0x27, 0x2A};
inline constexpr int KELTO_JOURNAL_OFS_COUNT = 8;
inline constexpr int KELTO_JOURNAL_OFS_NONCE = 12;
inline constexpr int KELTO_JOURNAL_OFS_START = 16;
inline constexpr int KELTO_JOURNAL_OFS_SECTOR = 24;
inline constexpr int KELTO_JOURNAL_OFS_PAGE_SIZE = 28;
inline constexpr int KELTO_JOURNAL_RECORD_EXTRA = 12;

// Invariants: an in-memory pager (is_mem) stays in PAGER_MEMORY with the lock level recorded as
// exclusive and never touches a file; a file pager has no file open in PAGER_OPEN, holds the
// shared lock from PAGER_READER on, the reserved lock in both writer states, and an open
// journal file (pJfd) in PAGER_WRITER_JOURNAL unless a failed commit closed it (the
// transaction can then only be rolled back). pVec exists exactly in the writer states. pEngine
// and pIo are allocated together at engine installation and freed together at tear-down.
// Pages at or beyond dbSize are never read from the file, nor is any byte at or past iFileEnd.
// Everything is allocated from pAllocator (the handle's backend).
struct Pager {
    OvMemBackend *pAllocator;
    kelto *pDb;
    kelto_kv_engine *pEngine;
    kelto_kv_io *pIo;
    char *zFilename;
    char *zJournal;
    const kelto_vfs *pVfs;
    kelto_file *pFd;
    kelto_file *pJfd;
    kelto_uint64 dbSize;     // pages in the database
    kelto_uint64 dbOrigSize; // pages when the write transaction began
    kelto_int64 dbByteSize;  // file size in bytes when the header was read
    uint32_t nRec;           // journal records of this transaction
    // Records of the open journal known to be on disk with its count (-1: not even the header):
    // an early write-out that adds nothing to undo needs no sync of the journal, and a
    // finalisation syncs the records ahead of the count only when some were added.
    int64_t nRecSynced;
    OvRandomState sPrng;
    uint32_t cksumInit; // checksum nonce of the journal
    unsigned int iOpenFlags;
    kelto_int64 iJournalOfft; // where the next journal record goes
    void (*xPageUnpin)(void *);
    void (*xPageReload)(void *);
    int (*xCommit)(void *);
    void *pCommitData;
    void (*xRollback)(void *); // called after a rollback restored the store of a file database
    void *pRollbackData;
    keltoBitvec *pVec;      // pages journaled (or needing no journal) in this transaction
    KeltoPage *pHeaderPage; // page 0 when this pager created the database
    OvTime tmCreate;
    OvString sKv; // engine name of the header (or of the installed engine for a new database)
    int iState;
    int iLock;
    int iFlags; // transaction flags
    int is_mem;
    int iPageSize;
    int iSectorSize;
    unsigned char *zTmpPage;
    int nCacheMax;
    KeltoPageCache sCache;
    kelto_int64 iFileEnd; // bytes of the database file known to exist (header read, then writes)
    char *zKvName;        // allocated copy behind sKv when it came from a header
    // Engine settings made through the handle, applied again whenever the engine instance is
    // set up afresh (rollback resets it in place).
    uint32_t (*xKvHash)(const void *, uint32_t);
    int (*xKvCmp)(const void *, const void *, uint32_t);
};

// Open the pager of pStore for zPath (null, "", ":mem:" or ":memory:" in any case: in memory).
[[nodiscard]] int keltoPagerOpen(const kelto_vfs *pVfs, kelto *pStore, const char *zPath,
                                 unsigned int iFlags);
// Install an engine and create the handle's cursor; nothing when already installed.
[[nodiscard]] int keltoPagerRegisterKvEngine(Pager *pPager, const kelto_kv_methods *pMethods);
int keltoPagerBegin(Pager *pPager);
int keltoPagerCommit(Pager *pPager);
int keltoPagerRollback(Pager *pPager, int bResetKvEngine);
int keltoPagerClose(Pager *pPager);
// Returns the engine instance to its freshly opened state in place (xRelease, zero-fill, xInit
// with the pager's page size, the handle's cursor set up again, xOpen); the engine's result.
int keltoPagerResetKvEngine(Pager *pPager);
// Records an engine setting made through the handle (hash or comparison function) so that it
// survives a reset of the engine instance.
void keltoPagerRecordKvConfig(Pager *pPager, int iVerb, void *pFunc);
// Hands the handle's page cache limit to the engine (engines without such a setting ignore it).
void keltoPagerConfigureKvCache(Pager *pPager);
// Ends a transaction that wrote no page (PAGER_WRITER_LOCKED): a header page it created for an
// empty database goes away again, so that the database size keeps matching the file.
void keltoPagerDropUnwrittenHeader(Pager *pPager);
// Install the commit hook called before every commit (the table store's).
void keltoPagerSetCommitHook(Pager *pPager, int (*xCommit)(void *), void *pUserData);
// Install the hook called after every rollback that restored a file database's store (the table
// store drops its in-memory tables there, so that they are loaded again from the store).
void keltoPagerSetRollbackHook(Pager *pPager, void (*xRollback)(void *), void *pUserData);
// The installed engine instance (null when none).
inline kelto_kv_engine *keltoPagerGetKvEngine(const kelto *pStore) {
    return pStore->pPager ? pStore->pPager->pEngine : nullptr;
}
inline const kelto_kv_methods *keltoPagerGetKvMethods(const kelto *pStore) {
    kelto_kv_engine *pEngine = keltoPagerGetKvEngine(pStore);
    return pEngine ? pEngine->pIo->pMethods : nullptr;
}
inline OvRandomState *keltoPagerRandomState(Pager *pPager) {
    return &pPager->sPrng;
}

// Engine error service: append a message and "\n" to the handle's error log.
int keltoKvIoErr(void *pPager, const char *zMsg);

// Fill the page-service table handed to an engine instance of pPager.
void keltoKvIoInit(kelto_kv_io *pIo, Pager *pPager, const kelto_kv_methods *pMethods);

// ---- page services (kelto_kv_io slots; pHandle is the pager)
int keltoKvIoPageGet(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
int keltoKvIoPageLookup(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
int keltoKvIoNewPage(void *pHandle, kelto_page **ppPage);
int keltoKvIopageWrite(kelto_page *pPage);
int keltoKvIoPageDontWrite(kelto_page *pPage);
int keltoKvIoPageDontJournal(kelto_page *pPage);
int keltoKvIoPageDontMakeHot(kelto_page *pPage);
int keltoKvIopage_ref(kelto_page *pPage);
int keltoKvIoPageUnRef(kelto_page *pPage);

// ---- the database file: open, locks, header (pager.cpp)
// Brings a file pager from PAGER_OPEN to PAGER_READER; nothing in any other state.
[[nodiscard]] int pager_shared_lock(Pager *pPager);
[[nodiscard]] int pager_read_db_header(Pager *pPager);
// Raises the database file's lock to iLevel; a failure logs "Another process or thread hold the
// requested lock" (busy) or "Error while requesting database lock" and is returned.
[[nodiscard]] int keltoPagerLock(Pager *pPager, int iLevel);
// Lowers the database file's lock to iLevel (shared or none).
void keltoPagerUnlock(Pager *pPager, int iLevel);
// A zeroed file object for the vfs (its size plus 4 bytes), or null.
[[nodiscard]] kelto_file *keltoPagerNewFile(Pager *pPager);
// Closes and frees *ppFile when it is set; the pointer becomes null. The close's result.
int keltoPagerCloseFile(Pager *pPager, kelto_file **ppFile);
// Writes a cached page at its place in the database file.
[[nodiscard]] int keltoPagerWritePage(Pager *pPager, KeltoPage *pPage);
// The page size of the database file's header when the file (of iFileSize bytes) has a valid
// one, else 0.
[[nodiscard]] int keltoPagerPeekPageSize(Pager *pPager, kelto_int64 iFileSize);
// Whether the page holds any of the lock bytes: such a page is never handed out, read or
// written (it stays a hole in the file).
[[nodiscard]] bool keltoPagerIsLockPage(const Pager *pPager, kelto_uint64 iPage);
// Whether the page lies within a 64-bit file offset: (iPage + 1) * page size fits.
[[nodiscard]] bool keltoPagerPageAddressable(const Pager *pPager, kelto_uint64 iPage);

// ---- journal and commit (journal.cpp, commit.cpp)
// Writes the record count, syncs the journal and, with bClose, closes it; sets *pRetry when the
// exclusive lock could not be had.
int keltoFinalizeJournal(Pager *pPager, int *pRetry, int bClose);
// The checksum of a journal record's page content.
[[nodiscard]] uint32_t keltoJournalChecksum(uint32_t iNonce, const unsigned char *zPage,
                                            int iPageSize);

// ---- rollback and playback (rollback.cpp)
// Plays the journal back; with bHotCheck first decides whether a hot journal exists.
int pager_journal_rollback(Pager *pPager, int bHotCheck);
// Reads 4 bytes at iOfst and decodes them big-endian.
int ReadInt32(kelto_file *pFile, uint32_t *pValue, kelto_int64 iOfst);

#endif
