// The table store: named hash, set and list tables kept in memory per handle and backed by
// records in the key/value store (one record per entry, one header record per table).
#ifndef KELTO_KV_TABLE_STORE_H
#define KELTO_KV_TABLE_STORE_H

#include "base/key.h"
#include "kv/kv_api.h"
#include "values/value.h"

inline constexpr uint32_t KELTO_TABLE_HASH = 1;
inline constexpr uint32_t KELTO_TABLE_SET = 2;
inline constexpr uint32_t KELTO_TABLE_LIST = 3;

// The kind byte of an entry record: the tag of the entry's key.
inline constexpr uint32_t KELTO_TABLE_KEY_INT = KELTO_KEY_INT;
inline constexpr uint32_t KELTO_TABLE_KEY_BLOB = KELTO_KEY_BYTES;

inline constexpr uint32_t KELTO_TABLE_LOADING = 0x01;

struct kelto_table;

// Invariants: the entry is in exactly one chain of its table's sBuckets (that of nHash) and in
// the table's insertion-order list; iEntryId is below the table's next entry id and names the
// entry's record "kt<name><type><id>". sData holds the text form of the value given at insertion.
// A byte key may be empty; its bytes are the entry's own copy.
struct kelto_table_entry {
    kelto_table *pTable;
    OvKey sKey;
    uint32_t nHash;
    OvBlob sData;
    uint32_t iEntryId;
    kelto_table_entry *pPrev;
    kelto_table_entry *pNext;
    kelto_table_entry *pNextCollide;
    kelto_table_entry *pPrevCollide;
};

// Invariants: sName points at the name's copy right after the object (one allocation from the
// handle's backend). The entries form one insertion-order list (pFirst oldest) of nEntry
// entries; every entry id is below iNextId, which never decreases. pCursor is null or an entry
// of the list. The table is in exactly one chain of the handle's table registry and in its list.
// sBuckets has no array exactly when nEntry is 0.
// iNextAutoKey is above every integer key given without a key or at or above it before.
// nStray counts records of this table that are in the store but not in memory (invalid
// records met while loading, records whose removal from the store failed): the header's count
// is nEntry + nStray, so that loading, which counts every record of the table it finds, does
// not stop before the last live one.
struct kelto_table {
    KeltoKv *pKv;
    OvString sName;
    OvBuckets<kelto_table_entry> sBuckets;
    kelto_table_entry *pFirst;
    kelto_table_entry *pLast;
    kelto_table_entry *pCursor;
    uint32_t nEntry;
    uint32_t (*xIntHash)(kelto_int64);
    uint32_t (*xBinHash)(const void *, uint32_t);
    uint32_t iFlags;
    kelto_int64 iNextAutoKey;
    uint32_t iTableType;
    uint32_t iNextId;
    kelto_table *pNext;
    kelto_table *pPrev;
    kelto_table *pNextCollide;
    kelto_table *pPrevCollide;
    uint32_t nStray;
};

uint32_t KeltoTableBinHash(const void *pData, uint32_t nByte);
uint32_t KeltoTableIntHash(kelto_int64 iKey);

// The table of that name and type: from memory, else loaded from the store, else (bCreate)
// created empty; null when absent (or on failure, with a message in the error log).
kelto_table *keltoFetchTable(KeltoKv *pKv, kelto_value *pName, int bCreate, uint32_t iType);
kelto_table *keltoNewTable(KeltoKv *pKv, OvString sName, uint32_t iType, uint32_t nHash);
[[nodiscard]] int keltoTableLookup(kelto_table *pTable, kelto_value *pKey,
                                   kelto_table_entry **ppEntry);
[[nodiscard]] int keltoTableInsert(kelto_table *pTable, kelto_value *pKey, kelto_value *pData);
[[nodiscard]] int keltoTableInsertIntKey(kelto_table *pTable, kelto_int64 iKey, kelto_value *pData);
// Remove an entry as the deleting commands do: delete its record from the store (file
// databases), then unlink it in any case. KELTO_OK when the store removal worked.
[[nodiscard]] int keltoTableRemoveEntry(kelto_table_entry *pEntry);
void keltoTableUnlinkNode(kelto_table_entry *pEntry);
[[nodiscard]] int keltoTableEntrySerialize(kelto_table *pTable, kelto_table_entry *pEntry);

// The pager's commit hook: writes every table's header record. User data: the store (KeltoKv).
[[nodiscard]] int keltoOnCommit(void *pKv);
// The pager's rollback hook: drops every table from memory. User data: the store (KeltoKv).
void keltoOnRollback(void *pKv);

// ---- Shared by the table store's own files (registry and entries, records, the command).

// What keltoTableReadHeader answers when the header's key holds a plain record (no table's).
inline constexpr int KELTO_EXISTS_PLAIN = KELTO_FULL;

// Record layouts (all integers big-endian).
inline constexpr uint32_t KELTO_TABLE_HEADER_SIZE = 10; // magic, next entry id, entry count
inline constexpr uint32_t KELTO_TABLE_ENTRY_HEADER_SIZE = 15;
inline constexpr unsigned char KELTO_TABLE_MAGIC[2] = {0xCA, 0x10};
inline constexpr unsigned char KELTO_TABLE_ENTRY_MAGIC[2] = {0xEF, 0x32};

// True when the handle's tables live only in memory (nothing reaches the store).
bool keltoTableStoreInMemory(const KeltoKv *pKv);

// The table of that name and type if it is in memory, else null.
kelto_table *keltoTableFindInMemory(KeltoKv *pKv, const char *zName, uint32_t nName,
                                    uint32_t iType);

// Writes the entry's record with the given data in place of its own: KELTO_OK, KELTO_READ_ONLY
// (engine without xReplace), KELTO_NOMEM (record not assembled) or the engine's failure.
[[nodiscard]] int keltoTableEntrySerializeData(kelto_table *pTable, kelto_table_entry *pEntry,
                                               const OvBlob *pData);
// Writes the record of an entry just linked. When its key already holds a record of another
// table, the entry moves on to the table's next id (raising it) until it finds a key of its own.
[[nodiscard]] int keltoTableEntrySerializeNew(kelto_table *pTable, kelto_table_entry *pEntry);
// Deletes the entry's record from the store: KELTO_OK, KELTO_NOTIMPLEMENTED (no xDelete, logged),
// the seek's failure (KELTO_NOTFOUND when there was no record) or xDelete's. A record that may
// still be in the store afterwards is counted in the table's nStray.
[[nodiscard]] int keltoTableDeleteRecord(kelto_table_entry *pEntry);

// The stored state of a table as its header record tells it.
struct KeltoTableHeader {
    uint32_t iNextId;
    uint32_t nCount;
};
// Reads the header record of (type, name): KELTO_OK with *pHeader; KELTO_NOTFOUND when the
// store has no table header there; KELTO_LOCKED when the key holds an entry record of another
// table, KELTO_EXISTS_PLAIN when it holds a plain record (in both cases the name cannot be
// created without destroying that record); else the engine's failure.
[[nodiscard]] int keltoTableReadHeader(KeltoKv *pKv, OvString sName, uint32_t iType,
                                       KeltoTableHeader *pHeader);
// Fills a table just created (KELTO_TABLE_LOADING set, iNextId from the header) with the entry
// records of ids below iNextId, in id order, until nCount records of the table were found; the
// work is bounded by the records the store holds, whatever the header says (kv/table_load.cpp).
// A count that the records cannot meet loads what there is and says so in the error log.
[[nodiscard]] int keltoTableLoadEntries(kelto_table *pTable, uint32_t nCount);

struct KeltoKvEngine;

// An entry record's fields; pKey and pData point into the record's bytes.
struct KeltoTableEntryRecord {
    uint32_t iId;
    uint32_t iKind;
    const unsigned char *pKey;
    uint32_t nKey;
    const unsigned char *pData;
    uint32_t nData;
};

// What loading makes of a record found under the entry key of id iId of a table.
enum class KeltoTableRecordKind {
    Entry,   // a valid entry record of that id (*pRec filled): loaded, and counted
    Stray,   // not a valid entry record: counted towards the header's count, not loaded
    Foreign, // another table's record under the same key (an entry of another id, a header):
             // passed over like a gap
};
KeltoTableRecordKind keltoTableClassifyRecord(const unsigned char *z, uint32_t n, uint32_t iId,
                                              KeltoTableEntryRecord *pRec);
// Appends the entry key "kt<name><type><id>".
[[nodiscard]] int keltoTableAppendEntryKey(OvBlob *pOut, OvString sName, uint32_t iType,
                                           uint32_t iId);
// Whether the key is the entry key of some id of table (name, type), as keltoTableAppendEntryKey
// writes it ("kt", the name, the type digit, the id in decimal without leading zeros); the id
// goes to *piId.
bool keltoTableEntryIdOfKey(const unsigned char *zKey, uint32_t nKey, OvString sName,
                            uint32_t iType, uint32_t *piId);
// Seeks the key exactly on the handle's engine cursor and collects the record's data into pData
// (emptied first). KELTO_NOTFOUND when there is no record.
[[nodiscard]] int keltoTableReadRecord(const KeltoKvEngine &kv, const OvBlob *pKey, OvBlob *pData);

// Unlinks a table from the registry and the handle's list and frees it with all its entries.
void keltoTableDiscard(kelto_table *pTable);
// Frees every table of the handle; the registry keeps its buckets, all empty.
void keltoTableDropAll(KeltoKv *pKv);

#endif
