// The pager's internals, shared by the files of pager/ only: the pager record with its states and
// lock levels, the journal layout, and the file, lock, message and transaction helpers.
#ifndef KELTO_PAGER_PAGER_INTERNAL_H
#define KELTO_PAGER_PAGER_INTERNAL_H

#include "pager/bitvec.h"
#include "pager/page_cache.h"
#include "pager/engine_host.h"
#include "pager/pager.h"
#include "pager/wal.h"

// What an operation that read the file before waiting for a lock is told when another handle
// committed meanwhile (KELTO_BUSY): what it read is out of date.
inline constexpr char KELTO_PAGER_VIEW_CHANGED_MESSAGE[] =
    "The database was changed by another process or thread: retry the operation";

// Pager states.
enum PagerState : int {
    PAGER_OPEN = 0,
    PAGER_READER = 1,
    PAGER_WRITER_LOCKED = 2,
    PAGER_WRITER_JOURNAL = 3,
    PAGER_MEMORY = 5,
};

// Lock levels of the database file, as the OS layer counts them.
enum PagerLock : int {
    PAGER_LOCK_NONE = KELTO_LOCK_NONE,
    PAGER_LOCK_SHARED = KELTO_LOCK_SHARED,
    PAGER_LOCK_RESERVED = KELTO_LOCK_RESERVED,
    PAGER_LOCK_PENDING = KELTO_LOCK_PENDING,
    PAGER_LOCK_EXCLUSIVE = KELTO_LOCK_EXCLUSIVE,
};

// Transaction flags.
inline constexpr int PAGER_TXN_WRITE_ERROR = 0x01;
inline constexpr int PAGER_TXN_DB_WRITTEN = 0x02;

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
// The header's fields end here. The journal file is kept between transactions: the transaction
// that ends writes zeros over these bytes (an invalidated header, magic zero), and the next
// writes its own header over them. A zero magic is not a journal to every reader of the format.
inline constexpr int KELTO_JOURNAL_HEADER_BYTES = 32;

// Invariants (checked by keltoPagerCheckState at every change of eState): an in-memory pager
// (bMem) stays in PAGER_MEMORY with the lock level recorded as exclusive and never touches a
// file; a file pager has no file open and no lock in PAGER_OPEN; in PAGER_READER it keeps the
// file open and holds the shared lock while a call (or a read transaction, or a record walk)
// uses the view, and no lock between calls (nor after a failed unlock): its next access takes
// the shared lock again and compares the header's change counter; it holds the reserved lock in
// both writer states, no journal in PAGER_WRITER_LOCKED and an open journal file (pJfd) in
// PAGER_WRITER_JOURNAL unless a failed commit closed it (the transaction can then only be rolled
// back). In WAL mode (pWal set, the file open) no journal is ever open: the writer holds only the
// reserved lock and enters PAGER_WRITER_JOURNAL with its first changed page, which stays in the
// cache until the commit appends it to the log; the view is the log's frames up to the snapshot's
// commit, and a reader slot holds that snapshot whenever the shared lock is held after a
// re-lock; pages the log holds are read from it, the others from the database file, which only
// checkpoints write. pVec exists exactly in the writer states. pEngine, pIo and pCursor are
// allocated together at engine installation and freed together at tear-down. Pages at or beyond
// nDbSize are never read from the file, nor is any byte at or past iFileEnd. Everything is
// allocated from pAllocator (the owner's backend).
struct Pager {
    OvMemBackend *pAllocator;
    OvMemBackend *pEngineParent; // handed to engine instances through kelto_kv_io
    OvBlob *pLog;                // the owner's message log
    const kelto_kv_methods *(*xFindEngine)(const void *, const char *, uint32_t);
    const void *pEngineTable;
    int iNewPageSize; // page size of a new database
    kelto_kv_engine *pEngine;
    kelto_kv_io *pIo;
    kelto_kv_cursor *pCursor; // the owner's single cursor over the engine instance
    char *zFilename;
    char *zJournal;
    const kelto_vfs *pVfs;
    kelto_file *pFd;
    kelto_file *pJfd;
    kelto_uint64 nDbSize;     // pages in the database
    kelto_uint64 nDbOrigSize; // pages when the write transaction began
    kelto_int64 nDbByteSize;  // file size in bytes when the header was read
    uint32_t nRec;            // journal records of this transaction
    // Records of the open journal known to be on disk with its count (-1: not even the header):
    // an early write-out that adds nothing to undo needs no sync of the journal, and a
    // finalisation syncs the records ahead of the count only when some were added.
    int64_t nRecSynced;
    uint32_t iCksumInit; // checksum nonce of the journal, a new one for each journal header
    // This pager has opened the journal file since it opened the database: at close it removes
    // the file when no writer holds the reserved lock and the header is invalidated.
    bool bJournalKept;
    unsigned int iOpenFlags;
    kelto_int64 iJournalOfst; // where the next journal record goes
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
    PagerState eState;
    PagerLock eLock;
    int iFlags; // transaction flags
    int bMem;
    int iPageSize;
    int iSectorSize;
    unsigned char *zTmpPage;
    unsigned char *zJournalRecord; // one journal record is composed here: nJournalRecord bytes
    uint32_t nJournalRecord;
    unsigned char *zWriteRun; // adjacent pages are copied here to reach the file in one write:
    uint32_t nWriteRun;       // nWriteRun bytes, a multiple of the page size (0: none yet)
    int nCacheMax;
    KeltoPageCache sCache;
    kelto_int64 iFileEnd; // bytes of the database file known to exist (header read, then writes)
    char *zKvName;        // allocated copy behind sKv when it came from a header
    // Engine settings made through the handle, applied again whenever the engine instance is
    // set up afresh (rollback resets it in place).
    uint32_t (*xKvHash)(const void *, uint32_t);
    int (*xKvCmp)(const void *, const void *, uint32_t);
    // Waiting for other handles' locks: xBusy (called with the attempts so far, 0 gives up), or
    // without it nBusyTimeoutMs of growing sleeps (0: no wait).
    int (*xBusy)(void *, int);
    void *pBusyArg;
    int nBusyTimeoutMs;
    // The owner's hook, called when the view changed, before the engine is set up afresh.
    void (*xViewChanged)(void *);
    void *pViewData;
    // The view: the change counter of the header as last read under a lock (bCounterKnown: the
    // header has one), bViewStale once a re-lock found another handle's commit that the engine
    // and the owner have not yet let go of, bReadTxn while a read transaction keeps the lock
    // between calls, bCounterBumped once this transaction's commit counted itself.
    kelto_uint64 iChangeCounter;
    kelto_uint64 iCounterAtBegin; // iChangeCounter when the write transaction began
    bool bCounterKnown;
    bool bCounterKnownAtBegin;
    bool bViewStale;
    bool bReadTxn;
    bool bCounterBumped;
    // Taking turns: bWaitMarked while this handle's file is marked as waiting for the shared or
    // the reserved lock (it then looks again every millisecond); bStepAsideDue from a commit to
    // the end of its call, where the handle pauses a moment if others are marked waiting.
    bool bWaitMarked;
    bool bStepAsideDue;
    // The journal mode: iWantMode, what the owner asked for before the first access (-1: the
    // file's); bWalFile, the mode the header read or written says; pWal, the log's state while
    // the pager uses the file in WAL mode; bWalChanged, set by a re-lock that found another
    // handle's commit in the log; nWalCheckpointBytes, the log size that makes a commit
    // checkpoint (0: never).
    int iWantMode;
    bool bWalFile;
    bool bWalChanged;
    KeltoWal *pWal;
    kelto_int64 nWalCheckpointBytes;
};

// Stops the process when the pager breaks the invariants above (in builds with assertions; a
// no-op when NDEBUG is defined).
void keltoPagerCheckState(const Pager *pPager);
// Moves the pager to eState and checks the invariants there.
inline void keltoPagerSetState(Pager *pPager, PagerState eState) {
    pPager->eState = eState;
    keltoPagerCheckState(pPager);
}

// ---- waiting for other handles (busy_wait.cpp)
// After nAttempt refused attempts: sleeps and answers true when the busy settings allow another
// attempt, else false (no sleep).
[[nodiscard]] bool keltoPagerBusyWait(Pager *pPager, int nAttempt);
// As keltoPagerBusyWait, for the shared or the reserved lock: the file is marked as waiting
// first (where the OS layer can), so that a handle that has just committed lets this one in.
// The mark stays until keltoPagerEndWait.
[[nodiscard]] bool keltoPagerWaitTurn(Pager *pPager, int nAttempt);
// Clears the mark keltoPagerWaitTurn set, if any.
void keltoPagerEndWait(Pager *pPager);
// At the end of a call that committed: a moment's pause, holding no lock, when other handles
// are marked waiting, so that a writer committing again and again cannot keep them out.
void keltoPagerStepAside(Pager *pPager);

// Clears the waiting mark when the wait it belongs to ends, however it ends.
class KeltoWaitMarkGuard {
  public:
    explicit KeltoWaitMarkGuard(Pager *pPager) : pPager_(pPager) {}
    ~KeltoWaitMarkGuard() { keltoPagerEndWait(pPager_); }
    KeltoWaitMarkGuard(const KeltoWaitMarkGuard &) = delete;
    KeltoWaitMarkGuard &operator=(const KeltoWaitMarkGuard &) = delete;

  private:
    Pager *pPager_;
};
// Raises the lock to eLevel, retrying while other handles' locks conflict and the busy settings
// allow; the lock must not be one another handle waits on (a commit's exclusive lock only
// waits for readers, which leave at the end of their calls). With bLog a failure is logged.
[[nodiscard]] int keltoPagerLockWait(Pager *pPager, PagerLock eLevel, bool bLog);

// ---- the view (shared_view.cpp, open_lock.cpp)
// The shared lock (waiting as the busy settings allow, holding nothing while asleep), a hot
// journal played back (*pbPlayed) and the header read; with bTrustCounter, a change counter
// found unchanged spares both (see keltoPagerCounterUnchanged). On failure the pager may still
// hold the shared lock.
[[nodiscard]] int keltoPagerLockAndValidate(Pager *pPager, bool bTrustCounter, bool *pbPlayed);
// A reader that holds no lock takes the shared lock again (waiting as the busy settings allow),
// with the checks of a first access, and sets bViewStale when the file changed since its last
// look (another commit, a played-back journal, a header without a counter).
[[nodiscard]] int keltoPagerRelockReader(Pager *pPager);
// Lets go of everything read under an older view: the owner's state (view hook), the page
// cache and the engine's state, set up afresh; clears bViewStale.
[[nodiscard]] int keltoPagerResetView(Pager *pPager);

// ---- messages (pager_log.cpp): a line (the message and "\n") in the owner's log
void keltoPagerLogLine(OvBlob *pLog, const char *zMsg);
void keltoPagerError(const Pager *pPager, const char *zMsg);
void keltoPagerErrorFormat(const Pager *pPager, const char *zFormat, ...);

// ---- engine installation (engine_install.cpp)
// Returns the engine instance to its freshly opened state in place (xRelease, zero-fill, xInit
// with the pager's page size, the cursor set up again, xOpen); the engine's result.
[[nodiscard]] int keltoPagerResetKvEngine(Pager *pPager);
// Hands the page cache limit to the engine (engines without such a setting ignore it).
void keltoPagerConfigureKvCache(Pager *pPager);
// Releases the cursor and the engine instance; the pager has no engine afterwards.
void keltoPagerTearDownEngine(Pager *pPager);
// The engine's name for messages: the one recorded by the pager, else the method table's.
[[nodiscard]] OvString keltoPagerEngineName(const Pager *pPager, const kelto_kv_methods *pMethods);
// Fill the page-service table handed to an engine instance of pPager (kv_io.cpp).
void keltoKvIoInit(kelto_kv_io *pIo, Pager *pPager, const kelto_kv_methods *pMethods);

// ---- the database header (db_header.cpp)
// Whether a page-0 image (of the pager's page size) is a header this pager accepts with that
// page size: what a journal record for page 0 must hold to be played back.
[[nodiscard]] bool keltoPagerHeaderImageOk(const unsigned char *zPage, int iPageSize);
// Whether the header image has room for the change counter (its engine name ends before it).
[[nodiscard]] bool keltoPagerHeaderHasCounter(const unsigned char *zPage);
// The change counter of a header image with room for it (0 when it holds none yet).
[[nodiscard]] kelto_uint64 keltoPagerHeaderCounter(const unsigned char *zPage);
// Writes the change counter into a header image with room for it.
void keltoPagerHeaderSetCounter(unsigned char *zPage, kelto_uint64 iCounter);
// Under a shared lock: whether the file's header holds the change counter this pager last read
// or wrote (false when it was never known or cannot be read). A writer puts the header page
// with its new counter into the file before any other page, and playback restores it after all
// the others, so an unchanged counter means the file holds exactly the pages committed under
// it: nothing cached is out of date and no journal has anything to restore.
[[nodiscard]] bool keltoPagerCounterUnchanged(Pager *pPager);
// Reads the header of the open database file (a new, empty file gets the pager's settings) and
// installs the engine it names.
[[nodiscard]] int pager_read_db_header(Pager *pPager);
// Page 0 of a new database: the header, dirty and held by the pager, never journaled.
[[nodiscard]] int keltoPagerCreateHeaderPage(Pager *pPager);
// The journal mode a header image records (KELTO_JOURNAL_ROLLBACK when its engine name leaves
// no room for the mode byte; any other value read is not a mode).
[[nodiscard]] int keltoPagerHeaderMode(const unsigned char *zPage);
// Under the exclusive lock: records the journal mode in the database file's header, the change
// counter stepped with it, in one write of the header's tail, and syncs the file.
[[nodiscard]] int keltoPagerRecordJournalMode(Pager *pPager, int iMode);
// The page size of the database file's header when the file (of iFileSize bytes) has a valid
// one, else 0.
[[nodiscard]] int keltoPagerPeekPageSize(Pager *pPager, kelto_int64 iFileSize);
// Ends a transaction that wrote no page (PAGER_WRITER_LOCKED): a header page it created for an
// empty database goes away again, so that the database size keeps matching the file.
void keltoPagerDropUnwrittenHeader(Pager *pPager);

// ---- the database file: locks, file objects, pages (open_lock.cpp)
// Raises the database file's lock to eLevel; a failure logs "Another process or thread hold the
// requested lock" (busy) or "Error while requesting database lock" and is returned.
[[nodiscard]] int keltoPagerLock(Pager *pPager, PagerLock eLevel);
// The same without the message (a busy attempt that is retried).
[[nodiscard]] int keltoPagerTryLock(Pager *pPager, PagerLock eLevel);
// The message of a failed lock request.
void keltoPagerLockError(Pager *pPager, int rc);
// Lowers the database file's lock to eLevel (shared or none); nothing when it is not above. The
// OS layer's result: when it fails the lock is recorded as none (a layer may have released every
// lock), and the next access takes it again.
[[nodiscard]] int keltoPagerUnlock(Pager *pPager, PagerLock eLevel);
// A writer whose exclusive request was refused goes back from pending to reserved, so that new
// readers come in again. The OS layer's result: when it fails no lock is recorded.
[[nodiscard]] int keltoPagerDropPending(Pager *pPager);
// Back to the shared lock at the end of a transaction. Nothing more is needed of the caller: a
// failed unlock records no lock, and the next access takes the shared lock again and checks the
// file afresh.
inline void keltoPagerLowerToShared(Pager *pPager) {
    // A failed unlock records no lock: the next access starts afresh.
    (void)keltoPagerUnlock(pPager, PAGER_LOCK_SHARED);
}
// Gives up the database file: its lock, then the file object (back to PAGER_OPEN's rule that no
// file is open).
void keltoPagerReleaseDatabaseFile(Pager *pPager);
// A zeroed file object for the vfs (its size plus 4 bytes), or null.
[[nodiscard]] kelto_file *keltoPagerNewFile(Pager *pPager);
// Opens zName through the pager's OS layer into a new file object (*ppFile). On failure nothing
// is kept and zFailFormat, given the name, goes to the pager's messages; the layer's code.
[[nodiscard]] int keltoPagerOpenFile(Pager *pPager, const char *zName, unsigned int iFlags,
                                     const char *zFailFormat, kelto_file **ppFile);
// Closes and frees *ppFile when it is set; the pointer becomes null. The close's result.
[[nodiscard]] int keltoPagerCloseFile(Pager *pPager, kelto_file **ppFile);
// Writes nByte bytes at iOfst of the database file (whole pages), the known end of the file
// moved past them.
[[nodiscard]] int keltoPagerWriteBytes(Pager *pPager, const unsigned char *z, kelto_int64 nByte,
                                       kelto_int64 iOfst);
// The buffer in which a run of adjacent pages is put together for one write (zWriteRun, allocated
// at the first use for this page size), or null when there is none (out of memory, or pages so
// large that two do not fit).
[[nodiscard]] unsigned char *keltoPagerRunBuffer(Pager *pPager);
// Writes a cached page at its place in the database file.
[[nodiscard]] int keltoPagerWritePage(Pager *pPager, KeltoPage *pPage);
// Whether the page holds any of the lock bytes: such a page is never handed out, read or
// written (it stays a hole in the file).
[[nodiscard]] bool keltoPagerIsLockPage(const Pager *pPager, kelto_uint64 iPage);
// Whether the page lies within a 64-bit file offset: (iPage + 1) * page size fits.
[[nodiscard]] bool keltoPagerPageAddressable(const Pager *pPager, kelto_uint64 iPage);

// ---- journal and commit (journal.cpp, commit.cpp)
// Under the exclusive lock (commit and early write-out take it first): writes the record count,
// syncs the journal and, with bClose, closes it.
[[nodiscard]] int keltoFinalizeJournal(Pager *pPager, int bClose);
// Counts this transaction's commit in the header's change counter: page 0 journaled (when the
// file has it) and changed once per transaction. Nothing for a header without room for it.
[[nodiscard]] int keltoPagerBumpChangeCounter(Pager *pPager);
// Whether 8 bytes read at the start of a journal are an invalidated header's magic (all zero).
[[nodiscard]] bool keltoJournalMagicInvalidated(const unsigned char *aMagic);
// Reads the first bytes of the journal file through a file object of its own: true when it holds
// an invalidated header (false when it is missing, cannot be read or holds anything else).
[[nodiscard]] bool keltoPagerJournalInvalidated(Pager *pPager);
// Ends the open journal of a transaction that is over: zeros over the header (synced with
// bDurable, where a commit's durability depends on it) and the file closed. Should that fail,
// the file is removed instead. bDurable: the result of whichever made it so; without it always
// KELTO_OK (the header left in place counts no record the database file lacks).
[[nodiscard]] int keltoPagerRetireJournal(Pager *pPager, bool bDurable);
// The checksum of a journal record's page content.
[[nodiscard]] uint32_t keltoJournalChecksum(uint32_t iNonce, const unsigned char *zPage,
                                            int iPageSize);

// ---- rollback and playback (rollback.cpp)
// Under the shared lock: plays back a hot journal (one that exists with no writer holding the
// reserved lock). KELTO_BUSY, without a message, when another handle holds a lock that keeps
// the exclusive lock out (it may be playing the journal back): the caller lets go of its lock
// and looks again. *pbPlayed tells whether a journal was played back.
[[nodiscard]] int keltoPagerRecoverHotJournal(Pager *pPager, bool *pbPlayed);
// Reads 4 bytes at iOfst and decodes them big-endian.
[[nodiscard]] int ReadInt32(kelto_file *pFile, uint32_t *pValue, kelto_int64 iOfst);

// ---- page services (kelto_kv_io slots; pHandle is the pager)
[[nodiscard]] int keltoKvIoPageGet(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
[[nodiscard]] int keltoKvIoPageLookup(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
[[nodiscard]] int keltoKvIoNewPage(void *pHandle, kelto_page **ppPage);
[[nodiscard]] int keltoKvIopageWrite(kelto_page *pPage);
[[nodiscard]] int keltoKvIoPageDontWrite(kelto_page *pPage);
[[nodiscard]] int keltoKvIoPageDontJournal(kelto_page *pPage);
[[nodiscard]] int keltoKvIoPageDontMakeHot(kelto_page *pPage);
[[nodiscard]] int keltoKvIopage_ref(kelto_page *pPage);
[[nodiscard]] int keltoKvIoPageUnRef(kelto_page *pPage);
// Engine error service: append a message and "\n" to the pager's log. The result carries no
// meaning.
int keltoKvIoErr(void *pPager, const char *zMsg);

#endif
