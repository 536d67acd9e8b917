// The store interface of the peer benchmark (peer_bench.cpp): one database of raw records in a
// directory of its own (or in process memory), with write batches that are durable when their
// commit returns. Each store lives in one peer_store_*.cpp file and registers itself, so that
// the driver runs whatever stores the build found. Every failure is fatal: the store prints what
// went wrong through benchFail.
#ifndef KELTO_BENCH_PEER_STORE_H
#define KELTO_BENCH_PEER_STORE_H

#include <memory>
#include <string>

// Prints the message to stderr and exits with status 1.
[[noreturn]] void benchFail(const std::string &zMsg);

// Settings that every store applies in its own terms.
struct PeerConfig {
    int iPageSize = 4096; // stores that have a page size of their own choosing
    // Stores that keep a cache of pages or blocks of their own; 0 leaves each at the size a
    // user gets without configuring one.
    int nCacheMiB = 0;
};

class PeerStore {
  public:
    virtual ~PeerStore() = default;
    // The version and every setting that matters for speed or durability, on one line.
    virtual std::string Describe() const = 0;
    // Opens, creating it when absent, the database kept in the existing directory zDir (a file
    // store puts its files there; an in-memory store ignores it). Close ends the handle; the
    // workloads commit before they close.
    virtual void Open(const std::string &zDir) = 0;
    virtual void Close() = 0;
    // Brackets a write batch. When Commit returns, the batch is on the disk (synced).
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    // Inserts the record or replaces its data.
    virtual void Store(const char *pKey, int nKey, const char *pData, int nData) = 0;
    // True with the data copied to pBuf (nBuf bytes at most, *pnData of them) when the key
    // exists.
    virtual bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) = 0;
    // Deletes a record that must exist.
    virtual void Delete(const char *pKey, int nKey) = 0;
    // Brackets a pass of reads outside any write batch, for stores that read inside a
    // transaction of their own.
    virtual void BeginReads() {}
    virtual void EndReads() {}
};

// One kind of store the benchmark can run. bMemory: the records live in process memory only.
struct PeerStoreKind {
    const char *zName;
    bool bMemory;
    std::unique_ptr<PeerStore> (*xNew)(const PeerConfig &);
};

// Adds a kind to the list; each store file does it from a static PeerStoreRegistration.
void peerRegisterStore(const PeerStoreKind &kind);

struct PeerStoreRegistration {
    explicit PeerStoreRegistration(const PeerStoreKind &kind) { peerRegisterStore(kind); }
};

#endif
