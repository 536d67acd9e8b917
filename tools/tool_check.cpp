// kelto_tool check and stat: the linear hash engine's file check over the file's own pages
// (each inconsistency printed as "page P offset O: what"), and the figures of a file from the
// same walk and from a walk over its records.
#include "tools/kelto_tool.h"

#include "core/library.h"
#include "engines/lhash_check.h"
#include "kv/table_store.h"

#include <string.h>

#include <algorithm>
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

void PrintFault(void *, uint64_t iPage, uint32_t iOfft, const char *zText) {
    printf("page %llu offset %u: %s\n", static_cast<unsigned long long>(iPage), iOfft, zText);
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
    // A normal end of the loop is KELTO_DONE, turned into KELTO_OK at the bottom; other results
    // are passed on as failures. Each continue below drops a record as a table candidate, but it
    // has already been counted.
    for (rc = kelto_kv_cursor_first(pCursor); rc == KELTO_OK; rc = kelto_kv_cursor_next(pCursor)) {
        ++*pnRecord;
        char aKey[3];
        // nKey goes in as the buffer's room and comes back as a length. Three bytes are enough to
        // reject most keys without fetching them whole.
        int nKey = sizeof(aKey);
        kelto_int64 nData = 0;
        // The cheap prefix test runs before the data's size is asked for. The digit must be 1 to
        // 3, because ToolStat uses the type as an index into its names. An ordinary record may
        // have such a key too, hence the further tests on size and magic bytes.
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
        // The key is now sized with a null buffer, then fetched whole. A length below 4 would
        // leave no name after the three prefix bytes.
        if (kelto_kv_cursor_key(pCursor, nullptr, &nKey) != KELTO_OK || nKey < 4)
            continue;
        sKey.resize(size_t(nKey));
        if (kelto_kv_cursor_key(pCursor, sKey.data(), &nKey) != KELTO_OK)
            continue;
        // Key "kt2tags" gives name "tags" and type 2. The entry count is the big-endian 32-bit
        // number at byte 6 of the header.
        pTables->push_back({sKey.substr(3), aKey[2] - '0', OvBigEndianGet32(aData + 6)});
    }
    (void)kelto_kv_cursor_close(pCursor);
    // Cursor order isn't relied on, so the listing is sorted here.
    std::sort(pTables->begin(), pTables->end());
    return rc == KELTO_DONE ? KELTO_OK : rc;
}

void PrintLine(const char *zName, const std::string &sValue) {
    printf("%-16s%s\n", zName, sValue.c_str());
}

std::string Num(uint64_t v) {
    return std::to_string(v);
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
    // A lock held elsewhere says nothing about the file's contents, so it is told apart before a
    // missing header is counted as an inconsistency.
    if (iOpenRc == KELTO_BUSY)
        return ToolFail("%s: the database is locked by another process", zDb);
    // Without a header neither page size nor engine is known, so no walk is possible. The refusal
    // is printed in the walk's own format and counted as one finding.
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
    // Copied now, since the handle and its log are gone after the Close below.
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
    // The engine may refuse a file in which the walk finds nothing wrong. Counting the refusal as
    // a fault keeps the exit status from being success.
    if (s.nFault == 0 && iOpenRc != KELTO_OK) {
        PrintFault(nullptr, 1, 0, ("the engine refuses the file: " + sRefusal).c_str());
        s.nFault = 1;
    }
    // Success prints no summary.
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
    // Zeroed because the walk may be skipped, and nFault is still tested at the end.
    LhCheckStats s = {};
    bool bPages = false;
    ToolPageFile f;
    int rc = f.Borrow(db);
    // For another engine, or when the file can't be borrowed, the page figures are left out and
    // the records are still walked.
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
    // The division drops a partial last page: 10000 bytes at 4096 count as 2 pages. The exact byte
    // size stands beside it.
    PrintLine("pages",
              Num(f.Size() / (iPageSize ? iPageSize : 1)) + " (" + Num(f.Size()) + " bytes)");
    PrintLine("records",
              Num(nRecord) +
                  (bPages ? " (" + Num(s.nOverflowRecord) + " in overflow pages)" : std::string()));
    if (bPages)
        PrintPageFigures(s, iPageSize);
    PrintLine("tables", Num(aTables.size()));
    // Indexed by the type digit, 1 to 3; entry 0 is a filler.
    static const char *const aKind[] = {"", "hash", "set", "list"};
    for (const TableInfo &t : aTables) {
        std::string sName;
        // Table names may hold arbitrary bytes, so they are escaped as in a dump.
        ToolEscape(t.sName.data(), t.sName.size(), &sName);
        printf("  %-5s %s  %u entr%s\n", aKind[t.iType], sName.c_str(), t.nEntry,
               t.nEntry == 1 ? "y" : "ies");
    }
    // The figures are printed first and then qualified on standard error, so standard output keeps
    // its form while the exit status tells of the failure.
    if (s.nFault != 0) {
        fprintf(stderr,
                "kelto_tool: %s: the file has %llu inconsistencies, so these figures may be "
                "wrong; run 'kelto_tool check %s'\n",
                zDb, static_cast<unsigned long long>(s.nFault), zDb);
        return kToolFailed;
    }
    return kToolOk;
}
