// kelto_tool check and stat: the linear hash engine's file check over the file's own pages
// (each inconsistency printed as "page P offset O: what"), the tables' headers against the
// records they count ("table KIND 'NAME': what"), and the figures of a file from the same walk
// and from a walk over its records.
#include "tools/kelto_tool.h"

#include "core/library.h"
#include "engines/lhash_check.h"
#include "kv/table_store.h"
#include "pager/pager.h"
#include "pager/pager_inspect.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace {

// OR-ing a byte with 0x20 folds ASCII case, so "HASH" and "Hash" pass as well as "hash". The
// length test comes first, which keeps the four index reads in range for a shorter name.
bool IsFileEngine(const std::string &sEngine) {
    return sEngine.size() == 4 && (sEngine[0] | 0x20) == 'h' && (sEngine[1] | 0x20) == 'a' &&
           (sEngine[2] | 0x20) == 's' && (sEngine[3] | 0x20) == 'h';
}

// The context that WalkPages hands to ReadPage through a void pointer. It borrows the page file,
// so both must outlive the walk.
struct PageReader {
    const ToolPageFile *pFile;
    uint32_t iPageSize;
};

// The product is taken in 64 bits because iPage is, so offsets past 4 GiB don't wrap. Page 3 of a
// file with 4096-byte pages is read at offset 12288.
int ReadPage(void *pCtx, uint64_t iPage, unsigned char *zOut) {
    const auto *r = static_cast<const PageReader *>(pCtx);
    return r->pFile->Read(iPage * r->iPageSize, zOut, r->iPageSize);
}

void PrintFault(void *, uint64_t iPage, uint32_t iOfst, const char *zText) {
    printf("page %llu offset %u: %s\n", static_cast<unsigned long long>(iPage), iOfst, zText);
}

// Lets ToolStat run the same walk without printing each finding; it looks at nFault in the
// statistics afterwards.
void IgnoreFault(void *, uint64_t, uint32_t, const char *) {}

// The engine's walk over the file's pages; the failure that stopped it, if any.
int WalkPages(const ToolPageFile &f, uint32_t iPageSize, LhCheckReport xReport,
              LhCheckStats *pStats) {
    // The walk gets a memory backend of its own, derived from the library's and released as soon
    // as the walk returns.
    OvMemBackend sMem = {};
    int rc = OvMemBackendInitFromParent(&sMem, keltoLibBackend());
    if (rc != KELTO_OK)
        return rc;
    PageReader r = {&f, iPageSize};
    const LhCheckSource src = {ReadPage, &r, iPageSize, f.Size()};
    // The result tells only whether the walk could run to its end. Inconsistencies don't make it
    // fail: they go to xReport and into pStats->nFault, which callers must test separately.
    rc = lhCheckFile(&sMem, src, xReport, nullptr, pStats);
    OvMemBackendRelease(&sMem);
    return rc;
}

const char *WalkFailure(int rc) {
    return rc == KELTO_NOMEM ? "out of memory" : "a page could not be read";
}

// A table as its header record tells: "kt", the type digit and the name; 10 bytes of data.
struct TableInfo {
    std::string sName;
    int iType;
    uint32_t nEntry;
    uint32_t iNextId;
    // Orders by name, then by type, so a hash and a set of the same name stay two neighbouring
    // entries in a fixed order.
    bool operator<(const TableInfo &o) const {
        return sName != o.sName ? sName < o.sName : iType < o.iType;
    }
};

// Counts the records and finds the tables' header records.
int WalkRecords(kelto *pDb, uint64_t *pnRecord, std::vector<TableInfo> *pTables) {
    kelto_record_cursor *pCursor = nullptr;
    int rc = kelto_kv_cursor_open(pDb, &pCursor);
    if (rc != KELTO_OK)
        return rc;
    for (rc = kelto_kv_cursor_first(pCursor); rc == KELTO_OK; rc = kelto_kv_cursor_next(pCursor)) {
        ++*pnRecord;
        char aKey[3];
        int nKey = sizeof(aKey);
        kelto_int64 nData = 0;
        if (kelto_kv_cursor_key(pCursor, aKey, &nKey) != KELTO_OK || nKey < 3 || aKey[0] != 'k' ||
            aKey[1] != 't' || aKey[2] < '1' || aKey[2] > '3' ||
            kelto_kv_cursor_data(pCursor, nullptr, &nData) != KELTO_OK ||
            nData != KELTO_TABLE_HEADER_SIZE)
            continue;
        unsigned char aData[KELTO_TABLE_HEADER_SIZE];
        nData = sizeof(aData);
        if (kelto_kv_cursor_data(pCursor, aData, &nData) != KELTO_OK ||
            nData != KELTO_TABLE_HEADER_SIZE || aData[0] != KELTO_TABLE_MAGIC[0] ||
            aData[1] != KELTO_TABLE_MAGIC[1])
            continue;
        std::string sKey;
        nKey = 0;
        if (kelto_kv_cursor_key(pCursor, nullptr, &nKey) != KELTO_OK || nKey < 4)
            continue;
        sKey.resize(size_t(nKey));
        if (kelto_kv_cursor_key(pCursor, sKey.data(), &nKey) != KELTO_OK)
            continue;
        pTables->push_back({sKey.substr(3), aKey[2] - '0', OvBigEndianGet32(aData + 6),
                            OvBigEndianGet32(aData + 2)});
    }
    // Closing an open cursor cannot fail; the walk's result is the one reported.
    (void)kelto_kv_cursor_close(pCursor);
    std::sort(pTables->begin(), pTables->end());
    return rc == KELTO_DONE ? KELTO_OK : rc;
}

std::string Num(uint64_t v) {
    return std::to_string(v);
}

const char *const aTableKind[] = {"", "hash", "set", "list"};

// What the store holds under one table's entry keys, as loading takes it.
struct TableRecords {
    uint64_t nCounted = 0; // under the keys of ids below the next id, and not another table's
    uint64_t nBeyond = 0;  // entry records of ids at or above the next id
    uint32_t iFirstBeyond = UINT32_MAX;
};

int AppendTo(const void *pData, unsigned int nLen, void *pUser) {
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(pData), nLen);
    return 0;
}

// The key and data of the record under the cursor, as far as the engine delivers them (the
// lengths in a damaged cell may claim more than the file holds).
bool ReadRecord(kelto_record_cursor *pCursor, std::string *pKey, std::string *pData) {
    pKey->clear();
    pData->clear();
    return kelto_kv_cursor_key_callback(pCursor, AppendTo, pKey) == KELTO_OK &&
           kelto_kv_cursor_data_callback(pCursor, AppendTo, pData) == KELTO_OK;
}

void TableFault(uint64_t *pnFault, const TableInfo &t, const std::string &sWhat) {
    std::string sName;
    ToolEscape(t.sName.data(), t.sName.size(), &sName);
    printf("table %s '%s': %s\n", aTableKind[t.iType], sName.c_str(), sWhat.c_str());
    ++*pnFault;
}

// Every table's header against the records under its entry keys: a count that loading cannot
// meet (or that stops it before the last record), and entry records whose ids are not below the
// next id (loading never reaches them, and new entries would take their keys). One line per
// fault, counted in *pnFault.
int CheckTables(kelto *pDb, uint64_t *pnFault) {
    uint64_t nRecord = 0;
    std::vector<TableInfo> aTables;
    int rc = WalkRecords(pDb, &nRecord, &aTables);
    if (rc != KELTO_OK || aTables.empty())
        return rc;
    std::map<std::pair<std::string, int>, size_t> aIndex;
    for (size_t i = 0; i < aTables.size(); i++)
        aIndex[{aTables[i].sName, aTables[i].iType}] = i;
    std::vector<TableRecords> aFound(aTables.size());
    kelto_record_cursor *pCursor = nullptr;
    rc = kelto_kv_cursor_open(pDb, &pCursor);
    if (rc != KELTO_OK)
        return rc;
    std::string sKey, sData;
    for (rc = kelto_kv_cursor_first(pCursor); rc == KELTO_OK; rc = kelto_kv_cursor_next(pCursor)) {
        if (!ReadRecord(pCursor, &sKey, &sData) || sKey.size() < 5 || sKey.compare(0, 2, "kt") != 0)
            continue;
        const auto *zKey = reinterpret_cast<const unsigned char *>(sKey.data());
        const auto *zData = reinterpret_cast<const unsigned char *>(sData.data());
        // "kt", a name of at least one byte, the type digit and an id of 1 to 10 digits: each
        // length of the id names one table the key may belong to.
        for (size_t nId = 1; nId <= 10 && 2 + 1 + 1 + nId <= sKey.size(); nId++) {
            const size_t nName = sKey.size() - 3 - nId;
            const auto it = aIndex.find({sKey.substr(2, nName), sKey[2 + nName] - '0'});
            if (it == aIndex.end())
                continue;
            const TableInfo &t = aTables[it->second];
            uint32_t iId = 0;
            if (!keltoTableEntryIdOfKey(zKey, uint32_t(sKey.size()),
                                        OvString{t.sName.data(), uint32_t(t.sName.size())},
                                        uint32_t(t.iType), &iId))
                continue;
            KeltoTableEntryRecord rec;
            const KeltoTableRecordKind eKind =
                keltoTableClassifyRecord(zData, uint32_t(sData.size()), iId, &rec);
            TableRecords &r = aFound[it->second];
            if (iId < t.iNextId && eKind != KeltoTableRecordKind::Foreign) {
                r.nCounted++;
            } else if (iId >= t.iNextId && eKind == KeltoTableRecordKind::Entry) {
                r.nBeyond++;
                r.iFirstBeyond = std::min(r.iFirstBeyond, iId);
            }
        }
    }
    // Closing an open cursor cannot fail; the walk's result is the one reported.
    (void)kelto_kv_cursor_close(pCursor);
    if (rc != KELTO_DONE)
        return rc;
    for (size_t i = 0; i < aTables.size(); i++) {
        const TableInfo &t = aTables[i];
        const TableRecords &r = aFound[i];
        if (r.nCounted != t.nEntry)
            TableFault(pnFault, t,
                       "the header counts " + Num(t.nEntry) + " records; the store holds " +
                           Num(r.nCounted) + " below the next id " + Num(t.iNextId));
        if (r.nBeyond != 0)
            TableFault(pnFault, t,
                       Num(r.nBeyond) + " entry record" + (r.nBeyond == 1 ? "" : "s") +
                           " from id " + Num(r.iFirstBeyond) +
                           " on, not below the header's next id " + Num(t.iNextId));
    }
    return KELTO_OK;
}

void PrintLine(const char *zName, const std::string &sValue) {
    printf("%-16s%s\n", zName, sValue.c_str());
}

void PrintPageFigures(const LhCheckStats &s, uint32_t iPageSize) {
    PrintLine("buckets", Num(s.nBucket) + " (split bucket " + Num(s.iSplit) + ", max split " +
                             Num(s.iMaxSplit) + ")");
    PrintLine("map pages", Num(s.nMapPage));
    PrintLine("data pages", Num(s.nDataPage) + " (" + Num(s.nSlavePage) + " slave)");
    PrintLine("overflow pages", Num(s.nOverflowPage));
    PrintLine("free pages", Num(s.nFreePage));
    PrintLine("payload bytes", Num(s.nKeyBytes + s.nDataBytes) + " (keys " + Num(s.nKeyBytes) +
                                   ", data " + Num(s.nDataBytes) + ")");
    // The share of the data pages' room (all but their 12-byte headers) that cells take.
    const uint64_t nRoom = s.nDataPage * (iPageSize - 12);
    char zFill[32];
    // Ten data pages of 4096 bytes have 10 * 4084 = 40840 bytes of room; cells taking 20420 of
    // them print as 50.0%. Without data pages the room is zero, and 0.0 is used instead of
    // dividing.
    snprintf(zFill, sizeof(zFill), "%.1f%%",
             nRoom ? 100.0 * double(s.nCellBytes) / double(nRoom) : 0.0);
    PrintLine("fill factor", zFill);
}

} // namespace

int ToolCheck(int argc, char **argv) {
    if (argc != 1)
        return ToolUsage("check");
    const char *zDb = argv[0];
    ToolDb db;
    if (db.Open(zDb, false, true) != kToolOk)
        return kToolFailed;
    if (db.PlayedJournal())
        printf("hot journal found and played back\n");
    const int iOpenRc = db.OpenResult();
    if (iOpenRc == KELTO_BUSY)
        return ToolFail("%s: the database is locked by another process", zDb);
    if (!db.HeaderRead()) {
        PrintFault(nullptr, 0, 0,
                   ("the database header is refused: " + ToolErrorLog(db.Db())).c_str());
        printf("1 inconsistency\n");
        return kToolFailed;
    }
    const std::string sEngine = db.Engine();
    if (!IsFileEngine(sEngine))
        return ToolFail("%s: the file's engine is '%s'; only 'hash' files can be checked", zDb,
                        sEngine.c_str());
    const uint32_t iPageSize = db.PageSize();
    // The check reads the file's own pages: a WAL-mode file gets its log checkpointed first (as
    // far as other processes' readers allow), and the lock taken again.
    if (iOpenRc == KELTO_OK &&
        keltoPagerInspect(db.Db()->pPager).eJournalMode == KELTO_JOURNAL_WAL) {
        if (kelto_checkpoint(db.Db()) != KELTO_OK || pager_shared_lock(db.Db()->pPager) != KELTO_OK)
            return ToolFail("%s: the write-ahead log could not be checkpointed: %s", zDb,
                            ToolErrorLog(db.Db()).c_str());
        printf("write-ahead log checkpointed\n");
    }
    const std::string sRefusal = iOpenRc == KELTO_OK ? "" : ToolErrorLog(db.Db());
    // The open handle's file, under its lock; when the engine refused the file the pager has
    // let it go, and the check opens it itself.
    ToolPageFile f;
    int rc = KELTO_OK;
    if (iOpenRc == KELTO_OK) {
        rc = f.Borrow(db);
    } else {
        db.Close();
        rc = f.Open(zDb);
    }
    if (rc != KELTO_OK)
        return ToolFail("%s: cannot read the file (result %d)", zDb, rc);
    LhCheckStats s;
    rc = WalkPages(f, iPageSize, PrintFault, &s);
    if (rc != KELTO_OK)
        return ToolFail("%s: the check stopped: %s", zDb, WalkFailure(rc));
    // The tables, through the records the engine reads (a file it refuses has none to read).
    if (iOpenRc == KELTO_OK) {
        rc = CheckTables(db.Db(), &s.nFault);
        if (rc != KELTO_OK && s.nFault == 0)
            return ToolFail("%s: the tables could not be checked: %s", zDb,
                            ToolErrorLog(db.Db()).c_str());
    }
    if (s.nFault == 0 && iOpenRc != KELTO_OK) {
        PrintFault(nullptr, 1, 0, ("the engine refuses the file: " + sRefusal).c_str());
        s.nFault = 1;
    }
    if (s.nFault == 0)
        return kToolOk;
    printf("%llu inconsistenc%s\n", static_cast<unsigned long long>(s.nFault),
           s.nFault == 1 ? "y" : "ies");
    return kToolFailed;
}

int ToolStat(int argc, char **argv) {
    if (argc != 1)
        return ToolUsage("stat");
    const char *zDb = argv[0];
    ToolDb db;
    if (db.Open(zDb, false, true) != kToolOk || db.Ready(zDb) != kToolOk)
        return kToolFailed;
    const std::string sEngine = db.Engine();
    const uint32_t iPageSize = db.PageSize();
    LhCheckStats s = {};
    bool bPages = false;
    ToolPageFile f;
    int rc = f.Borrow(db);
    if (rc == KELTO_OK && IsFileEngine(sEngine)) {
        rc = WalkPages(f, iPageSize, IgnoreFault, &s);
        if (rc != KELTO_OK)
            return ToolFail("%s: %s", zDb, WalkFailure(rc));
        bPages = true;
    }
    uint64_t nRecord = 0;
    std::vector<TableInfo> aTables;
    rc = WalkRecords(db.Db(), &nRecord, &aTables);
    if (rc != KELTO_OK)
        return ToolFail("%s: cannot walk the records: %s", zDb, ToolErrorLog(db.Db()).c_str());
    PrintLine("file", zDb);
    PrintLine("engine", sEngine);
    PrintLine("page size", Num(iPageSize));
    PrintLine("pages",
              Num(f.Size() / (iPageSize ? iPageSize : 1)) + " (" + Num(f.Size()) + " bytes)");
    PrintLine("records",
              Num(nRecord) +
                  (bPages ? " (" + Num(s.nOverflowRecord) + " in overflow pages)" : std::string()));
    if (bPages)
        PrintPageFigures(s, iPageSize);
    PrintLine("tables", Num(aTables.size()));
    for (const TableInfo &t : aTables) {
        std::string sName;
        ToolEscape(t.sName.data(), t.sName.size(), &sName);
        printf("  %-5s %s  %u entr%s\n", aTableKind[t.iType], sName.c_str(), t.nEntry,
               t.nEntry == 1 ? "y" : "ies");
    }
    if (s.nFault != 0) {
        fprintf(stderr,
                "kelto_tool: %s: the file has %llu inconsistencies, so these figures may be "
                "wrong; run 'kelto_tool check %s'\n",
                zDb, static_cast<unsigned long long>(s.nFault), zDb);
        return kToolFailed;
    }
    return kToolOk;
}
