// The pager as the rest of the system sees it: opening a database with what the handle gives it,
// the write transaction (begin, commit, rollback), closing, the engine instance it installs and
// the page services it hands to that engine. Its internals stay in pager/pager_internal.h.
#ifndef KELTO_PAGER_PAGER_H
#define KELTO_PAGER_PAGER_H

#include "base/blob.h"
#include "base/random.h"

struct Pager;

inline constexpr char KELTO_PAGER_NOMEM_MESSAGE[] = "Kelto is running out of memory";

// What the owner of a pager gives it at open; the pager keeps what it needs and looks nowhere
// else. The engine table (xFindEngine with pEngineTable) and the log must outlive the pager.
struct KeltoPagerEnv {
    OvMemBackend *pAllocator; // every allocation of the pager
    const kelto_vfs *pVfs;    // the OS layer; null: no file can be opened
    // The engine table: the method table registered under a name (exact length, ASCII case
    // ignored), or null when there is none.
    const kelto_kv_methods *(*xFindEngine)(const void *pEngineTable, const char *zName,
                                           uint32_t nName);
    const void *pEngineTable;
    int iPageSize;               // page size of a new database
    OvBlob *pLog;                // the pager's messages, one line each ("\n" after every message)
    OvRandomState *pRandom;      // seeded; the journal's checksum nonce is drawn from it at open
    OvMemBackend *pEngineParent; // what engine instances derive their memory backends from
};

// What ending a transaction reports: its result code, and whether the transaction was left in a
// state that only a rollback ends, so that the handle must roll back when it closes.
struct [[nodiscard]] KeltoPagerTxnResult {
    int rc;
    bool bRollbackOnClose;
};

// Opens a pager for zPath (null, "", ":mem:" or ":memory:" in any case: in memory) and installs
// its default engine ("mem" in memory, "hash" for a file); the file itself is opened at the first
// access. On failure *ppPager is null and the messages are in the log.
[[nodiscard]] int keltoPagerOpen(const KeltoPagerEnv *pEnv, const char *zPath, unsigned int iFlags,
                                 Pager **ppPager);
// Releases the engine instance and its cursor and gives up the database file (a journal left by
// a failed rollback stays on disk). The pager itself stays allocated in the owner's memory.
[[nodiscard]] int keltoPagerClose(Pager *pPager);
// Starts a write transaction (nothing when one is open, or for an in-memory database). Waits
// for another writer as the busy settings allow; should that writer commit meanwhile, the
// operation under way, which read an older state, fails with KELTO_BUSY.
[[nodiscard]] int keltoPagerBegin(Pager *pPager);
// The same where nothing read earlier is in use (the start of a public call or of a command):
// another writer's commit during the wait is taken in (the view set up afresh) and the
// transaction starts.
[[nodiscard]] int keltoPagerBeginAtCallStart(Pager *pPager);
[[nodiscard]] KeltoPagerTxnResult keltoPagerCommit(Pager *pPager);
// Undoes the open write transaction; with bResetKvEngine the engine instance is set up afresh
// when pages were undone.
[[nodiscard]] KeltoPagerTxnResult keltoPagerRollback(Pager *pPager, int bResetKvEngine);
// Whether a rollback now would undo pages (a file database with a journal open), so that
// whatever holds engine state must let go of it first.
[[nodiscard]] bool keltoPagerRollbackUndoesPages(const Pager *pPager);
// True while a write transaction is open (the writer lock is held).
[[nodiscard]] bool keltoPagerInWriteTxn(const Pager *pPager);
// Brings a file database to the reader state (file open, shared lock, hot journal played back,
// header read); nothing when already there.
[[nodiscard]] int pager_shared_lock(Pager *pPager);
[[nodiscard]] bool keltoPagerIsInMemory(const Pager *pPager);

// ---- sharing the file with other handles
// The start of an access to the store from a public call: the shared lock (waiting as the busy
// settings allow), and, when another handle committed since this one last looked, the page cache,
// the engine's state and the owner's (through the view hook) dropped before anything uses them.
[[nodiscard]] int keltoPagerOpenView(Pager *pPager);
// The end of a public call: outside a write or read transaction the shared lock is given up (the
// file stays open). Nothing for an in-memory database.
void keltoPagerEndCall(Pager *pPager);
// Starts a read transaction: the view is opened and kept until the next commit or rollback.
[[nodiscard]] int keltoPagerBeginRead(Pager *pPager);
// How lock requests that meet another handle's lock wait: a handler (called with the attempts so
// far; 0 gives up), or, without one, a timeout in milliseconds (0: no wait).
void keltoPagerSetBusy(Pager *pPager, int nTimeoutMs, int (*xBusy)(void *, int), void *pBusyArg);
// Install the hook called when the view changed (before the engine is set up afresh): whatever
// the owner keeps of the store's content lets go of it.
void keltoPagerSetViewHook(Pager *pPager, void (*xViewChanged)(void *), void *pUserData);

// Installs an engine and creates its cursor; nothing when that engine is already installed.
[[nodiscard]] int keltoPagerRegisterKvEngine(Pager *pPager, const kelto_kv_methods *pMethods);
// The installed engine instance, its method table and its cursor (null when none).
[[nodiscard]] kelto_kv_engine *keltoPagerKvEngine(const Pager *pPager);
[[nodiscard]] const kelto_kv_methods *keltoPagerKvMethods(const Pager *pPager);
[[nodiscard]] kelto_kv_cursor *keltoPagerKvCursor(const Pager *pPager);
// Records an engine setting made through the handle (hash or comparison function) so that it
// survives a reset of the engine instance.
void keltoPagerRecordKvConfig(Pager *pPager, int iVerb, void *pFunc);
// Sets the page cache limit and hands it to the engine (engines without such a setting ignore
// it).
void keltoPagerSetCacheLimit(Pager *pPager, int nCacheMax);
// Install the hook called before every commit (the table store's).
void keltoPagerSetCommitHook(Pager *pPager, int (*xCommit)(void *), void *pUserData);
// Install the hook called after every rollback that restored a file database's store (the table
// store drops its in-memory tables there, so that they are loaded again from the store).
void keltoPagerSetRollbackHook(Pager *pPager, void (*xRollback)(void *), void *pUserData);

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
