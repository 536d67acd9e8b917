// Seed inputs made by the library itself: command scripts over every command family, sound
// database files of several shapes and page sizes, the hot journal of the journal target and the
// write-ahead log of the log target.
#include "fuzz/targets/fuzz_targets.h"
#include "fuzz/targets/fuzz_support.h"
#include "fuzz/targets/hot_pair.h"
#include "fuzz/targets/wal_pair.h"

namespace {

// Scripts of the commands target; each runs at the page sizes named by its first byte.
constexpr const char *aScript[] = {
    "SET name Alice\nGET name\nAPPEND name Smith\nSTRLEN name\nEXISTS name\nDEL name\nGET name",
    "MSET a 1 b 2 c 3\nMGET a b c d\nSETNX a 9\nMSETNX d 4 a 5\nGETSET b 7\nCOPY a e\nMOVE b f\n"
    "GET e; GET f; GET b\nREMOVE c; EXISTS c",
    "SET n 10\nINCR n\nDECR n\nINCRBY n 0x10\nDECRBY n 017\nINCRBY n 9223372036854775807\n"
    "INCR missing\nDECRBY n -5\nINCR n; INCR n; GET n",
    "HSET h f1 v1\nHSET h f2 v2\nHMSET h f3 v3 f4 v4\nHSETNX h f1 x\nHGET h f1\nHEXISTS h f9\n"
    "HLEN h\nHMGET h f1 f2 f9\nHKEYS h\nHVALS h\nHGETALL h\nHDEL h f2\nHGETALL h",
    "SADD s a b c a\nSCARD s\nSISMEMBER s b\nSMEMBERS s\nSPEEK s\nSTOP s\nSREM s b\nSPOP s\n"
    "SADD t c d\nSDIFF s t\nSINTER s t\nSLEN s",
    "LPUSH l x y z\nLLEN l\nLINDEX l 0\nLINDEX l 2\nLINDEX l 9\nLPOP l\nLPOP l\nLLEN l",
    "BEGIN\nSET k v\nCOMMIT\nSET k w\nROLLBACK\nGET k\nHSET h a b\nROLLBACK\nHGETALL h",
    "MD5 abc\nSHA1 abc\nCRC32 abc\nBASE64 'hello world'\nBASE64_DEC aGVsbG8=\nSOUNDEX Robert\n"
    "SIZE_FMT 1048576\nGETCSV 'a,b,\"c d\"'\nSTRIP_TAG '<b>bold</b> text'\nSTR_SPLIT abcdef 2",
    "ECHO 1; ECHO 2\nPRINT 'it\\'s'\nECHO 08; ECHO 017; ECHO 0b101; ECHO 1e3; ECHO 12abc\n"
    "CMD_LIST\nTABLE_LIST\nKELTO\nOS\nRAND\nGETRANDMAX\nRANDSTR 8\nTIME\nDATE\nABORT; ECHO no",
    "SET big "
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
    "APPEND big "
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
    "STRLEN big\nGET big\nSET k1 1; SET k2 2; SET k3 3; SET k4 4; SET k5 5; SET k6 6; SET k7 7\n"
    "SET k8 8; SET k9 9; SET k10 10; SET k11 11; SET k12 12; SET k13 13; SET k14 14\n"
    "DEL k3; DEL k7; MGET k1 k3 k14",
};

void AddScripts(std::vector<KeltoFuzzSeed> *pOut) {
    // Counts seeds, not scripts: the first script becomes script-0 and script-1, the second
    // script-2 and script-3.
    int i = 0;
    for (const char *z : aScript) {
        for (char cPage : {'\0', '\3'}) {
            KeltoFuzzSeed s;
            s.zName = "script-" + std::to_string(i++);
            // The count-and-character constructor keeps '\0' as a real first byte; made from a C
            // string, the seed would lose it.
            s.zBytes = std::string(1, cPage) + z;
            pOut->push_back(s);
        }
    }
}

// Passes both lengths explicitly, so the bytes are stored as they are and empty data is allowed.
int Store(kelto *pDb, const std::string &zKey, const std::string &zData) {
    return kelto_kv_store(pDb, zKey.data(), int(zKey.size()), zData.data(),
                          kelto_int64(zData.size()));
}

// The shapes of the database seeds.
enum class Shape { Small, Overflow, Tables, Deleted, Split };

// Stops at the first failure and returns its code. Nothing is committed here: the transaction
// stays open for the kelto_close in AddDatabases to commit.
int Fill(kelto *pDb, Shape e) {
    int rc = KELTO_OK;
    switch (e) {
    case Shape::Small:
        for (int i = 0; i < 12 && rc == KELTO_OK; i++)
            rc = Store(pDb, "key" + std::to_string(i), "value " + std::to_string(i));
        break;
    case Shape::Overflow:
        // Covers short, long data, long key, and both long at once. At 512 bytes a page, the last
        // three each exceed a page; at 1024, the records of 1809 and 2000 bytes still do, while
        // the one of 908 does not.
        rc = Store(pDb, "short", "data");
        if (rc == KELTO_OK)
            rc = Store(pDb, "long data", std::string(1800, 'd'));
        if (rc == KELTO_OK)
            rc = Store(pDb, std::string(900, 'k'), "long key");
        if (rc == KELTO_OK)
            rc = Store(pDb, std::string(700, 'q'), std::string(1300, 'e'));
        break;
    case Shape::Tables:
        // Two hashes, a set, a list and a plain record; the later SADD and LPUSH extend tables
        // that exist already. A command's own failure does not show in rc, only a failure of the
        // text as a whole.
        rc = kelto_exec_fmt(pDb, "HSET h f1 v1; HSET h f2 v2; SADD s a b c; LPUSH l x y z; "
                                 "SET plain text; HSET h2 k v; SADD s 42; LPUSH l 7");
        break;
    case Shape::Deleted:
        // The data lengths cycle through 30, 70 and 110 bytes, so the deletions below free cells
        // of different sizes.
        for (int i = 0; i < 20 && rc == KELTO_OK; i++)
            rc = Store(pDb, "d" + std::to_string(i), std::string(size_t(30 + 40 * (i % 3)), 'x'));
        for (int i = 0; i < 3 && rc == KELTO_OK; i++)
            rc = Store(pDb, "o" + std::to_string(i), std::string(1200, 'o'));
        // Removes d0, d2 and so on up to d18, ten of the twenty, which leaves live records among
        // the freed ones.
        for (int i = 0; i < 20 && rc == KELTO_OK; i += 2)
            rc = kelto_kv_delete(pDb, ("d" + std::to_string(i)).c_str(),
                                 int(("d" + std::to_string(i)).size()));
        // Takes away one of the three 1200-byte records, each longer than a 512-byte page, and
        // keeps the other two.
        if (rc == KELTO_OK)
            rc = kelto_kv_delete(pDb, "o1", 2);
        break;
    case Shape::Split:
        // With cells of at least 27 bytes, 160 records need 4320 bytes or more, over eight pages
        // of 512, so the store has to grow well past its first pages.
        for (int i = 0; i < 160 && rc == KELTO_OK; i++)
            rc = Store(pDb, "split" + std::to_string(i), std::to_string(i * i));
        break;
    }
    return rc;
}

void AddDatabases(const std::string &zDir, std::vector<KeltoFuzzSeed> *pOut) {
    struct Kind {
        const char *zName;
        Shape eShape;
        int iPageSize;
    };
    // The overflow and tables shapes appear twice because the page size changes how the same
    // records are laid out.
    static constexpr Kind aKind[] = {
        {"small-512", Shape::Small, 512},     {"overflow-512", Shape::Overflow, 512},
        {"tables-512", Shape::Tables, 512},   {"deleted-512", Shape::Deleted, 512},
        {"split-512", Shape::Split, 512},     {"overflow-1024", Shape::Overflow, 1024},
        {"tables-4096", Shape::Tables, 4096},
    };
    const std::string zDb = FuzzPath(zDir, "seed.db");
    for (const Kind &k : aKind) {
        // Each round reuses the one path, and an existing file would keep its old page size and
        // records.
        FuzzRemoveDatabase(zDb);
        kelto *pDb = nullptr;
        // The page size can be set only while the library is not initialised, hence a restart for
        // each kind. A kind that cannot be opened is skipped and the others still go ahead.
        if (FuzzRestartLibrary(k.iPageSize) != KELTO_OK ||
            kelto_open(&pDb, zDb.c_str()) != KELTO_OK)
            continue;
        const int rc = Fill(pDb, k.eShape);
        // The close stands first in the condition so that it runs even when Fill failed. It also
        // commits, so the file is read only after it; a kind with either failure gives no seed.
        if (kelto_close(pDb) == KELTO_OK && rc == KELTO_OK)
            pOut->push_back({k.zName, FuzzReadFile(zDb)});
    }
    (void)kelto_lib_shutdown();
    FuzzRemoveDatabase(zDb);
}

} // namespace

// A target name that matches none of the branches gives an empty list.
std::vector<KeltoFuzzSeed> KeltoFuzzSeeds(const std::string &zTarget, const std::string &zDir) {
    std::vector<KeltoFuzzSeed> a;
    FuzzMakeDir(zDir);
    if (zTarget == "commands") {
        AddScripts(&a);
    } else if (zTarget == "database") {
        AddDatabases(zDir, &a);
    } else if (zTarget == "journal") {
        // A pair that could not be made carries a finding and adds no seed; the target itself
        // reports that finding when it runs.
        const FuzzHotPair &pair = FuzzTheHotPair(zDir);
        if (!pair.zFinding)
            a.push_back({"hot", pair.zJournal});
        (void)kelto_lib_shutdown();
    } else if (zTarget == "wal") {
        // The pair lives as long as the process, so its log can still be copied from here. Making
        // it leaves the library running, hence the shutdown afterwards.
        const FuzzWalPair &pair = FuzzTheWalPair(zDir);
        if (!pair.zFinding)
            a.push_back({"log", pair.zLog});
        (void)kelto_lib_shutdown();
    }
    return a;
}
