// The table store's records in the key/value store: the header record "kt<type><name>" and the
// entry records "kt<name><type><id>", writing them, reading a header and telling whose a record
// under an entry key is (loading is kv/table_load.cpp), and the pager hooks that write the
// headers at commit and drop the tables at rollback.
//
// Record keys join their parts without separators, so the entry key of table "a" (type 1, id 23)
// is also that of table "a1" (type 2, id 3), and an entry key can be another table's header key
// ("kt1a23" is the header of hash "a23" and entry 3 of set "1a"). A record's own bytes tell whose
// it is: an entry record carries its id, and name, type and id together spell the key only one
// way. So a new entry never takes a key that holds another table's record (it moves on to the
// next id, leaving a gap), a table is not created over an entry record of another table, and
// loading passes over records that belong to another table as if the id were a gap.
#include "kv/table_store.h"

#include "kv/kv_api.h"
#include "kv/kv_cursor_api.h"
#include "base/formatter.h"

#include <string.h>

namespace {

constexpr char kOutOfMemory[] = "Kelto is running out of memory";

[[nodiscard]] int AppendBytes(OvBlob *pOut, const void *pData, uint32_t nByte) {
    if (nByte == 0)
        return KELTO_OK;
    return OvBlobAppend(pOut, pData, nByte) == KELTO_OK ? KELTO_OK : KELTO_NOMEM;
}

[[nodiscard]] int AppendEntryKey(OvBlob *pOut, const kelto_table *pTable, uint32_t iId) {
    return keltoTableAppendEntryKey(pOut, pTable->sName, pTable->iTableType, iId);
}

[[nodiscard]] int AppendHeaderKey(OvBlob *pOut, OvString sName, uint32_t iType) {
    return OvBlobFormatAll(pOut, "kt%d%z", int(iType), &sName);
}

// The data of an entry record: magic, id, key kind, key length, data length, key, data.
[[nodiscard]] int AppendEntryData(OvBlob *pOut, const kelto_table_entry *pEntry,
                                  const OvBlob *pData) {
    const bool bText = OvKeyIsBytes(&pEntry->sKey);
    const uint32_t nKey = bText ? OvBlobLength(&pEntry->sKey.sBytes) : 0;
    const uint32_t nData = OvBlobLength(pData);
    if (uint64_t(OvBlobLength(pOut)) + KELTO_TABLE_ENTRY_HEADER_SIZE + nKey + nData > UINT32_MAX)
        return KELTO_NOMEM;
    unsigned char aHead[KELTO_TABLE_ENTRY_HEADER_SIZE];
    aHead[0] = KELTO_TABLE_ENTRY_MAGIC[0];
    aHead[1] = KELTO_TABLE_ENTRY_MAGIC[1];
    OvBigEndianPack32(&aHead[2], pEntry->iEntryId);
    aHead[6] = (unsigned char)(bText ? KELTO_TABLE_KEY_BLOB : KELTO_TABLE_KEY_INT);
    OvBigEndianPack32(&aHead[7], nKey);
    OvBigEndianPack32(&aHead[11], nData);
    int rc = AppendBytes(pOut, aHead, sizeof(aHead));
    if (rc == KELTO_OK && nKey)
        rc = AppendBytes(pOut, OvBlobData(&pEntry->sKey.sBytes), nKey);
    if (rc == KELTO_OK)
        rc = AppendBytes(pOut, OvBlobData(pData), nData);
    return rc;
}

// A valid entry record: more than 14 bytes, the magic, key kind 1 or 2, and exactly 15 plus
// key length plus data length bytes.
bool ParseEntryBytes(const unsigned char *z, uint32_t n, KeltoTableEntryRecord *pOut) {
    if (n < KELTO_TABLE_ENTRY_HEADER_SIZE || z[0] != KELTO_TABLE_ENTRY_MAGIC[0] ||
        z[1] != KELTO_TABLE_ENTRY_MAGIC[1])
        return false;
    const uint32_t iKind = z[6];
    if (iKind != KELTO_TABLE_KEY_INT && iKind != KELTO_TABLE_KEY_BLOB)
        return false;
    OvBigEndianUnpack32(&z[2], &pOut->iId);
    OvBigEndianUnpack32(&z[7], &pOut->nKey);
    OvBigEndianUnpack32(&z[11], &pOut->nData);
    if (uint64_t(KELTO_TABLE_ENTRY_HEADER_SIZE) + pOut->nKey + pOut->nData != n)
        return false;
    pOut->iKind = iKind;
    pOut->pKey = z + KELTO_TABLE_ENTRY_HEADER_SIZE;
    pOut->pData = pOut->pKey + pOut->nKey;
    return true;
}

bool ParseEntryRecord(const OvBlob *pRecord, KeltoTableEntryRecord *pOut) {
    return ParseEntryBytes(OvBlobData(pRecord), OvBlobLength(pRecord), pOut);
}

bool ParseHeaderBytes(const unsigned char *z, uint32_t n, KeltoTableHeader *pOut) {
    if (n != KELTO_TABLE_HEADER_SIZE || z[0] != KELTO_TABLE_MAGIC[0] ||
        z[1] != KELTO_TABLE_MAGIC[1])
        return false;
    OvBigEndianUnpack32(&z[2], &pOut->iNextId);
    OvBigEndianUnpack32(&z[6], &pOut->nCount);
    return true;
}

bool ParseHeaderRecord(const OvBlob *pRecord, KeltoTableHeader *pOut) {
    return ParseHeaderBytes(OvBlobData(pRecord), OvBlobLength(pRecord), pOut);
}

// Whether a key could name entry iId of some table: "kt", at least one name byte, a type digit
// and the id in decimal.
bool IsEntryKeyOf(const OvBlob *pKey, uint32_t iId) {
    char zId[16];
    uint32_t nId = 0;
    do {
        zId[nId++] = char('0' + iId % 10);
        iId /= 10;
    } while (iId);
    const unsigned char *z = OvBlobData(pKey);
    const uint32_t n = OvBlobLength(pKey);
    if (n < 2 + 1 + 1 + nId || z[0] != 'k' || z[1] != 't')
        return false;
    for (uint32_t i = 0; i < nId; i++) {
        if (z[n - 1 - i] != (unsigned char)zId[i])
            return false;
    }
    const unsigned char cType = z[n - 1 - nId];
    return cType >= '1' && cType <= '3';
}

// Stores the record built in pRecord: its first nKey bytes are the key, the rest the data.
[[nodiscard]] int WriteRecord(const KeltoKvEngine &kv, const OvBlob *pRecord, uint32_t nKey) {
    const unsigned char *z = OvBlobData(pRecord);
    return kv.pMethods->xReplace(kv.pEngine, z, int(nKey), z + nKey,
                                 kelto_int64(OvBlobLength(pRecord) - nKey));
}

// Whose record sits under a key that a new entry of a table (with id iId) is about to use.
enum class KeyOwner {
    Free,    // no record, and no table in memory has it as its header key
    Ours,    // an entry record of this very table and id, left behind earlier
    Foreign, // a record of another table (its entry or its header)
    Other,   // anything else: a plain record, or a damaged one
};

// The table in memory whose header key is pKey, if any ("kt", type digit, name).
kelto_table *HeaderOwnerInMemory(KeltoKv *pKv, const OvBlob *pKey) {
    const unsigned char *z = OvBlobData(pKey);
    const uint32_t n = OvBlobLength(pKey);
    if (n < 4 || z[2] < '1' || z[2] > '3')
        return nullptr;
    return keltoTableFindInMemory(pKv, reinterpret_cast<const char *>(z + 3), n - 3,
                                  uint32_t(z[2] - '0'));
}

[[nodiscard]] int ProbeKey(KeltoKv *pKv, const KeltoKvEngine &kv, const OvBlob *pKey, uint32_t iId,
                           KeyOwner *pOwner) {
    OvBlobGuard data(pKv->pMem);
    int rc = keltoTableReadRecord(kv, pKey, data.Get());
    if (rc == KELTO_NOTFOUND) {
        // A table created in this handle writes its header only at commit.
        *pOwner = HeaderOwnerInMemory(pKv, pKey) ? KeyOwner::Foreign : KeyOwner::Free;
        return KELTO_OK;
    }
    if (rc != KELTO_OK)
        return rc;
    KeltoTableEntryRecord rec;
    *pOwner = KeyOwner::Other;
    switch (keltoTableClassifyRecord(OvBlobData(data.Get()), OvBlobLength(data.Get()), iId, &rec)) {
    case KeltoTableRecordKind::Entry: *pOwner = KeyOwner::Ours; break;
    case KeltoTableRecordKind::Foreign: *pOwner = KeyOwner::Foreign; break;
    case KeltoTableRecordKind::Stray: *pOwner = KeyOwner::Other; break;
    }
    return KELTO_OK;
}

// KELTO_OK with the engine when it can store records; KELTO_READ_ONLY (logged) without xReplace.
[[nodiscard]] int WritableKv(kelto_table *pTable, KeltoKvEngine *pOut) {
    int rc = keltoKvFindEngine(pTable->pKv, pOut);
    if (rc != KELTO_OK)
        return rc;
    if (pOut->pMethods->xReplace == nullptr) {
        keltoKvErrorFormat(pTable->pKv,
                           "Cannot serialize table '%z' entry due to a read-only KV storage "
                           "engine '%s'",
                           &pTable->sName, pOut->pMethods->zName);
        return KELTO_READ_ONLY;
    }
    return KELTO_OK;
}

} // namespace

int keltoTableAppendEntryKey(OvBlob *pOut, OvString sName, uint32_t iType, uint32_t iId) {
    return OvBlobFormatAll(pOut, "kt%z%d%u", &sName, int(iType), unsigned(iId));
}

bool keltoTableEntryIdOfKey(const unsigned char *zKey, uint32_t nKey, OvString sName,
                            uint32_t iType, uint32_t *piId) {
    const uint32_t nPrefix = 2 + sName.nByte + 1;
    // The id: 1 to 10 digits, no leading zero but for 0 itself, at most the largest 32-bit one.
    if (nKey <= nPrefix || nKey - nPrefix > 10 || zKey[0] != 'k' || zKey[1] != 't' ||
        memcmp(zKey + 2, sName.zString, sName.nByte) != 0 ||
        zKey[nPrefix - 1] != (unsigned char)('0' + iType) ||
        (zKey[nPrefix] == '0' && nKey - nPrefix > 1))
        return false;
    uint64_t iId = 0;
    for (uint32_t i = nPrefix; i < nKey; i++) {
        if (zKey[i] < '0' || zKey[i] > '9')
            return false;
        iId = iId * 10 + uint32_t(zKey[i] - '0');
    }
    if (iId > UINT32_MAX)
        return false;
    *piId = uint32_t(iId);
    return true;
}

KeltoTableRecordKind keltoTableClassifyRecord(const unsigned char *z, uint32_t n, uint32_t iId,
                                              KeltoTableEntryRecord *pRec) {
    KeltoTableHeader header;
    if (ParseEntryBytes(z, n, pRec))
        return pRec->iId == iId ? KeltoTableRecordKind::Entry : KeltoTableRecordKind::Foreign;
    return ParseHeaderBytes(z, n, &header) ? KeltoTableRecordKind::Foreign
                                           : KeltoTableRecordKind::Stray;
}

int keltoTableReadRecord(const KeltoKvEngine &kv, const OvBlob *pKey, OvBlob *pData) {
    OvBlobReset(pData);
    int rc = kv.pMethods->xSeek(kv.pCursor, OvBlobData(pKey), int(OvBlobLength(pKey)),
                                KELTO_CURSOR_MATCH_EXACT);
    if (rc != KELTO_OK)
        return rc;
    return kv.pMethods->xData(kv.pCursor, keltoDataConsumer, pData);
}

int keltoTableEntrySerializeData(kelto_table *pTable, kelto_table_entry *pEntry,
                                 const OvBlob *pData) {
    KeltoKvEngine kv;
    int rc = WritableKv(pTable, &kv);
    if (rc != KELTO_OK)
        return rc;
    OvBlobGuard record(pTable->pKv->pMem);
    rc = AppendEntryKey(record.Get(), pTable, pEntry->iEntryId);
    const uint32_t nKey = OvBlobLength(record.Get());
    if (rc == KELTO_OK)
        rc = AppendEntryData(record.Get(), pEntry, pData);
    if (rc != KELTO_OK)
        return rc;
    return WriteRecord(kv, record.Get(), nKey);
}

int keltoTableEntrySerialize(kelto_table *pTable, kelto_table_entry *pEntry) {
    return keltoTableEntrySerializeData(pTable, pEntry, &pEntry->sData);
}

int keltoTableEntrySerializeNew(kelto_table *pTable, kelto_table_entry *pEntry) {
    KeltoKvEngine kv;
    int rc = WritableKv(pTable, &kv);
    if (rc != KELTO_OK)
        return rc;
    OvBlobGuard record(pTable->pKv->pMem);
    for (;;) {
        OvBlobReset(record.Get());
        rc = AppendEntryKey(record.Get(), pTable, pEntry->iEntryId);
        if (rc != KELTO_OK)
            return rc;
        KeyOwner eOwner;
        rc = ProbeKey(pTable->pKv, kv, record.Get(), pEntry->iEntryId, &eOwner);
        if (rc != KELTO_OK)
            return rc;
        if (eOwner == KeyOwner::Foreign) {
            if (pTable->iNextId == UINT32_MAX)
                return KELTO_FULL;
            pEntry->iEntryId = pTable->iNextId++;
            continue;
        }
        const uint32_t nKey = OvBlobLength(record.Get());
        rc = AppendEntryData(record.Get(), pEntry, &pEntry->sData);
        if (rc == KELTO_OK)
            rc = WriteRecord(kv, record.Get(), nKey);
        // An old record of ours under this id that could not be replaced now counts as one.
        if (rc != KELTO_OK && eOwner == KeyOwner::Ours)
            pTable->nStray++;
        return rc;
    }
}

int keltoTableDeleteRecord(kelto_table_entry *pEntry) {
    kelto_table *pTable = pEntry->pTable;
    KeltoKv *pKv = pTable->pKv;
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pKv, &kv);
    if (rc == KELTO_OK && kv.pMethods->xDelete == nullptr)
        rc = keltoKvMissingMethod(pKv, "xDelete");
    if (rc == KELTO_OK) {
        OvBlobGuard key(pKv->pMem);
        rc = AppendEntryKey(key.Get(), pTable, pEntry->iEntryId);
        if (rc == KELTO_OK) {
            keltoRecordCursorsLeaving(pKv, nullptr, OvBlobData(key.Get()),
                                      int(OvBlobLength(key.Get())));
            rc = kv.pMethods->xSeek(kv.pCursor, OvBlobData(key.Get()), int(OvBlobLength(key.Get())),
                                    KELTO_CURSOR_MATCH_EXACT);
            if (rc == KELTO_NOTFOUND)
                return rc; // nothing stored under the key: nothing stays behind
            if (rc == KELTO_OK)
                rc = kv.pMethods->xDelete(kv.pCursor);
        }
    }
    if (rc != KELTO_OK)
        pTable->nStray++;
    return rc;
}

int keltoTableReadHeader(KeltoKv *pKv, OvString sName, uint32_t iType, KeltoTableHeader *pHeader) {
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pKv, &kv);
    if (rc != KELTO_OK)
        return rc;
    OvBlobGuard key(pKv->pMem);
    OvBlobGuard data(pKv->pMem);
    rc = AppendHeaderKey(key.Get(), sName, iType);
    if (rc != KELTO_OK)
        return rc;
    rc = keltoTableReadRecord(kv, key.Get(), data.Get());
    if (rc != KELTO_OK)
        return rc;
    if (ParseHeaderRecord(data.Get(), pHeader))
        return KELTO_OK;
    KeltoTableEntryRecord rec;
    if (ParseEntryRecord(data.Get(), &rec) && IsEntryKeyOf(key.Get(), rec.iId))
        return KELTO_LOCKED;
    // A plain record stored under the header's key: a table created there would replace it at
    // the next commit.
    return KELTO_EXISTS_PLAIN;
}

int keltoOnCommit(void *pUserData) {
    auto *pKv = static_cast<KeltoKv *>(pUserData);
    if (keltoTableStoreInMemory(pKv) || pKv->pTableList == nullptr)
        return KELTO_OK;
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pKv, &kv);
    if (rc != KELTO_OK)
        return rc;
    OvBlobGuard record(pKv->pMem);
    for (kelto_table *pTable = pKv->pTableList; pTable; pTable = pTable->pNext) {
        if (kv.pMethods->xReplace == nullptr) {
            keltoKvErrorFormat(pKv,
                               "Cannot serialize table '%z' due to a read-only KV storage "
                               "engine '%s'",
                               &pTable->sName, kv.pMethods->zName);
            return KELTO_READ_ONLY;
        }
        OvBlobReset(record.Get());
        rc = AppendHeaderKey(record.Get(), pTable->sName, pTable->iTableType);
        const uint32_t nKey = OvBlobLength(record.Get());
        unsigned char aHeader[KELTO_TABLE_HEADER_SIZE];
        aHeader[0] = KELTO_TABLE_MAGIC[0];
        aHeader[1] = KELTO_TABLE_MAGIC[1];
        OvBigEndianPack32(&aHeader[2], pTable->iNextId);
        const uint64_t nCount = uint64_t(pTable->nEntry) + pTable->nStray;
        OvBigEndianPack32(&aHeader[6], nCount > UINT32_MAX ? UINT32_MAX : uint32_t(nCount));
        if (rc == KELTO_OK)
            rc = AppendBytes(record.Get(), aHeader, sizeof(aHeader));
        if (rc != KELTO_OK)
            keltoKvError(pKv, kOutOfMemory);
        else
            rc = WriteRecord(kv, record.Get(), nKey);
        // Entries are already in the store: committing them without their header would leave
        // the header's next id and count behind them, and loading would miss them. The commit is
        // abandoned instead, so that it can be retried or rolled back.
        if (rc != KELTO_OK) {
            keltoKvErrorFormat(pKv, "Cannot write the header of table '%z'", &pTable->sName);
            return KELTO_ABORT;
        }
    }
    return KELTO_OK;
}

void keltoOnRollback(void *pUserData) {
    auto *pKv = static_cast<KeltoKv *>(pUserData);
    // Tables of an in-memory database exist nowhere else.
    if (keltoTableStoreInMemory(pKv))
        return;
    keltoTableDropAll(pKv);
}
