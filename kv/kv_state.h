// The raw-record layer's share of a handle: where its memory and its messages go, its pager,
// the host's record cursors and the table store's tables. The handle embeds one and hands it
// to everything below the command engine; nothing here knows the handle.
#ifndef KELTO_KV_KV_STATE_H
#define KELTO_KV_KV_STATE_H

#include "base/buckets.h"
#include "base/blob.h"

struct Pager;
struct kelto_table;

inline constexpr uint32_t KELTO_TABLE_BUCKETS_INIT = 32;

// Invariants: pMem, pErr and pPager are the owning handle's for its whole life (pPager is set
// once the pager is open). pRecordCursors lists the host's open record cursors over this store
// (kv/kv_cursor_api.h). The table registry: sTableBuckets holds the chains of the nTable tables
// of pTableList, most recently made first (kv/table_store.h).
struct KeltoKv {
    OvMemBackend *pMem;
    OvBlob *pErr;
    Pager *pPager;
    kelto_record_cursor *pRecordCursors;
    OvBuckets<kelto_table> sTableBuckets;
    uint32_t nTable;
    kelto_table *pTableList;
};

// Append a line (the message and "\n") to the owner's error log. The result carries no meaning.
int keltoKvError(KeltoKv *pKv, const char *zMsg);
int keltoKvErrorFormat(KeltoKv *pKv, const char *zFormat, ...);

#endif
