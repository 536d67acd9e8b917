// Loading a table's entries from the store, in work bounded by the records the store holds.
//
// A table's records sit under its entry keys "kt<name><type><id>" for ids below the header's next
// id; loading takes them in id order until it has counted as many as the header says. Two ways
// find them. Probing looks every id up in turn: one seek per id, gaps included, so its cost is the
// id range. Walking goes once over every record of the store (the engine's walk visits each
// record once) and picks out the keys of the table's ids, which are then looked up in id order:
// its cost is the store's size. Neither is bounded by the table alone: a list used as a queue has
// an id range far beyond its entries, a damaged header may claim four billion ids and records,
// and a walk of a large store costs far more than the ids of a small table.
//
// So a load probes while what it meets is mostly there. Once the gaps outrun the records found
// (more than kGapSlack + kGapsPerFound per record found), a walk starts on a cursor of its own
// and the two take turns, kProbesPerTurn ids against kStepsPerTurn records; whichever ends first
// ends the load (the walk by handing over its ids, looked up from the probe's position on).
// Before the walk starts the probe has spent at most kGapSlack + 1 ids plus kGapsPerFound + 1 per
// record found; afterwards it looks up fewer ids than the walk visits records, and the walk ends
// with the store's records.
// The whole load is therefore bounded by the records of the store, whatever the header says, and
// costs about the smaller of the two ways. Both give the same table: the walk keeps exactly the
// keys a probe of their id would seek, and every id found either way is taken by the same step.
//
// A header whose count the records cannot meet (records lost, a damaged header) loads what there
// is and says so in the error log: the table stays usable, and the next commit writes the count
// found. Answering KELTO_CORRUPT instead would make the table unreachable by every command, with
// no way to mend it. A walk that fails (a damaged page anywhere in the file) fails the load, with
// a line in the log: the table is then absent rather than probed without a bound. An engine that
// cannot walk (no xFirst, xNext, xValid, xKeyLength or xKey) is probed up to the header's next id.
#include "kv/table_store.h"

#include "kv/kv_api.h"

#include <string.h>

namespace {

// Measured with bench/table_load_bench.cpp on the linear hash engine: looking up a missing id
// costs from 60 ns (a small store, its pages cached) to about 1 us (a large one, where most
// lookups read their bucket's pages first), and a step of the walk about 140 ns, pages read
// included. A turn gives the walk four records per id, between the two, so that neither way
// spends much more time than the other before one ends. A table whose ids are mostly in use (up
// to four removed per entry kept) never starts the walk.
constexpr uint32_t kGapSlack = 64;
constexpr uint32_t kGapsPerFound = 4;
constexpr uint32_t kProbesPerTurn = 32;
constexpr uint32_t kStepsPerTurn = 4 * kProbesPerTurn;

// A string value borrowing n bytes (no copy is made; the value must not outlive them).
void BorrowedString(kelto_value *pVal, OvMemBackend *pMem, const unsigned char *z, uint32_t n) {
    keltoMemObjInit(pVal, pMem);
    // A string of no bytes takes no memory: the setter cannot fail.
    (void)kelto_value_string(pVal, nullptr, 0);
    OvBlobInitReadOnly(&pVal->sBlob, pMem, z, n);
}

// Inserts a valid record into the table being loaded and gives the new entry the stored id,
// leaving the table's next id as the header set it.
[[nodiscard]] int InsertLoaded(kelto_table *pTable, const KeltoTableEntryRecord &rec) {
    OvMemBackend *pMem = pTable->pKv->pMem;
    kelto_value sKey, sData;
    // Integer keys are not stored: such an entry takes the next automatic key. A byte key may
    // be empty (kind 2, length 0).
    const bool bKey = rec.iKind == KELTO_TABLE_KEY_BLOB || rec.nKey > 0;
    BorrowedString(&sKey, pMem, rec.pKey, rec.nKey);
    BorrowedString(&sData, pMem, rec.pData, rec.nData);
    const uint32_t nBefore = pTable->nEntry;
    const uint32_t iNextId = pTable->iNextId;
    int rc = keltoTableInsert(pTable, bKey ? &sKey : nullptr, rec.nData ? &sData : nullptr);
    keltoMemObjRelease(&sKey);
    keltoMemObjRelease(&sData);
    if (rc != KELTO_OK)
        return rc;
    if (pTable->nEntry > nBefore) {
        pTable->pLast->iEntryId = rec.iId;
        pTable->iNextId = iNextId;
    } else {
        // A second record of a key already loaded: it stays in the store beside the first.
        pTable->nStray++;
    }
    return KELTO_OK;
}

// Takes the records of single ids: looks each up and loads, counts or passes over what is there.
class IdTaker {
  public:
    IdTaker(kelto_table *pTable, const KeltoKvEngine &kv, uint32_t nCount)
        : pTable_(pTable), kv_(kv), nCount_(nCount), sKey_(pTable->pKv->pMem),
          sData_(pTable->pKv->pMem) {}

    bool Complete() const { return nFound_ >= nCount_; }
    // Whether the gaps met so far outrun the records found.
    bool Sparse() const { return nGap_ > kGapSlack + uint64_t(kGapsPerFound) * nFound_; }
    uint32_t Found() const { return nFound_; }

    [[nodiscard]] int Take(uint32_t iId) {
        OvBlobReset(sKey_.Get());
        int rc = keltoTableAppendEntryKey(sKey_.Get(), pTable_->sName, pTable_->iTableType, iId);
        if (rc != KELTO_OK)
            return rc;
        rc = keltoTableReadRecord(kv_, sKey_.Get(), sData_.Get());
        if (rc == KELTO_NOTFOUND) {
            nGap_++; // a gap left by a removal
            return KELTO_OK;
        }
        if (rc != KELTO_OK)
            return rc;
        KeltoTableEntryRecord rec;
        switch (keltoTableClassifyRecord(OvBlobData(sData_.Get()), OvBlobLength(sData_.Get()), iId,
                                         &rec)) {
        case KeltoTableRecordKind::Foreign: nGap_++; return KELTO_OK;
        case KeltoTableRecordKind::Stray:
            nFound_++;
            pTable_->nStray++;
            return KELTO_OK;
        case KeltoTableRecordKind::Entry: break;
        }
        nFound_++;
        return InsertLoaded(pTable_, rec);
    }

  private:
    kelto_table *pTable_;
    const KeltoKvEngine &kv_;
    uint32_t nCount_;
    uint32_t nFound_ = 0;
    uint32_t nGap_ = 0;
    OvBlobGuard sKey_;
    OvBlobGuard sData_;
};

// Sorts ids in place, ascending (heap sort: no recursion, no extra memory).
void SortIds(uint32_t *a, uint32_t n) {
    auto sift = [a](uint32_t i, uint32_t nEnd) {
        for (uint32_t c; (c = 2 * i + 1) < nEnd; i = c) {
            if (c + 1 < nEnd && a[c + 1] > a[c])
                c++;
            if (a[i] >= a[c])
                return;
            const uint32_t t = a[i];
            a[i] = a[c];
            a[c] = t;
        }
    };
    for (uint32_t i = n / 2; i-- > 0;)
        sift(i, n);
    for (uint32_t nEnd = n; nEnd > 1; nEnd--) {
        const uint32_t t = a[0];
        a[0] = a[nEnd - 1];
        a[nEnd - 1] = t;
        sift(0, nEnd - 1);
    }
}

// A walk over every record of the store on an engine cursor of its own (the handle's cursor
// stays free for the lookups), keeping the ids of the records under one table's entry keys below
// its next id.
class EntryKeyWalk {
  public:
    EntryKeyWalk(kelto_table *pTable, const KeltoKvEngine &kv)
        : pTable_(pTable), kv_(kv), sKey_(pTable->pKv->pMem) {
        OvSetInit(&sIds_, pTable->pKv->pMem, sizeof(uint32_t));
    }
    ~EntryKeyWalk() {
        if (pCursor_) {
            if (kv_.pMethods->xCursorRelease)
                kv_.pMethods->xCursorRelease(pCursor_);
            // The cursor is a cell of this pool: giving it back cannot fail.
            (void)OvMemBackendPoolFree(pTable_->pKv->pMem, pCursor_);
        }
        OvSetRelease(&sIds_);
    }
    EntryKeyWalk(const EntryKeyWalk &) = delete;
    EntryKeyWalk &operator=(const EntryKeyWalk &) = delete;

    static bool Possible(const kelto_kv_methods *p) {
        return p->xFirst && p->xNext && p->xValid && p->xKeyLength && p->xKey;
    }

    // Visits up to n more records; *pbDone once the walk has passed the last one.
    [[nodiscard]] int Step(uint32_t n, bool *pbDone) {
        *pbDone = false;
        const kelto_kv_methods *p = kv_.pMethods;
        for (uint32_t i = 0; i < n; i++) {
            int rc;
            if (pCursor_ == nullptr) {
                rc = OpenCursor();
                if (rc == KELTO_OK)
                    rc = p->xFirst(pCursor_);
            } else {
                rc = p->xNext(pCursor_);
            }
            // Engines end a walk with KELTO_OK and no record, KELTO_DONE or KELTO_EOF.
            if (pCursor_ && !p->xValid(pCursor_) &&
                (rc == KELTO_OK || rc == KELTO_DONE || rc == KELTO_EOF)) {
                *pbDone = true;
                return KELTO_OK;
            }
            if (rc == KELTO_OK)
                rc = KeepId();
            if (rc != KELTO_OK)
                return rc;
        }
        return KELTO_OK;
    }

    // The ids kept, ascending; the walk must have ended.
    uint32_t *SortedIds(uint32_t *pnId) {
        auto *a = static_cast<uint32_t *>(OvSetBasePtr(&sIds_));
        *pnId = OvSetUsed(&sIds_);
        SortIds(a, *pnId);
        return a;
    }

  private:
    [[nodiscard]] int OpenCursor() {
        const kelto_kv_methods *p = kv_.pMethods;
        const uint32_t nByte = p->szCursor > int(sizeof(kelto_kv_cursor))
                                   ? uint32_t(p->szCursor)
                                   : uint32_t(sizeof(kelto_kv_cursor));
        void *pMem = OvMemBackendPoolAlloc(pTable_->pKv->pMem, nByte);
        if (pMem == nullptr)
            return KELTO_NOMEM;
        memset(pMem, 0, nByte);
        pCursor_ = static_cast<kelto_kv_cursor *>(pMem);
        pCursor_->pStore = kv_.pEngine;
        if (p->xCursorInit)
            p->xCursorInit(pCursor_);
        return KELTO_OK;
    }

    // Keeps the id of the record under the cursor when its key is an entry key of the table.
    [[nodiscard]] int KeepId() {
        const OvString sName = pTable_->sName;
        const uint32_t nPrefix = 2 + sName.nByte + 1;
        int nKey = 0;
        int rc = kv_.pMethods->xKeyLength(pCursor_, &nKey);
        // Only keys of the prefix and 1 to 10 digits are read.
        if (rc != KELTO_OK || nKey <= int(nPrefix) || uint32_t(nKey) - nPrefix > 10)
            return rc;
        OvBlobReset(sKey_.Get());
        rc = kv_.pMethods->xKey(pCursor_, keltoDataConsumer, sKey_.Get());
        if (rc != KELTO_OK)
            return rc;
        uint32_t iId = 0;
        if (!keltoTableEntryIdOfKey(OvBlobData(sKey_.Get()), OvBlobLength(sKey_.Get()), sName,
                                    pTable_->iTableType, &iId) ||
            iId >= pTable_->iNextId)
            return KELTO_OK;
        return OvSetPut(&sIds_, &iId) == KELTO_OK ? KELTO_OK : KELTO_NOMEM;
    }

    kelto_table *pTable_;
    const KeltoKvEngine &kv_;
    kelto_kv_cursor *pCursor_ = nullptr;
    OvBlobGuard sKey_;
    OvSet sIds_;
};

} // namespace

int keltoTableLoadEntries(kelto_table *pTable, uint32_t nCount) {
    if (nCount == 0)
        return KELTO_OK;
    KeltoKv *pKv = pTable->pKv;
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pKv, &kv);
    if (rc != KELTO_OK)
        return rc;
    // Every id of the table is below the header's next id: no lookup goes further.
    const uint32_t nIdEnd = pTable->iNextId;
    IdTaker taker(pTable, kv, nCount);
    EntryKeyWalk walk(pTable, kv);
    const bool bCanWalk = EntryKeyWalk::Possible(kv.pMethods);
    bool bWalking = false;
    bool bWalked = false;
    uint32_t iId = 0;
    while (iId < nIdEnd && !taker.Complete() && !bWalked) {
        if (!bWalking && bCanWalk && taker.Sparse())
            bWalking = true;
        if (bWalking) {
            rc = walk.Step(kStepsPerTurn, &bWalked);
            if (rc != KELTO_OK)
                break;
        }
        for (uint32_t n = bWalking ? kProbesPerTurn : 1;
             n > 0 && iId < nIdEnd && !taker.Complete() && !bWalked; n--, iId++) {
            rc = taker.Take(iId);
            if (rc != KELTO_OK)
                return rc;
        }
    }
    if (rc != KELTO_OK) {
        if (rc != KELTO_NOMEM)
            keltoKvErrorFormat(pKv, "Cannot load table '%z': the walk over the records failed",
                               &pTable->sName);
        return rc;
    }
    if (bWalked) {
        // The ids below the probe's position were taken already.
        uint32_t nId = 0;
        const uint32_t *aId = walk.SortedIds(&nId);
        for (uint32_t i = 0; i < nId && !taker.Complete(); i++) {
            if (aId[i] < iId || (i > 0 && aId[i] == aId[i - 1]))
                continue;
            rc = taker.Take(aId[i]);
            if (rc != KELTO_OK)
                return rc;
        }
    }
    if (!taker.Complete())
        keltoKvErrorFormat(pKv,
                           "Table '%z' (type %d): its header counts %u records but the store "
                           "holds %u; the table keeps those",
                           &pTable->sName, int(pTable->iTableType), unsigned(nCount),
                           unsigned(taker.Found()));
    return KELTO_OK;
}
