// The table store in memory: the handle's registry of tables, fetching a table (lazy loading
// from the store), the entries' lookup, insertion, bucket growth, linking and unlinking.
#include "kv/table_store.h"

#include "pager/pager.h"
#include "base/hash_chains.h"
#include "values/hashmap.h"
#include "base/intrusive_list.h"

#include <string.h>

namespace {

constexpr char kOutOfMemory[] = "Kelto is running out of memory";

using EntryChains = OvHashChains<kelto_table_entry, &kelto_table_entry::pNextCollide,
                                 &kelto_table_entry::pPrevCollide>;
using TableChains =
    OvHashChains<kelto_table, &kelto_table::pNextCollide, &kelto_table::pPrevCollide>;

// Entry buckets: 16 at the first entry, doubling before a link finds 3 entries per bucket.
constexpr OvChainGrowth kEntryGrowth{3, 16};
// The registry: doubling once 4 tables per bucket are linked.
constexpr OvChainGrowth kTableGrowth{4, KELTO_TABLE_BUCKETS_INIT};

OvMemBackend *MemOf(const kelto_table *pTable) {
    return pTable->pKv->pMem;
}

uint32_t NameHash(const kelto_table *pTable) {
    return KeltoTableBinHash(pTable->sName.zString, pTable->sName.nByte);
}

// A key as the table compares it: byte string (possibly empty) or 64-bit integer.
struct TableKey {
    bool bText;
    const unsigned char *z;
    uint32_t n;
    kelto_int64 i;
};

// How a key value is used. Strings are byte keys as they are, including the empty text.
// Arrays and reals become their text (converted in place), so that a real key is found again
// by the same real and comes back as the same text after loading. Integers, booleans and null
// are integer keys (converted in place). KELTO_NOMEM when the text could not be made whole.
[[nodiscard]] int ResolveKey(kelto_value *pKey, TableKey *pOut) {
    const uint32_t iType = pKey->iFlags & KELTO_VAL_TYPE_MASK;
    if (iType == KELTO_VAL_ARRAY || iType == KELTO_VAL_REAL) {
        if (keltoMemObjToString(pKey) != KELTO_OK)
            return KELTO_NOMEM;
    } else if (iType != KELTO_VAL_STRING) {
        // A conversion to an integer cannot fail.
        (void)keltoMemObjToInteger(pKey);
        *pOut = TableKey{false, nullptr, 0, pKey->x.iVal};
        return KELTO_OK;
    }
    *pOut = TableKey{true, OvBlobData(&pKey->sBlob), OvBlobLength(&pKey->sBlob), 0};
    return KELTO_OK;
}

kelto_table_entry *FindText(const kelto_table *pTable, const unsigned char *z, uint32_t n,
                            uint32_t nHash) {
    if (pTable->nEntry == 0)
        return nullptr;
    return EntryChains::Find(pTable->sBuckets, nHash, [&](const kelto_table_entry *p) {
        return p->nHash == nHash && OvKeyEqualsBytes(&p->sKey, z, n);
    });
}

kelto_table_entry *FindInt(const kelto_table *pTable, kelto_int64 iKey, uint32_t nHash) {
    if (pTable->nEntry == 0)
        return nullptr;
    return EntryChains::Find(pTable->sBuckets, nHash, [&](const kelto_table_entry *p) {
        return p->nHash == nHash && OvKeyEqualsInt(&p->sKey, iKey);
    });
}

kelto_table_entry *FindIntKey(const kelto_table *pTable, kelto_int64 iKey) {
    return FindInt(pTable, iKey, pTable->xIntHash(iKey));
}

// Appends the text form of a value (nothing for no value); KELTO_NOMEM when it did not fit.
[[nodiscard]] int AppendValueText(OvBlob *pOut, kelto_value *pVal) {
    if (pVal == nullptr)
        return KELTO_OK;
    if ((pVal->iFlags & KELTO_VAL_TYPE_MASK) == KELTO_VAL_STRING) {
        if (OvBlobLength(&pVal->sBlob) == 0)
            return KELTO_OK;
        return OvBlobAppend(pOut, OvBlobData(&pVal->sBlob), OvBlobLength(&pVal->sBlob)) == KELTO_OK
                   ? KELTO_OK
                   : KELTO_NOMEM;
    }
    return MemObjStringValue(pOut, pVal) == KELTO_OK ? KELTO_OK : KELTO_NOMEM;
}

void FreeEntry(kelto_table_entry *pEntry) {
    OvMemBackend *pMem = MemOf(pEntry->pTable);
    OvKeyRelease(&pEntry->sKey);
    OvBlobRelease(&pEntry->sData);
    // The entry is a cell of this pool: giving it back cannot fail.
    (void)OvMemBackendPoolFree(pMem, pEntry);
}

// A new unlinked entry carrying the value's text as its data, or null with *pRc set.
kelto_table_entry *NewEntry(kelto_table *pTable, kelto_value *pData, int *pRc) {
    // Ids are 32-bit and never reused: a table that used them all takes no more entries (while
    // loading, ids come from the records and the counter is put back after each link).
    if (pTable->iNextId == UINT32_MAX && !(pTable->iFlags & KELTO_TABLE_LOADING)) {
        *pRc = KELTO_FULL;
        return nullptr;
    }
    auto *pEntry = OvPoolNew<kelto_table_entry>(MemOf(pTable));
    if (pEntry == nullptr) {
        *pRc = KELTO_NOMEM;
        return nullptr;
    }
    pEntry->pTable = pTable;
    OvKeySetInt(&pEntry->sKey, 0);
    OvBlobInit(&pEntry->sData, MemOf(pTable));
    if (AppendValueText(&pEntry->sData, pData) != KELTO_OK) {
        FreeEntry(pEntry);
        *pRc = KELTO_NOMEM;
        return nullptr;
    }
    *pRc = KELTO_OK;
    return pEntry;
}

// Makes room for one more entry: the first bucket array, or a doubled one at 3 entries per
// bucket. Only a table without buckets fails (KELTO_NOMEM); otherwise chains grow longer.
[[nodiscard]] int keltoTableGrowBucket(kelto_table *pTable) {
    EntryChains chains(pTable->sBuckets);
    return chains.Grow(MemOf(pTable), kEntryGrowth, pTable->nEntry, [pTable](auto &&relink) {
        for (kelto_table_entry *p = pTable->pFirst; p; p = p->pNext)
            relink(p, p->nHash);
    });
}

// Links a new entry (buckets already made) into its chain and at the end of the insertion
// list, gives it the next id and writes its record (file databases, not while loading). An
// entry whose record cannot be written is unlinked and freed again, so that memory never holds
// an entry the store lacks; the failure is returned.
[[nodiscard]] int keltoTableNodeLink(kelto_table *pTable, kelto_table_entry *pEntry) {
    EntryChains(pTable->sBuckets).PushFront(pEntry, pEntry->nHash);
    // The cursor of an empty table starts at its first entry.
    if (pTable->pLast == nullptr)
        pTable->pCursor = pEntry;
    OvListPushBack(pEntry, &pTable->pFirst, &pTable->pLast);
    pEntry->iEntryId = pTable->iNextId++;
    pTable->nEntry++;
    if (keltoTableStoreInMemory(pTable->pKv) || (pTable->iFlags & KELTO_TABLE_LOADING))
        return KELTO_OK;
    int rc = keltoTableEntrySerializeNew(pTable, pEntry);
    if (rc != KELTO_OK)
        keltoTableUnlinkNode(pEntry);
    return rc;
}

// Grows the buckets for a new entry and links it; the entry is freed when either fails.
[[nodiscard]] int GrowAndLink(kelto_table *pTable, kelto_table_entry *pEntry) {
    int rc = keltoTableGrowBucket(pTable);
    if (rc != KELTO_OK) {
        FreeEntry(pEntry);
        return rc;
    }
    return keltoTableNodeLink(pTable, pEntry);
}

// Gives an existing entry the value's text as its data. On a file database the record is
// written first and the data changes only when that worked, so memory keeps matching the store.
[[nodiscard]] int ReplaceData(kelto_table *pTable, kelto_table_entry *pEntry, kelto_value *pData) {
    OvBlob sNew;
    OvBlobInit(&sNew, MemOf(pTable));
    if (AppendValueText(&sNew, pData) != KELTO_OK) {
        OvBlobRelease(&sNew);
        return KELTO_NOMEM;
    }
    if (!keltoTableStoreInMemory(pTable->pKv) && !(pTable->iFlags & KELTO_TABLE_LOADING)) {
        int rc = keltoTableEntrySerializeData(pTable, pEntry, &sNew);
        if (rc != KELTO_OK) {
            OvBlobRelease(&sNew);
            return rc;
        }
    }
    OvBlobRelease(&pEntry->sData);
    pEntry->sData = sNew;
    return KELTO_OK;
}

[[nodiscard]] int InsertText(kelto_table *pTable, const unsigned char *z, uint32_t n,
                             kelto_value *pData) {
    const uint32_t nHash = pTable->xBinHash(z, n);
    if (kelto_table_entry *pOld = FindText(pTable, z, n, nHash))
        return ReplaceData(pTable, pOld, pData);
    int rc;
    kelto_table_entry *pEntry = NewEntry(pTable, pData, &rc);
    if (pEntry == nullptr)
        return rc;
    if (OvKeySetBytes(&pEntry->sKey, MemOf(pTable), z, n) != KELTO_OK) {
        FreeEntry(pEntry);
        return KELTO_NOMEM;
    }
    pEntry->nHash = nHash;
    return GrowAndLink(pTable, pEntry);
}

// The next automatic key after iKey was used: past iKey and past every key taken above it
// (it stays at the largest integer once that is reached).
void RaiseAutoKey(kelto_table *pTable, kelto_int64 iKey) {
    if (iKey < pTable->iNextAutoKey)
        return;
    pTable->iNextAutoKey = iKey;
    while (pTable->iNextAutoKey < INT64_MAX && FindIntKey(pTable, pTable->iNextAutoKey))
        pTable->iNextAutoKey++;
}

void FreeEntries(kelto_table *pTable) {
    kelto_table_entry *pEntry = pTable->pFirst;
    while (pEntry) {
        kelto_table_entry *pNext = pEntry->pNext;
        FreeEntry(pEntry);
        pEntry = pNext;
    }
    pTable->sBuckets.Release(MemOf(pTable));
    pTable->pFirst = pTable->pLast = pTable->pCursor = nullptr;
    pTable->nEntry = 0;
}

// The text form of a table name, converted in place when it is not a string. KELTO_NOMEM when
// the text could not be made whole.
[[nodiscard]] int NameText(kelto_value *pName, OvString *pOut) {
    if ((pName->iFlags & KELTO_VAL_TYPE_MASK) != KELTO_VAL_STRING &&
        keltoMemObjToString(pName) != KELTO_OK)
        return KELTO_NOMEM;
    pOut->zString = reinterpret_cast<const char *>(OvBlobData(&pName->sBlob));
    pOut->nByte = OvBlobLength(&pName->sBlob);
    return KELTO_OK;
}

kelto_table *NewTableOrLog(KeltoKv *pKv, OvString sName, uint32_t iType, uint32_t nHash) {
    kelto_table *pTable = keltoNewTable(pKv, sName, iType, nHash);
    if (pTable == nullptr)
        keltoKvError(pKv, kOutOfMemory);
    return pTable;
}

// Loads a table whose header the store holds. A load that cannot be completed (engine failure,
// out of memory) leaves no table behind: a partial one would write a smaller header at the next
// commit and hide the records it missed.
kelto_table *LoadTable(KeltoKv *pKv, OvString sName, uint32_t iType, uint32_t nHash,
                       const KeltoTableHeader &header) {
    kelto_table *pTable = NewTableOrLog(pKv, sName, iType, nHash);
    if (pTable == nullptr)
        return nullptr;
    pTable->iFlags |= KELTO_TABLE_LOADING;
    pTable->iNextId = header.iNextId;
    int rc = keltoTableLoadEntries(pTable, header.nCount);
    pTable->iFlags &= ~KELTO_TABLE_LOADING;
    if (rc != KELTO_OK) {
        if (rc == KELTO_NOMEM)
            keltoKvError(pKv, kOutOfMemory);
        keltoTableDiscard(pTable);
        return nullptr;
    }
    return pTable;
}

} // namespace

uint32_t KeltoTableBinHash(const void *pData, uint32_t nByte) {
    return OvBinHash(pData, nByte);
}

// Integer keys take the hash of array indexes: shifts and XOR alone would put neighbouring keys
// on few chains of a large table (the keys 0 to 999,999 would meet 16 entries a lookup).
uint32_t KeltoTableIntHash(kelto_int64 iKey) {
    return IntHash(iKey);
}

bool keltoTableStoreInMemory(const KeltoKv *pKv) {
    return pKv->pPager == nullptr || keltoPagerIsInMemory(pKv->pPager);
}

kelto_table *keltoTableFindInMemory(KeltoKv *pKv, const char *zName, uint32_t nName,
                                    uint32_t iType) {
    const uint32_t nHash = KeltoTableBinHash(zName, nName);
    return TableChains::Find(pKv->sTableBuckets, nHash, [&](const kelto_table *p) {
        return p->iTableType == iType && p->sName.nByte == nName &&
               memcmp(p->sName.zString, zName, nName) == 0;
    });
}

kelto_table *keltoFetchTable(KeltoKv *pKv, kelto_value *pName, int bCreate, uint32_t iType) {
    OvString sName{nullptr, 0};
    if (pName && NameText(pName, &sName) != KELTO_OK) {
        keltoKvError(pKv, kOutOfMemory);
        return nullptr;
    }
    if (sName.nByte == 0) {
        keltoKvError(pKv, "Invalid table name");
        return nullptr;
    }
    // The view first: tables kept from an earlier call are dropped here, before this call uses
    // one, when another handle has committed since.
    if (!keltoTableStoreInMemory(pKv) && keltoPagerOpenView(pKv->pPager) != KELTO_OK)
        return nullptr;
    if (kelto_table *pTable = keltoTableFindInMemory(pKv, sName.zString, sName.nByte, iType))
        return pTable;
    const uint32_t nHash = KeltoTableBinHash(sName.zString, sName.nByte);
    if (keltoTableStoreInMemory(pKv))
        return bCreate ? NewTableOrLog(pKv, sName, iType, nHash) : nullptr;

    KeltoTableHeader header{0, 0};
    int rc = keltoTableReadHeader(pKv, sName, iType, &header);
    if (rc == KELTO_OK)
        return LoadTable(pKv, sName, iType, nHash, header);
    if (rc == KELTO_NOTFOUND)
        return bCreate ? NewTableOrLog(pKv, sName, iType, nHash) : nullptr;
    if (rc == KELTO_LOCKED && bCreate) {
        keltoKvErrorFormat(pKv,
                           "Cannot create table '%z': its header key holds a record of another "
                           "table",
                           &sName);
    } else if (rc == KELTO_EXISTS_PLAIN && bCreate) {
        keltoKvErrorFormat(pKv, "Cannot create table '%z': its header key holds a plain record",
                           &sName);
    } else if (rc == KELTO_NOMEM) {
        keltoKvError(pKv, kOutOfMemory);
    }
    // An unreadable header is not taken for absence: a table created over it would replace
    // the stored one at the next commit.
    return nullptr;
}

kelto_table *keltoNewTable(KeltoKv *pKv, OvString sName, uint32_t iType, uint32_t nHash) {
    OvMemBackend *pMem = pKv->pMem;
    if (sName.nByte > UINT32_MAX - sizeof(kelto_table))
        return nullptr;
    void *pBlock = OvMemBackendAlloc(pMem, uint32_t(sizeof(kelto_table)) + sName.nByte);
    if (pBlock == nullptr)
        return nullptr;
    if (pKv->sTableBuckets.nBucket == 0 &&
        pKv->sTableBuckets.Allocate(pMem, KELTO_TABLE_BUCKETS_INIT) != KELTO_OK) {
        OvMemBackendFree(pMem, pBlock);
        return nullptr;
    }
    auto *pTable = static_cast<kelto_table *>(pBlock);
    memset(pTable, 0, sizeof(*pTable));
    pTable->pKv = pKv;
    pTable->iTableType = iType;
    pTable->xIntHash = KeltoTableIntHash;
    pTable->xBinHash = KeltoTableBinHash;
    char *zName = reinterpret_cast<char *>(pTable + 1);
    if (sName.nByte)
        memcpy(zName, sName.zString, sName.nByte);
    pTable->sName = OvString{zName, sName.nByte};

    TableChains registry(pKv->sTableBuckets);
    registry.PushFront(pTable, nHash);
    OvListPushFront(pTable, &pKv->pTableList);
    pKv->nTable++;
    // A failed growth keeps the old array: chains get longer.
    (void)registry.Grow(pMem, kTableGrowth, pKv->nTable, [pKv](auto &&relink) {
        for (kelto_table *p = pKv->pTableList; p; p = p->pNext)
            relink(p, NameHash(p));
    });
    return pTable;
}

int keltoTableLookup(kelto_table *pTable, kelto_value *pKey, kelto_table_entry **ppEntry) {
    if (pKey == nullptr)
        return KELTO_NOTFOUND;
    TableKey key;
    int rc = ResolveKey(pKey, &key);
    if (rc != KELTO_OK)
        return rc;
    kelto_table_entry *pEntry = key.bText
                                    ? FindText(pTable, key.z, key.n, pTable->xBinHash(key.z, key.n))
                                    : FindIntKey(pTable, key.i);
    if (pEntry == nullptr)
        return KELTO_NOTFOUND;
    if (ppEntry)
        *ppEntry = pEntry;
    return KELTO_OK;
}

int keltoTableInsert(kelto_table *pTable, kelto_value *pKey, kelto_value *pData) {
    if (pKey == nullptr) {
        // The automatic key only stalls at the largest integer, which may be taken.
        if (pTable->iNextAutoKey == INT64_MAX && FindIntKey(pTable, INT64_MAX))
            return KELTO_FULL;
        int rc = keltoTableInsertIntKey(pTable, pTable->iNextAutoKey, pData);
        if (rc == KELTO_OK && pTable->iNextAutoKey < INT64_MAX)
            pTable->iNextAutoKey++;
        return rc;
    }
    TableKey key;
    int rc = ResolveKey(pKey, &key);
    if (rc != KELTO_OK)
        return rc;
    if (key.bText)
        return InsertText(pTable, key.z, key.n, pData);
    if (kelto_table_entry *pOld = FindIntKey(pTable, key.i))
        return ReplaceData(pTable, pOld, pData);
    rc = keltoTableInsertIntKey(pTable, key.i, pData);
    if (rc == KELTO_OK)
        RaiseAutoKey(pTable, key.i);
    return rc;
}

int keltoTableInsertIntKey(kelto_table *pTable, kelto_int64 iKey, kelto_value *pData) {
    int rc;
    kelto_table_entry *pEntry = NewEntry(pTable, pData, &rc);
    if (pEntry == nullptr)
        return rc;
    OvKeySetInt(&pEntry->sKey, iKey);
    pEntry->nHash = pTable->xIntHash(iKey);
    return GrowAndLink(pTable, pEntry);
}

int keltoTableRemoveEntry(kelto_table_entry *pEntry) {
    kelto_table *pTable = pEntry->pTable;
    int rc = KELTO_OK;
    if (!keltoTableStoreInMemory(pTable->pKv))
        rc = keltoTableDeleteRecord(pEntry);
    keltoTableUnlinkNode(pEntry);
    return rc;
}

void keltoTableUnlinkNode(kelto_table_entry *pEntry) {
    kelto_table *pTable = pEntry->pTable;
    EntryChains(pTable->sBuckets).Unlink(pEntry, pEntry->nHash);
    if (pTable->pCursor == pEntry)
        pTable->pCursor = pEntry->pNext;
    OvListUnlink(pEntry, &pTable->pFirst, &pTable->pLast);
    FreeEntry(pEntry);
    if (--pTable->nEntry == 0)
        FreeEntries(pTable);
}

void keltoTableDiscard(kelto_table *pTable) {
    KeltoKv *pKv = pTable->pKv;
    FreeEntries(pTable);
    TableChains(pKv->sTableBuckets).Unlink(pTable, NameHash(pTable));
    OvListUnlink(pTable, &pKv->pTableList);
    pKv->nTable--;
    OvMemBackendFree(pKv->pMem, pTable);
}

void keltoTableDropAll(KeltoKv *pKv) {
    kelto_table *pTable = pKv->pTableList;
    while (pTable) {
        kelto_table *pNext = pTable->pNext;
        FreeEntries(pTable);
        OvMemBackendFree(pKv->pMem, pTable);
        pTable = pNext;
    }
    pKv->sTableBuckets.Clear();
    pKv->pTableList = nullptr;
    pKv->nTable = 0;
}
