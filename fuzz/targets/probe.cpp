// Probing an existing database file (see probe.h).
#include "fuzz/targets/probe.h"

#include <algorithm>
#include <set>

namespace {

// Record data may arrive in several chunks, so each one is appended to the std::string behind
// pUserData. Returning KELTO_OK asks for the next chunk; any other value would stop the delivery.
int AppendBytes(const void *pData, unsigned int nLen, void *pUserData) {
    static_cast<std::string *>(pUserData)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}

// Keeps the first broken rule.
struct Rules {
    // Held as a bare pointer and handed out later through FuzzProbe, so a text given to Break must
    // outlive this object.
    const char *zFinding = nullptr;
    void Break(const char *z) {
        if (zFinding == nullptr)
            zFinding = z;
    }
    // Returns rc unchanged, so a call can be wrapped where it stands. An ordinary failure such as
    // KELTO_NOTFOUND is no finding; only a value FuzzIsResultCode rejects is.
    int Code(int rc) {
        if (!FuzzIsResultCode(rc))
            Break("a raw-record call returned a code that is not a result code");
        return rc;
    }
    void Walk(const FuzzWalk &w) {
        if (w.zFinding)
            Break(w.zFinding);
    }
};

// The same record through the three fetch calls: they must agree.
void FetchEveryWay(kelto *pDb, const std::string &zKey, Rules *pRules) {
    const int nKey = int(zKey.size());
    // Starts negative so that a call which returns KELTO_OK without storing a length is caught
    // below.
    kelto_int64 nLen = -1;
    const int rcLen = pRules->Code(kelto_kv_fetch(pDb, zKey.data(), nKey, nullptr, &nLen));
    std::string zByCallback;
    const int rcCb =
        pRules->Code(kelto_kv_fetch_callback(pDb, zKey.data(), nKey, AppendBytes, &zByCallback));
    // Either call may fail on a damaged file, and then there is nothing to compare; the codes
    // themselves have been checked by now.
    if (rcLen != KELTO_OK || rcCb != KELTO_OK)
        return;
    // The negative test comes first because the cast to unsigned would turn -1 into a huge length
    // that no data exceeds.
    if (nLen < 0 || zByCallback.size() > kelto_uint64(nLen))
        pRules->Break("a record's data is longer than its reported length");
    // A buffer of the reported length, with a guard byte the fetch must leave alone.
    const size_t nBuf = std::min<size_t>(size_t(nLen < 0 ? 0 : nLen), size_t(1) << 20);
    // The reported length comes from the file, so the buffer is capped at 1 MiB. A length of 5
    // gives six bytes, with the guard at index 5.
    std::string zBuf(nBuf + 1, '\x5a');
    kelto_int64 nCap = kelto_int64(nBuf);
    const int rc = pRules->Code(kelto_kv_fetch(pDb, zKey.data(), nKey, zBuf.data(), &nCap));
    // The guard and the returned count are checked even when the fetch failed. Contents are
    // compared only when the whole record fits, since a copy cut at the cap would differ from the
    // callback's full data.
    if (zBuf[nBuf] != '\x5a' || nCap < 0 || kelto_uint64(nCap) > nBuf)
        pRules->Break("kelto_kv_fetch wrote past the buffer it was given");
    else if (rc == KELTO_OK && kelto_uint64(nLen) <= nBuf &&
             zBuf.compare(0, size_t(nCap), zByCallback) != 0)
        pRules->Break("kelto_kv_fetch and kelto_kv_fetch_callback disagree on a record");
}

// Stores a record and reads it back: what a store reported as done must be there.
void StoreAndCheck(kelto *pDb, const std::string &zKey, const std::string &zData, Rules *pRules) {
    const int rc = pRules->Code(kelto_kv_store(pDb, zKey.data(), int(zKey.size()), zData.data(),
                                               kelto_int64(zData.size())));
    // A refused store is allowed, for example on a damaged file or with KELTO_LIMIT; only a store
    // that claims success is held to its word.
    if (rc != KELTO_OK)
        return;
    std::string z;
    const int rcFetch =
        pRules->Code(kelto_kv_fetch_callback(pDb, zKey.data(), int(zKey.size()), AppendBytes, &z));
    // z may hold just part of the data when the fetch fails, so it is compared on KELTO_OK alone.
    // Failures other than KELTO_NOTFOUND are let pass.
    if (rcFetch == KELTO_OK && z != zData)
        pRules->Break("a stored record reads back with other data");
    else if (rcFetch == KELTO_NOTFOUND)
        pRules->Break("a stored record is not found");
}

// A table's name from its header record key "kt<type><name>", or empty.
std::string TableName(const std::string &zKey, char *pType) {
    // Four bytes is the shortest match: the prefix, a type digit and one byte of name. "kt2s"
    // gives type '2' and the quoted form of "s"; *pType is left alone when the key does not match.
    if (zKey.size() < 4 || zKey[0] != 'k' || zKey[1] != 't' || zKey[2] < '1' || zKey[2] > '3')
        return "";
    *pType = zKey[2];
    return FuzzQuote(zKey.substr(3));
}

// The results of FuzzExec are dropped, because a command may well fail on a damaged record; what
// counts as broken comes back through zFinding.
void RunCommands(kelto *pDb, const std::vector<FuzzRecord> &aRec, Rules *pRules) {
    const char *zFinding = nullptr;
    for (const FuzzRecord &r : aRec) {
        const std::string zKey = FuzzQuote(r.zKey);
        if (!zKey.empty())
            (void)FuzzExec(pDb, "GET " + zKey + "; STRLEN " + zKey + "; EXISTS " + zKey, &zFinding);
        char cType = 0;
        const std::string zName = TableName(r.zKey, &cType);
        if (zName.empty())
            continue;
        // The leading blank lets the name be joined straight to a command word, as in "HLEN" + "
        // h".
        const std::string n = " " + zName;
        // TableName lets through '1' to '3' only, so the last branch is reached by '3' alone. Each
        // branch reads the table first and changes it afterwards.
        if (cType == '1')
            (void)FuzzExec(pDb,
                           "HGETALL" + n + "; HKEYS" + n + "; HVALS" + n + "; HLEN" + n + "; HSET" +
                               n + " fz v; HDEL" + n + " fz",
                           &zFinding);
        else if (cType == '2')
            (void)FuzzExec(pDb,
                           "SMEMBERS" + n + "; SCARD" + n + "; SPEEK" + n + "; SADD" + n +
                               " fz; SREM" + n + " fz; SPOP" + n,
                           &zFinding);
        else
            (void)FuzzExec(pDb, "LLEN" + n + "; LINDEX" + n + " 0; LPUSH" + n + " fz; LPOP" + n,
                           &zFinding);
    }
    (void)FuzzExec(pDb, "TABLE_LIST; HSET fzh f v; SADD fzs a b; LPUSH fzl x y; INCR fzn",
                   &zFinding);
    if (zFinding)
        pRules->Break(zFinding);
}

// At most this many records are fetched and handed to commands one by one.
constexpr size_t kProbedRecords = 48;

} // namespace

// The order matters: the walks and fetches see the records as found, and only then do commands and
// raw writes change them. For a file of 4096 bytes the step limit given to the walks is 4096 / 16
// + 256 = 512.
FuzzProbe FuzzProbeDatabase(const std::string &zDb) {
    FuzzProbe p;
    Rules rules;
    // Every record takes a cell of at least 27 bytes of the file; the probe adds a few.
    const size_t nMaxSteps = FuzzReadFile(zDb).size() / 16 + 256;
    kelto *pDb = nullptr;
    // kelto_open does not touch the file yet, so a file that is no database shows up in the first
    // walk rather than here.
    if (rules.Code(kelto_open(&pDb, zDb.c_str())) != KELTO_OK) {
        p.zFinding = rules.zFinding;
        return p;
    }
    p.sFirstWalk = FuzzWalkForward(pDb, nMaxSteps, false);
    rules.Walk(p.sFirstWalk);
    // Must stay ahead of every writing step: KeltoFuzzWal compares this image with the database it
    // supplied to prove that opening and recovery left the file alone.
    p.zImageAfterWalk = FuzzReadFile(zDb);
    rules.Walk(FuzzWalkBackward(pDb, nMaxSteps));

    std::vector<FuzzRecord> aProbe;
    // A damaged file can yield the same key more than once, and each key is probed once. The size
    // test comes first, so nothing is inserted after the 48th key.
    std::set<std::string> aSeen;
    for (const FuzzRecord &r : p.sFirstWalk.aRecord)
        if (aProbe.size() < kProbedRecords && aSeen.insert(r.zKey).second)
            aProbe.push_back(r);
    for (const FuzzRecord &r : aProbe)
        FetchEveryWay(pDb, r.zKey, &rules);
    RunCommands(pDb, aProbe, &rules);
    for (size_t i = 0; i < aProbe.size(); i++) {
        const std::string &zKey = aProbe[i].zKey;
        // Record 0 is appended to, record 1 deleted, record 2 left as it is, and so on in threes.
        // Only the codes are checked, since the commands above may already have changed or removed
        // the record.
        if (i % 3 == 0)
            (void)rules.Code(kelto_kv_append(pDb, zKey.data(), int(zKey.size()), "+", 1));
        else if (i % 3 == 1)
            (void)rules.Code(kelto_kv_delete(pDb, zKey.data(), int(zKey.size())));
    }
    StoreAndCheck(pDb, "fuzz-small", "some data", &rules);
    StoreAndCheck(pDb, "fuzz-long", std::string(1500, 'L'), &rules);
    StoreAndCheck(pDb, std::string(700, 'K'), "long key", &rules);
    // The same key again, so this replaces nine bytes of data with none; an empty record must
    // still be found.
    StoreAndCheck(pDb, "fuzz-small", "", &rules);
    rules.Walk(FuzzWalkForward(pDb, nMaxSteps, true));
    // Kept because only a successful commit obliges the file to open and walk again.
    const int rcCommit = rules.Code(kelto_commit(pDb));
    (void)rules.Code(kelto_close(pDb));

    // The file a successful commit left must open and walk to its end.
    if (rcCommit == KELTO_OK && rules.Code(kelto_open(&pDb, zDb.c_str())) == KELTO_OK) {
        rules.Walk(FuzzWalkForward(pDb, nMaxSteps, false));
        (void)rules.Code(kelto_close(pDb));
    }
    // Copied last, so that it includes what the close and the second opening found.
    p.zFinding = rules.zFinding;
    return p;
}

FuzzProbe FuzzProbeWithFileBeside(const std::string &zDir, const char *zName,
                                  const std::string &zDbBytes, const char *zSuffix,
                                  const uint8_t *pData, size_t nData) {
    const std::string zDb = FuzzPath(zDir, zName);
    // Clears leftovers of an earlier run before the new pair of files is written.
    FuzzRemoveDatabase(zDb);
    FuzzWriteFile(zDb, zDbBytes.data(), zDbBytes.size());
    FuzzWriteFile(zDb + zSuffix, pData, nData);
    FuzzProbe p;
    if (FuzzRestartLibrary(4096) != KELTO_OK) {
        p.zFinding = "the library does not start";
        return p;
    }
    p = FuzzProbeDatabase(zDb);
    (void)kelto_lib_shutdown();
    // Comes after the shutdown, which closes any handle still open on the files.
    FuzzRemoveDatabase(zDb);
    return p;
}
