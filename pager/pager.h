// The pager: chooses and installs the storage engine of a handle, owns the database file, its
// locks and header, the page cache and the write transaction.
#ifndef KELTO_PAGER_PAGER_H
#define KELTO_PAGER_PAGER_H

#include "commands/random.h"
#include "core/handle.h"

// Pager states.
inline constexpr int PAGER_OPEN = 0;
inline constexpr int PAGER_READER = 1;
inline constexpr int PAGER_WRITER_LOCKED = 2;
inline constexpr int PAGER_WRITER_JOURNAL = 3;
inline constexpr int PAGER_MEMORY = 5;

// Transaction flags.
inline constexpr int PAGER_TXN_WRITE_ERROR = 0x01;
inline constexpr int PAGER_TXN_DB_WRITTEN = 0x02;

// Invariants: an in-memory pager (is_mem) stays in PAGER_MEMORY with the lock level recorded as
// exclusive and never touches a file; a file pager has no file open in PAGER_OPEN. pEngine and
// pIo are allocated together at engine installation and freed together at tear-down.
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
    kelto_uint64 dbSize;
    kelto_uint64 dbOrigSize;
    kelto_int64 dbByteSize;
    uint32_t nRec;
    OvRandomState sPrng;
    uint32_t cksumInit;
    unsigned int iOpenFlags;
    kelto_int64 iJournalOfft;
    void (*xPageUnpin)(void *);
    void (*xPageReload)(void *);
    int (*xCommit)(void *);
    void *pCommitData;
    void (*xRollback)(void *); // called after a rollback restored the store of a file database
    void *pRollbackData;
    OvTime tmCreate;
    OvString sKv;
    int iState;
    int iLock;
    int iFlags;
    int is_mem;
    int iPageSize;
    int iSectorSize;
    unsigned char *zTmpPage;
    int nCacheMax;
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

#endif
