// The database interface of the file-database benchmark (lhash_bench.cpp): one store of raw
// records on a path, with write transactions, implemented once over Kelto and once over SQLite.
// Every failure is fatal: the implementation prints what went wrong and calls benchFail.
#ifndef KELTO_BENCH_LHASH_BENCH_STORE_H
#define KELTO_BENCH_LHASH_BENCH_STORE_H

#include <memory>
#include <string>

// Prints the message (and the temporary directory's fate) to stderr and exits with status 1.
[[noreturn]] void benchFail(const std::string &zMsg);

class BenchStore {
  public:
    virtual ~BenchStore() = default;
    virtual const char *Name() const = 0;
    // One line on the version and the settings.
    virtual std::string Describe() const = 0;
    // Opens (creating when absent) the database at zPath; Close commits nothing on its own: the
    // workloads commit before they close.
    virtual void Open(const std::string &zPath) = 0;
    virtual void Close() = 0;
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    // Inserts the record or replaces its data.
    virtual void Store(const char *pKey, int nKey, const char *pData, int nData) = 0;
    // True with the data in pBuf (at most nBuf bytes, *pnData of them) when the key exists.
    virtual bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) = 0;
    // Deletes a record that must exist.
    virtual void Delete(const char *pKey, int nKey) = 0;
    // Bracket a pass of reads outside any write transaction. Kelto's handle keeps its shared
    // lock from the first read until it closes; SQLite gets the same with one read transaction
    // instead of locking and checking the file again for every statement.
    virtual void BeginReads() {}
    virtual void EndReads() {}
    // The database file(s) to measure and to remove for a fresh start.
    virtual std::string FileName(const std::string &zBase) const = 0;
};

// Sets the page size of new databases; call before the first Open of the process. The engine
// keeps nCacheMiB MiB of recently used pages loaded.
std::unique_ptr<BenchStore> newKeltoStore(int iPageSize, int nCacheMiB);

#ifdef KELTO_BENCH_SQLITE
// Rollback journal, full sync, the same page size, and a page cache of nCacheMiB MiB.
std::unique_ptr<BenchStore> newSqliteStore(int iPageSize, int nCacheMiB);
#endif

#endif
