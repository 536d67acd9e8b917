// The command text target: each line runs on an in-memory database and on a file database.
// Both must answer alike (same codes, same results) except for commands whose results depend
// on the clock or the random generator, and once a "ROLLBACK" was seen (an in-memory database
// keeps its changes) or a "kt" key may have been named (on a file, plain records share their key
// space with the tables' records, whose keys start with "kt"; in memory tables have no records).
// At the end the file is committed and reopened, and its tables and plain records must be those
// the in-memory database holds.
#include "fuzz/targets/fuzz_targets.h"
#include "fuzz/targets/fuzz_support.h"

#include <algorithm>

namespace {

constexpr int aPageSize[] = {512, 1024, 4096, 65536};
// More lines than this are not run: the text is long enough to exercise anything by then.
constexpr size_t kMaxLines = 256;

// Appends each result with its type to a transcript.
int Transcribe(kelto_value *pResult, void *pUserData) {
    auto *pOut = static_cast<std::string *>(pUserData);
    int nLen = 0;
    const char *z = kelto_value_to_string(pResult, &nLen);
    pOut->append(kelto_value_is_array(pResult) ? "a:" : kelto_value_is_null(pResult) ? "n:" : "s:");
    if (z && nLen > 0)
        pOut->append(z, size_t(nLen));
    pOut->push_back('\n');
    return KELTO_OK;
}

struct Side {
    kelto *pDb = nullptr;
    std::string zOut;
    int Run(const std::string &zLine, const char **pzFinding) {
        zOut.clear();
        return FuzzExec(pDb, zLine, pzFinding);
    }
};

int Open(Side *p, const char *zPath) {
    int rc = kelto_open(&p->pDb, zPath);
    if (rc == KELTO_OK)
        rc = kelto_config(p->pDb, KELTO_CFG_RESULT_CONSUMER, Transcribe, &p->zOut);
    return rc;
}

bool Contains(const std::string &z, const char *zWord) {
    return z.find(zWord) != std::string::npos;
}

// Results that depend on the clock or the random generator.
bool Unrepeatable(const std::string &zLine) {
    return Contains(zLine, "RAND") || Contains(zLine, "TIME") || Contains(zLine, "DATE");
}

// Everything a table shows through the commands, for each table the in-memory side holds.
std::string DumpTables(Side *pSide, const std::vector<std::string> &aName, const char **pzF) {
    std::string zAll;
    for (const std::string &zName : aName) {
        const std::string n = " " + zName;
        (void)pSide->Run("HGETALL" + n + "; SMEMBERS" + n + "; LLEN" + n, pzF);
        zAll += pSide->zOut;
        for (int i = 0; i < 64; i++) {
            (void)pSide->Run("LINDEX" + n + " " + std::to_string(i), pzF);
            zAll += pSide->zOut;
        }
    }
    return zAll;
}

// The names of the in-memory side's tables, quoted for command text.
std::vector<std::string> TableNames(kelto *pDb) {
    std::vector<std::string> a;
    if (kelto_exec(pDb, "TABLE_LIST", 10) != KELTO_OK)
        return a;
    kelto_value *pList = nullptr;
    if (kelto_exec_result(pDb, &pList) != KELTO_OK || !kelto_value_is_array(pList))
        return a;
    for (unsigned i = 0; i < kelto_array_count(pList) && a.size() < 32; i++) {
        int nLen = 0;
        const char *z = kelto_value_to_string(kelto_array_fetch(pList, i), &nLen);
        const std::string zName = FuzzQuote(std::string(z ? z : "", size_t(nLen < 0 ? 0 : nLen)));
        if (!zName.empty())
            a.push_back(zName);
    }
    return a;
}

// Plain records of the in-memory side must be in the file; the file has only table records
// ("kt" keys) besides.
const char *CompareRecords(const std::vector<FuzzRecord> &aMem,
                           const std::vector<FuzzRecord> &aFile) {
    for (const FuzzRecord &r : aMem)
        if (!std::binary_search(aFile.begin(), aFile.end(), r))
            return "a record of the in-memory database is missing from the reopened file";
    for (const FuzzRecord &r : aFile)
        if (r.zKey.compare(0, 2, "kt") != 0 && !std::binary_search(aMem.begin(), aMem.end(), r))
            return "the reopened file holds a record the in-memory database does not";
    return nullptr;
}

} // namespace

const char *KeltoFuzzCommands(const uint8_t *pData, size_t nData, const std::string &zDir) {
    if (nData == 0)
        return nullptr;
    const std::string zDb = FuzzPath(zDir, "commands.db");
    FuzzRemoveDatabase(zDb);
    if (FuzzRestartLibrary(aPageSize[pData[0] & 3]) != KELTO_OK)
        return "the library does not start";
    Side mem, file;
    if (Open(&mem, ":mem:") != KELTO_OK || Open(&file, zDb.c_str()) != KELTO_OK)
        return "a database does not open";

    const char *zFinding = nullptr;
    bool bAlike = true; // the two sides are expected to agree
    const std::string zText(reinterpret_cast<const char *>(pData) + 1, nData - 1);
    size_t iStart = 0;
    for (size_t nLine = 0; iStart <= zText.size() && nLine < kMaxLines && !zFinding; nLine++) {
        size_t iEnd = zText.find('\n', iStart);
        if (iEnd == std::string::npos)
            iEnd = zText.size();
        const std::string zLine = zText.substr(iStart, iEnd - iStart);
        iStart = iEnd + 1;
        bAlike = bAlike && !Contains(zLine, "ROLLBACK") && !Contains(zLine, "kt");
        const int rcMem = mem.Run(zLine, &zFinding);
        const int rcFile = file.Run(zLine, &zFinding);
        if (bAlike && rcMem != rcFile)
            zFinding = "a line ends with another code on a file than in memory";
        else if (bAlike && !Unrepeatable(zLine) && mem.zOut != file.zOut)
            zFinding = "a line gives other results on a file than in memory";
    }

    std::vector<std::string> aTable = TableNames(mem.pDb);
    std::string zMemTables = DumpTables(&mem, aTable, &zFinding);
    const FuzzWalk memWalk = FuzzWalkForward(mem.pDb, 1u << 20, false);
    if (kelto_close(mem.pDb) != KELTO_OK && !zFinding)
        zFinding = "closing the in-memory database fails";
    const int rcClose = kelto_close(file.pDb);
    if (!zFinding && bAlike && rcClose != KELTO_OK)
        zFinding = "committing the file database at close fails";
    if (!zFinding && memWalk.zFinding)
        zFinding = memWalk.zFinding;

    Side again;
    if (!zFinding && Open(&again, zDb.c_str()) != KELTO_OK)
        zFinding = "the committed file does not open again";
    if (!zFinding) {
        const FuzzWalk fileWalk = FuzzWalkForward(again.pDb, 1u << 20, false);
        if (fileWalk.zFinding)
            zFinding = fileWalk.zFinding;
        else if (bAlike && fileWalk.rc != memWalk.rc)
            zFinding = "walking the reopened file ends with another code than in memory";
        else if (bAlike)
            zFinding = CompareRecords(FuzzSorted(memWalk.aRecord), FuzzSorted(fileWalk.aRecord));
        if (!zFinding && bAlike && DumpTables(&again, aTable, &zFinding) != zMemTables)
            zFinding = "the reopened file's tables differ from the in-memory ones";
    }
    if (again.pDb)
        (void)kelto_close(again.pDb);
    (void)kelto_lib_shutdown();
    FuzzRemoveDatabase(zDb);
    return zFinding;
}
