// The table store: named hash, set and list tables kept in memory per handle and backed by
// records in the key/value store (one record per entry, one header record per table).
#ifndef KELTO_KV_TABLE_STORE_H
#define KELTO_KV_TABLE_STORE_H

#include "core/command.h"

inline constexpr uint32_t KELTO_TABLE_HASH = 1;
inline constexpr uint32_t KELTO_TABLE_SET = 2;
inline constexpr uint32_t KELTO_TABLE_LIST = 3;

inline constexpr uint32_t KELTO_TABLE_KEY_INT = 1;
inline constexpr uint32_t KELTO_TABLE_KEY_BLOB = 2;

inline constexpr uint32_t KELTO_TABLE_LOADING = 0x01;

struct kelto_table;

// Invariants: the entry is in exactly one chain (bucket nHash AND (table's nBucket - 1)) and in
// the table's insertion-order list; iEntryId is below the table's next entry id and names the
// entry's record "kt<name><type><id>". sData holds the text form of the value given at insertion.
struct kelto_table_entry {
    kelto_table *pTable;
    uint32_t iKeyType;
    union {
        kelto_int64 iKey;
        OvBlob sKey;
    } xKey;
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
struct kelto_table {
    kelto *pStore;
    OvString sName;
    kelto_table_entry **apBucket;
    kelto_table_entry *pFirst;
    kelto_table_entry *pLast;
    kelto_table_entry *pCursor;
    uint32_t nEntry;
    uint32_t nBucket;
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
};

uint32_t KeltoTableBinHash(const void *pData, uint32_t nByte);
uint32_t KeltoTableIntHash(kelto_int64 iKey);

// The table of that name and type: from memory, else loaded from the store, else (bCreate)
// created empty; null when absent (or on failure, with a message in the error log).
kelto_table *keltoFetchTable(kelto *pStore, kelto_value *pName, int bCreate, uint32_t iType);
kelto_table *keltoNewTable(kelto *pStore, OvString sName, uint32_t iType, uint32_t nHash);
int keltoTableLookup(kelto_table *pTable, kelto_value *pKey, kelto_table_entry **ppEntry);
int keltoTableInsert(kelto_table *pTable, kelto_value *pKey, kelto_value *pData);
int keltoTableInsertIntKey(kelto_table *pTable, kelto_int64 iKey, kelto_value *pData);
// Remove an entry as the deleting commands do: delete its record from the store (file
// databases), then unlink it in any case. KELTO_OK when the store removal worked.
int keltoTableRemoveEntry(kelto_table_entry *pEntry);
void keltoTableUnlinkNode(kelto_table_entry *pEntry);
int keltoTableEntrySerialize(kelto_table *pTable, kelto_table_entry *pEntry);

// The pager's commit hook: writes every table's header record. User data: the handle.
int keltoOnCommit(void *pStore);
// The pager's rollback hook: drops every table from memory. User data: the handle.
void keltoOnRollback(void *pStore);

int kelto_cmd_table_list(kelto_context *pCtx, int argc, kelto_value **argv);

#endif
