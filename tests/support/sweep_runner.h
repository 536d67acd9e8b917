// The runner of the fault sweeps: makes one library call at a time on a handle, checks its
// result code against what the call may return, and keeps the model of what the database may
// hold (sweep_model.h) in step with what each call reported.
//
// A call during which no failure was injected must behave as on a sound system: its usual
// result code, and reads that show a value the model allows. A call during which one was injected
// may also return the codes the injected failure surfaces as (or KELTO_ABORT); when it reports
// success its change must be there, otherwise the change may or may not have been made, but
// nothing else. When the handle says that its transaction must be rolled back (a failed commit,
// or an error log line asking for it), the runner rolls back, as a host would.
//
// For a file database the model keeps the committed states (what a reopened file may hold) and
// the pending ones (what the handle shows); a failed commit may have become durable or not, so
// both sides stay possible. An in-memory database has pending states only, compared with the
// handle before it closes.
#ifndef KELTO_TESTS_SUPPORT_SWEEP_RUNNER_H
#define KELTO_TESTS_SUPPORT_SWEEP_RUNNER_H

#include "core/handle.h"
#include "pager/pager.h"
#include "tests/support/sweep_model.h"

#include <cstring>
#include <filesystem>

namespace sweep {

// The failure source a sweep installs.
class FaultProbe {
  public:
    virtual ~FaultProbe() = default;
    // Failures injected since the sweep armed the source.
    virtual long Injected() const = 0;
    // Whether an injected failure may surface as this result code.
    virtual bool Surfaces(int rc) const = 0;
    // The injected call, for messages.
    virtual std::string Call() const = 0;

    // While paused (pauses nest), requests pass through uncounted: the runner reads results and
    // compares states then.
    void Pause() {
        if (nPause_++ == 0)
            Hold();
    }
    void Resume() {
        if (--nPause_ == 0)
            Release();
    }

  protected:
    virtual void Hold() = 0;
    virtual void Release() = 0;

  private:
    int nPause_ = 0;
};

// The probe of the running sweep, paused while results are read.
inline FaultProbe *gSweepProbe = nullptr;

class ProbePause {
  public:
    ProbePause() : p_(gSweepProbe) {
        if (p_)
            p_->Pause();
    }
    ~ProbePause() {
        if (p_)
            p_->Resume();
    }
    ProbePause(const ProbePause &) = delete;
    ProbePause &operator=(const ProbePause &) = delete;

  private:
    FaultProbe *p_;
};

// What a call said about its change.
enum class Report { Success, Failure, Unknown };

// What a read showed.
struct Seen {
    enum Kind { Found, Absent, Failed, AbsentOrFailed } eKind;
    Value v;
};

// ---------------------------------------------------------------- reading a handle

inline int AppendToString(const void *pData, unsigned int nLen, void *pUser) {
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}

inline kelto_value *Result(kelto *pDb) {
    kelto_value *pRes = nullptr;
    (void)kelto_exec_result(pDb, &pRes);
    return pRes;
}
inline std::string Text(kelto_value *pVal) {
    ProbePause pause;
    int n = 0;
    const char *z = kelto_value_to_string(pVal, &n);
    return z ? std::string(z, size_t(n)) : std::string();
}

inline Seen FromRc(int rc, const std::string &zData) {
    if (rc == KELTO_OK)
        return {Seen::Found, zData};
    return {rc == KELTO_NOTFOUND ? Seen::Absent : Seen::Failed, std::nullopt};
}

// A record through the fetch with a consumer.
inline Seen ReadRecord(kelto *pDb, const std::string &zKey, int *pRc) {
    std::string z;
    *pRc = kelto_kv_fetch_callback(pDb, zKey.data(), int(zKey.size()), AppendToString, &z);
    return FromRc(*pRc, z);
}

// A record through the fetch into a buffer, after the length query.
inline Seen ReadRecordBuffer(kelto *pDb, const std::string &zKey, int *pRc) {
    kelto_int64 nLen = -1;
    *pRc = kelto_kv_fetch(pDb, zKey.data(), int(zKey.size()), nullptr, &nLen);
    if (*pRc != KELTO_OK)
        return FromRc(*pRc, "");
    std::string z(size_t(nLen) + 16, '\0');
    kelto_int64 nBuf = kelto_int64(z.size());
    *pRc = kelto_kv_fetch(pDb, zKey.data(), int(zKey.size()), z.data(), &nBuf);
    if (*pRc == KELTO_OK && nBuf != nLen)
        return {Seen::Failed, std::nullopt};
    z.resize(size_t(nBuf));
    return FromRc(*pRc, z);
}

// A command's array result as lines ("<null>" for a null element), or nothing for a null result.
inline std::optional<std::vector<std::string>> ArrayLines(kelto_value *pRes) {
    ProbePause pause;
    if (kelto_value_is_null(pRes) || !kelto_value_is_array(pRes))
        return std::nullopt;
    std::vector<std::string> a;
    for (unsigned i = 0; i < kelto_array_count(pRes); i++) {
        kelto_value *pItem = kelto_array_fetch(pRes, i);
        a.push_back(pItem == nullptr || kelto_value_is_null(pItem) ? "<null>" : Text(pItem));
    }
    return a;
}

// A result as text: "<null>", the text of a scalar, or an array's elements one a line (sorted
// with bSorted).
inline std::string ResultLines(kelto_value *pRes, bool bSorted) {
    const auto a = ArrayLines(pRes);
    if (a) {
        std::vector<std::string> aLine = *a;
        if (bSorted)
            std::sort(aLine.begin(), aLine.end());
        std::string z;
        for (const std::string &zLine : aLine)
            z += zLine + "\n";
        return z;
    }
    return kelto_value_is_null(pRes) ? "<null>" : Text(pRes);
}

// A table through its listing command (the list through LLEN and LINDEX over its keys, which
// count up from 0 in the order of insertion). A failure shows as a missing table.
inline Seen ReadTable(kelto *pDb, const std::string &zKey, int nListKeys, int *pRc) {
    const size_t iColon = zKey.find(':');
    const std::string zKind = zKey.substr(0, iColon), zName = zKey.substr(iColon + 1);
    if (zKind == "list") {
        *pRc = kelto_exec(pDb, ("LLEN " + zName).c_str(), -1);
        if (*pRc != KELTO_OK)
            return {Seen::Failed, std::nullopt};
        const long long nLen = kelto_value_to_int64(Result(pDb));
        std::vector<std::string> a;
        for (int i = 0; i < nListKeys && *pRc == KELTO_OK; i++) {
            *pRc = kelto_exec(pDb, ("LINDEX " + zName + " " + std::to_string(i)).c_str(), -1);
            if (*pRc == KELTO_OK && !kelto_value_is_null(Result(pDb)))
                a.push_back(Text(Result(pDb)));
        }
        if (*pRc != KELTO_OK || (long long)a.size() != nLen)
            return {Seen::Failed, std::nullopt};
        return {a.empty() ? Seen::AbsentOrFailed : Seen::Found, Join(a)};
    }
    *pRc = kelto_exec(pDb, ((zKind == "hash" ? "HGETALL " : "SMEMBERS ") + zName).c_str(), -1);
    if (*pRc != KELTO_OK)
        return {Seen::Failed, std::nullopt};
    const auto a = ArrayLines(Result(pDb));
    if (!a)
        return {Seen::AbsentOrFailed, std::nullopt};
    std::vector<std::string> aLine;
    for (size_t i = 0; i < a->size(); i++) {
        if (zKind == "hash") {
            if (i + 1 >= a->size())
                return {Seen::Failed, std::nullopt};
            aLine.push_back((*a)[i] + "=" + (*a)[i + 1]);
            i++;
        } else {
            aLine.push_back((*a)[i]);
        }
    }
    const Value v = JoinSorted(aLine);
    return {v ? Seen::Found : Seen::Absent, v};
}

inline Seen ReadKey(kelto *pDb, const std::string &zKey, int nListKeys, int *pRc) {
    return IsTableKey(zKey) ? ReadTable(pDb, zKey, nListKeys, pRc) : ReadRecord(pDb, zKey, pRc);
}

// Walks every record through the engine's cursor, reading each key and data. The records
// whose keys are not table records ("kt" and more) go to *pRecords. Empty when the walk is
// sound, else what went wrong.
inline std::string WalkRecords(kelto *pDb, std::map<std::string, std::string> *pRecords) {
    const kelto_kv_methods *m = keltoPagerGetKvMethods(pDb);
    kelto_kv_cursor *c = keltoPagerGetKvCursor(pDb);
    if (m == nullptr || c == nullptr || m->xFirst == nullptr || m->xNext == nullptr)
        return "no engine cursor to walk";
    // The end shows as a code, or (engines that step off the last record) as no valid record.
    const auto xAtRecord = [&](int rc) { return rc == KELTO_OK && (!m->xValid || m->xValid(c)); };
    std::vector<std::string> aOrder;
    int rc = m->xFirst(c);
    for (int n = 0; xAtRecord(rc); n++, rc = m->xNext(c)) {
        int nKey = -1;
        kelto_int64 nData = -1;
        std::string zKey, zData;
        const int aRc[] = {m->xKeyLength(c, &nKey), m->xKey(c, AppendToString, &zKey),
                           m->xDataLength(c, &nData), m->xData(c, AppendToString, &zData)};
        for (const int iRc : aRc)
            if (iRc != KELTO_OK)
                return "record " + std::to_string(n) + " (" + zKey +
                       ") of the walk cannot be read: " + std::to_string(aRc[0]) + "/" +
                       std::to_string(aRc[1]) + "/" + std::to_string(aRc[2]) + "/" +
                       std::to_string(aRc[3]);
        if (size_t(nKey) != zKey.size() || size_t(nData) != zData.size())
            return "record " + zKey + " of the walk has lengths " + std::to_string(nKey) + "/" +
                   std::to_string(nData) + " for " + std::to_string(zKey.size()) + "/" +
                   std::to_string(zData.size()) + " bytes";
        if (zKey.compare(0, 2, "kt") != 0 && !pRecords->emplace(zKey, zData).second)
            return "the walk meets record " + zKey + " twice";
        aOrder.push_back(zKey);
    }
    if (rc != KELTO_OK && rc != KELTO_DONE && rc != KELTO_EOF && rc != KELTO_NOTFOUND)
        return "the walk ends with " + std::to_string(rc);
    // Backwards, the walk meets the same records in the exact reverse order.
    if (m->xLast && m->xPrev) {
        size_t i = aOrder.size();
        for (rc = m->xLast(c); xAtRecord(rc); rc = m->xPrev(c)) {
            std::string zKey;
            if (m->xKey(c, AppendToString, &zKey) != KELTO_OK || i == 0 || aOrder[--i] != zKey)
                return "the backward walk meets " + zKey + " out of order";
        }
        if (i != 0)
            return "the backward walk misses " + std::to_string(i) + " records";
    }
    return "";
}

// Reads every model key and walks the records; the records the walk met must be exactly the
// record keys found. Empty when the database could be read, else why not.
inline std::string ObserveAll(kelto *pDb, const std::set<std::string> &aKeys, int nListKeys,
                              Observed *pSeen) {
    pSeen->clear();
    for (const std::string &zKey : aKeys) {
        int rc = KELTO_OK;
        const Seen s = ReadKey(pDb, zKey, nListKeys, &rc);
        if (s.eKind == Seen::Failed)
            return "reading " + zKey + " failed with " + std::to_string(rc);
        (*pSeen)[zKey] = s.v;
    }
    std::map<std::string, std::string> aWalk;
    const std::string zWalk = WalkRecords(pDb, &aWalk);
    if (!zWalk.empty())
        return zWalk;
    for (const auto &[zKey, v] : *pSeen) {
        if (IsTableKey(zKey))
            continue;
        const auto it = aWalk.find(zKey);
        const Value vWalk = it == aWalk.end() ? Value() : Value(it->second);
        if (vWalk != v)
            return "the walk shows " + zKey + " as " + Describe(vWalk) + ", a fetch as " +
                   Describe(v);
        if (it != aWalk.end())
            aWalk.erase(it);
    }
    if (!aWalk.empty())
        return "the walk meets record " + aWalk.begin()->first + " that no call stored";
    return "";
}

// ---------------------------------------------------------------- the runner

// The host command of the workload: fetches the records its arguments name into an array of
// temporaries (null for a missing one), stores a record "host" saying what it did, and returns
// the array. How its store went is left in gHostStore (1: not reached).
inline int gHostStore = 1;
inline bool gHostArrayWhole = false;

inline int HostSummary(kelto_context *pCtx, int argc, kelto_value **argv) {
    gHostStore = 1;
    gHostArrayWhole = false;
    kelto_value *pArray = kelto_context_new_array(pCtx);
    kelto_value *pItem = kelto_context_new_scalar(pCtx);
    if (pArray == nullptr || pItem == nullptr) {
        kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "Out of memory");
        return kelto_result_null(pCtx);
    }
    bool bWhole = kelto_context_push_aux_data(pCtx, pArray) == KELTO_OK;
    for (int i = 0; i < argc; i++) {
        int nKey = 0;
        const char *zKey = kelto_value_to_string(argv[i], &nKey);
        std::string zData;
        const int rc = kelto_context_kv_fetch_callback(pCtx, zKey, nKey, AppendToString, &zData);
        if (rc == KELTO_OK) {
            int nItem = -1;
            kelto_value_null(pItem); // a string value would be appended to
            kelto_value_string(pItem, zData.data(), int(zData.size()));
            bWhole =
                bWhole && kelto_value_to_string(pItem, &nItem) && size_t(nItem) == zData.size();
            bWhole = bWhole && kelto_array_insert(pArray, pItem) == KELTO_OK;
        } else {
            bWhole =
                bWhole && rc == KELTO_NOTFOUND && kelto_array_insert(pArray, nullptr) == KELTO_OK;
        }
    }
    bWhole = bWhole && kelto_context_pop_aux_data(pCtx) == pArray;
    kelto_context_release_value(pCtx, pItem);
    gHostStore = kelto_context_kv_store_fmt(pCtx, "host", -1, "%d keys from %s", argc,
                                            argc ? kelto_value_to_string(argv[0], nullptr) : "");
    gHostArrayWhole = bWhole;
    return bWhole ? kelto_result_value(pCtx, pArray) : kelto_result_null(pCtx);
}

struct RunConfig {
    std::string zPath; // ":mem:" or a file
    bool bMem = false;
    int iJournalMode = -1; // KELTO_CFG_JOURNAL_MODE asked at each open (-1: the file's)
};

class Runner {
  public:
    Runner(const RunConfig &sConfig, FaultProbe &sProbe) : c_(sConfig), p_(sProbe) {
        gSweepProbe = &p_;
    }
    ~Runner() {
        if (pDb_)
            (void)kelto_close(pDb_);
        gSweepProbe = nullptr;
    }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // ---- handle and transaction steps

    void Open() {
        Begin("kelto_open");
        for (int nTry = 0; nTry < 2 && !pDb_; nTry++) { // a host tries again
            const long nBefore = p_.Injected();
            CheckRc(kelto_open(&pDb_, c_.zPath.c_str()), {KELTO_OK}, nBefore);
        }
        // Before the first access: the file's first commit records the mode.
        if (pDb_ && c_.iJournalMode >= 0 &&
            kelto_config(pDb_, KELTO_CFG_JOURNAL_MODE, c_.iJournalMode) != KELTO_OK)
            Fail("kelto_config(KELTO_CFG_JOURNAL_MODE) refused");
        if (c_.bMem)
            aCommitted_ = {State()};
        aPending_ = aCommitted_;
        bMustRollback_ = false;
        bHostMissing_ = true;
    }

    void RegisterHost() {
        if (!pDb_)
            return;
        Begin("kelto_register_command SUMMARY");
        for (int nTry = 0; nTry < 2 && bHostMissing_; nTry++) {
            const long nBefore = p_.Injected();
            const int rc = kelto_register_command(pDb_, "SUMMARY", HostSummary, nullptr);
            CheckRc(rc, {KELTO_OK}, nBefore);
            bHostMissing_ = rc != KELTO_OK;
        }
    }

    // kelto_commit, or with bCommand the command "COMMIT" (whose boolean result tells).
    void Commit(bool bCommand = false) {
        if (!pDb_)
            return;
        Begin(bCommand ? "COMMIT" : "kelto_commit");
        const long nBefore = p_.Injected();
        const int rc = bCommand ? ExecTransaction("COMMIT") : kelto_commit(pDb_);
        CheckRc(rc, {KELTO_OK}, nBefore);
        if (c_.bMem)
            return;
        if (rc == KELTO_OK) {
            aCommitted_ = aPending_;
            return;
        }
        aCommitted_ = Union(aCommitted_, aPending_);
        RollbackAsked();
    }

    // kelto_rollback, or with bCommand the command "ROLLBACK".
    void Rollback(bool bCommand = false) {
        if (!pDb_)
            return;
        Begin(bCommand ? "ROLLBACK" : "kelto_rollback");
        RollbackNow(bCommand);
    }

    void Close() {
        if (pDb_)
            Finish("kelto_close", kelto_close, true);
    }
    const RunConfig &Config() const { return c_; }

    // kelto_checkpoint: nothing to do in rollback mode; in WAL mode the log's pages reach the
    // database file. A handle that could not be rolled back is still in its transaction, which
    // refuses the checkpoint.
    void Checkpoint() {
        if (!pDb_)
            return;
        Begin("kelto_checkpoint");
        const long nBefore = p_.Injected();
        const int rc = kelto_checkpoint(pDb_);
        const std::set<int> aSuccess =
            bMustRollback_ ? std::set<int>{KELTO_OK, KELTO_LOCKED} : std::set<int>{KELTO_OK};
        CheckRc(rc, aSuccess, nBefore);
        AfterCall(rc, aSuccess);
    }

    // The library shutdown, which commits the open handle as its close would. Its result does
    // not tell how that commit went: with a failure injected it may have failed.
    void Shutdown() {
        if (pDb_) {
            Finish(
                "kelto_lib_shutdown", [](kelto *) { return kelto_lib_shutdown(); }, false);
            return;
        }
        Begin("kelto_lib_shutdown");
        const long nBefore = p_.Injected();
        CheckRc(kelto_lib_shutdown(), {KELTO_OK}, nBefore);
    }

    // The database file and its journal copied aside as a crash at this point would leave them
    // (the copy does not go through the library), with the states that may be committed then.
    void TakeCrashCopy() {
        if (c_.bMem)
            return;
        Begin("crash copy");
        if (!Transfer("", ".crash", false))
            Fail("the files cannot be copied");
        aCrashCommitted_ = aCommitted_;
    }

    // The copy put back in place of the database, as the next start after that crash would find
    // it; no handle may be open.
    void RestoreCrashCopy() {
        if (c_.bMem)
            return;
        Begin("crash copy restored");
        if (!Transfer(".crash", "", true))
            Fail("the files cannot be put back");
        aCommitted_ = aPending_ = aCrashCommitted_;
    }

    // ---- changes and reads

    using Call = std::function<int(kelto *)>;
    using Reporter = std::function<Report(kelto *, int rc)>;

    // A call that changes the keys of its effects; xReport (run with the probe paused) says
    // what the call reported. aSuccess: the codes of a call that worked.
    void Change(const std::string &zLabel, const std::vector<Effect> &aEffect, const Call &xCall,
                const Reporter &xReport, const std::set<int> &aSuccess = {KELTO_OK}) {
        if (!pDb_)
            return;
        Begin(zLabel);
        const long nBefore = p_.Injected();
        const int rc = xCall(pDb_);
        const bool bFaulted = Faulted(nBefore) || bMustRollback_;
        CheckRc(rc, aSuccess, nBefore);
        Report eReport;
        {
            ProbePause pause;
            eReport = aSuccess.count(rc) ? xReport(pDb_, rc) : Report::Failure;
        }
        if (!bFaulted && eReport == Report::Failure)
            Fail("reported a failure with no failure injected");
        for (const Effect &e : aEffect)
            nListKeys_ += e.zKey.compare(0, 5, "list:") == 0 ? 1 : 0;
        const bool bDone = !bFaulted || eReport == Report::Success;
        for (State &s : aPending_)
            ApplyEffects(s, aEffect, bDone);
        AfterCall(rc, aSuccess);
    }

    // A read of one model key, which must show a value the model allows.
    void Read(const std::string &zLabel, const std::string &zKey,
              const std::function<Seen(kelto *, int *)> &xRead) {
        if (!pDb_)
            return;
        Begin(zLabel);
        const long nBefore = p_.Injected();
        int rc = KELTO_OK;
        const Seen s = xRead(pDb_, &rc);
        const bool bFaulted = Faulted(nBefore) || bMustRollback_;
        CheckRc(rc, {KELTO_OK, KELTO_NOTFOUND}, nBefore);
        Choices aMay;
        for (const State &st : aPending_)
            for (const Value &v : st.At(zKey))
                aMay.insert(v);
        const bool bAbsentOk = aMay.count(std::nullopt) > 0;
        bool bOk = true;
        switch (s.eKind) {
        case Seen::Found: bOk = aMay.count(s.v) > 0; break;
        case Seen::Absent: bOk = bAbsentOk; break;
        case Seen::Failed: bOk = bFaulted; break;
        case Seen::AbsentOrFailed: bOk = bAbsentOk || bFaulted; break;
        }
        if (!bOk)
            Fail("read " + zKey + " as " + Describe(s.v) +
                 (s.eKind == Seen::Failed ? " (failed)" : ""));
        AfterCall(rc, {KELTO_OK, KELTO_NOTFOUND});
    }

    // The host command over the given keys.
    void Host(const std::vector<std::string> &aKey) {
        if (!pDb_)
            return;
        std::string zText = "SUMMARY";
        for (const std::string &z : aKey)
            zText += " " + z;
        Begin(zText);
        const long nBefore = p_.Injected();
        const int rc = kelto_exec(pDb_, zText.c_str(), -1);
        const bool bFaulted = Faulted(nBefore) || bMustRollback_;
        if (bHostMissing_ && rc == KELTO_UNKNOWN)
            return;
        CheckRc(rc, {KELTO_OK}, nBefore);
        const bool bStored = rc == KELTO_OK && gHostStore == KELTO_OK;
        if (!bFaulted) {
            if (!bStored || !gHostArrayWhole)
                Fail("the host command failed with no failure injected (store " +
                     std::to_string(gHostStore) + ", array " +
                     (gHostArrayWhole ? "whole)" : "cut)"));
            ProbePause pause;
            kelto_value *pRes = Result(pDb_);
            for (size_t i = 0; i < aKey.size() && bStored; i++) {
                kelto_value *pItem = kelto_array_fetch(pRes, unsigned(i));
                const Value v =
                    pItem == nullptr || kelto_value_is_null(pItem) ? Value() : Value(Text(pItem));
                Choices aMay;
                for (const State &st : aPending_)
                    for (const Value &m : st.At(aKey[i]))
                        aMay.insert(m);
                if (!aMay.count(v))
                    Fail("the host command read " + aKey[i] + " as " + Describe(v));
            }
        }
        const std::vector<Effect> aEffect = {
            Put("host", std::to_string(aKey.size()) + " keys from " + aKey[0])};
        for (State &s : aPending_)
            ApplyEffects(s, aEffect, !bFaulted || bStored);
        AfterCall(rc, {KELTO_OK});
    }

    // ---- shortcuts for the workload

    // A command whose boolean result says whether its change was made.
    void ExecBool(const std::string &zText, const std::vector<Effect> &aEffect) {
        Change(zText, aEffect, ExecOf(zText), [](kelto *pDb, int) {
            return kelto_value_to_bool(Result(pDb)) ? Report::Success : Report::Failure;
        });
    }
    // A command whose integer result is nDone when its change was made (0 may also mean that
    // there was nothing to change unless bZeroFails).
    void ExecCount(const std::string &zText, const std::vector<Effect> &aEffect, long long nDone,
                   bool bZeroFails) {
        Change(zText, aEffect, ExecOf(zText), [nDone, bZeroFails](kelto *pDb, int) {
            const long long n = kelto_value_to_int64(Result(pDb));
            return n == nDone ? Report::Success
                              : (n == 0 && bZeroFails ? Report::Failure : Report::Unknown);
        });
    }
    // A command that does not tell whether its change was made.
    void ExecQuiet(const std::string &zText, const std::vector<Effect> &aEffect) {
        Change(zText, aEffect, ExecOf(zText), [](kelto *, int) { return Report::Unknown; });
    }
    // APPEND, which aborts the command text when its append fails: its code tells.
    void ExecAppend(const std::string &zText, const std::vector<Effect> &aEffect) {
        Raw(zText, aEffect, ExecOf(zText));
    }
    // A call (a raw-record call, mostly) whose result code says whether its change was made.
    void Raw(const std::string &zLabel, const std::vector<Effect> &aEffect, const Call &xCall,
             const std::set<int> &aSuccess = {KELTO_OK}) {
        Change(
            zLabel, aEffect, xCall, [](kelto *, int) { return Report::Success; }, aSuccess);
    }
    void ReadGet(const std::string &zKey) {
        Read("GET " + zKey, zKey, [zKey](kelto *pDb, int *pRc) {
            *pRc = kelto_exec(pDb, ("GET " + zKey).c_str(), -1);
            if (*pRc != KELTO_OK)
                return Seen{Seen::Failed, std::nullopt};
            kelto_value *pRes = Result(pDb);
            if (kelto_value_is_null(pRes))
                return Seen{Seen::AbsentOrFailed, std::nullopt};
            return Seen{Seen::Found, Text(pRes)};
        });
    }
    // A command that only reads: its result as text (array elements one a line, sorted with
    // bSorted; null as "<null>") must be xExpect of a value the model allows for zKey (none for a
    // command that reads no key), one of aNone when the model allows no value (a table that is
    // missing and one left empty answer differently), or with a failure injected one of the
    // failure answers.
    void ExecRead(const std::string &zText, const std::string &zKey,
                  const std::function<std::string(const Value &)> &xExpect,
                  const std::set<std::string> &aFailure, bool bSorted = false,
                  const std::set<std::string> &aNone = {}) {
        if (!pDb_)
            return;
        Begin(zText);
        const long nBefore = p_.Injected();
        const int rc = kelto_exec(pDb_, zText.c_str(), -1);
        const bool bFaulted = Faulted(nBefore) || bMustRollback_;
        CheckRc(rc, {KELTO_OK}, nBefore);
        std::set<std::string> aMay;
        for (const State &st : aPending_)
            for (const Value &v : zKey.empty() ? Choices{std::nullopt} : st.At(zKey)) {
                aMay.insert(xExpect(v));
                if (!v)
                    aMay.insert(aNone.begin(), aNone.end());
            }
        if (bFaulted)
            aMay.insert(aFailure.begin(), aFailure.end());
        const std::string zGot = ResultLines(Result(pDb_), bSorted);
        if (rc == KELTO_OK && !aMay.count(zGot))
            Fail("shows " + Describe(zGot));
        AfterCall(rc, {KELTO_OK});
    }

    // A model key read as the checks read it (a record by its fetch with a consumer, a table by
    // its listing).
    void ReadBack(const std::string &zLabel, const std::string &zKey) {
        const int nListKeys = nListKeys_;
        Read(zLabel, zKey, [zKey, nListKeys](kelto *pDb, int *pRc) {
            return ReadKey(pDb, zKey, nListKeys, pRc);
        });
    }

    // ---- results

    kelto *Db() const { return pDb_; }
    const std::vector<State> &Committed() const { return aCommitted_; }
    const std::vector<std::string> &Failures() const { return aFailure_; }
    // The step during which the first failure was injected ("" before it).
    const std::string &FaultStep() const { return zFaultStep_; }
    int ListKeys() const { return nListKeys_; }
    std::set<std::string> Keys() const {
        std::set<std::string> a;
        for (const auto *pStates : {&aCommitted_, &aPending_})
            for (const State &s : *pStates)
                for (const auto &[zKey, v] : s.aKey)
                    a.insert(zKey);
        return a;
    }

    void Fail(const std::string &zWhat) {
        std::string z = "step " + std::to_string(nStep_) + " '" + zStep_ + "': " + zWhat;
        if (pDb_) {
            const char *zLog = nullptr;
            int nLog = 0;
            if (kelto_config(pDb_, KELTO_CFG_READ_ERRORS, &zLog, &nLog) == KELTO_OK && zLog &&
                size_t(nLog) > nLogStep_) {
                std::string zNew(zLog + nLogStep_, size_t(nLog) - nLogStep_);
                std::replace(zNew.begin(), zNew.end(), '\n', '|');
                z += " [log: " + zNew + "]";
            }
        }
        aFailure_.push_back(z);
    }

  private:
    static Call ExecOf(const std::string &zText) {
        return [zText](kelto *pDb) { return kelto_exec(pDb, zText.c_str(), -1); };
    }

    void Begin(const std::string &zLabel) {
        nStep_++;
        zStep_ = zLabel;
        nLogStep_ = LogLength();
    }
    bool Faulted(long nBefore) {
        const bool b = p_.Injected() != nBefore;
        if (b && zFaultStep_.empty())
            zFaultStep_ = "step " + std::to_string(nStep_) + " '" + zStep_ + "'";
        return b;
    }

    // The result code must be a success code, or with a failure injected (or a transaction
    // that must be rolled back) one that the failure surfaces as.
    void CheckRc(int rc, const std::set<int> &aSuccess, long nBefore) {
        const bool bFaulted = Faulted(nBefore);
        if (aSuccess.count(rc))
            return;
        if ((bFaulted || bMustRollback_) && (p_.Surfaces(rc) || rc == KELTO_ABORT))
            return;
        Fail("returned " + std::to_string(rc) + (bFaulted ? "" : " with no failure injected"));
    }

    size_t LogLength() const {
        const char *z = nullptr;
        int n = 0;
        if (!pDb_ || kelto_config(pDb_, KELTO_CFG_READ_ERRORS, &z, &n) != KELTO_OK)
            return 0;
        return size_t(n);
    }

    // After a failed call: a handle whose log asks for a rollback gets one.
    void AfterCall(int rc, const std::set<int> &aSuccess) {
        if (c_.bMem || aSuccess.count(rc) || !pDb_)
            return;
        const char *z = nullptr;
        int n = 0;
        if (kelto_config(pDb_, KELTO_CFG_READ_ERRORS, &z, &n) != KELTO_OK || !z)
            return;
        const std::string zNew(z + nLogStep_, size_t(n) - nLogStep_);
        if (zNew.find("ollback") != std::string::npos)
            RollbackAsked();
    }

    // Ends the handle through xEnd: kelto_close, or the shutdown, whose result does not tell how
    // its commit went (bReported false). An in-memory database is compared with the model first.
    // A file's close commits unless the handle asks to be rolled back; a commit that failed, or
    // may have failed, may have become durable or not.
    void Finish(const char *zLabel, int (*xEnd)(kelto *), bool bReported) {
        Begin(zLabel);
        if (c_.bMem)
            CompareInHandle();
        const bool bRollback = (pDb_->iFlags & KELTO_HANDLE_ROLLBACK_ON_CLOSE) != 0;
        const long nBefore = p_.Injected();
        const int rc = xEnd(pDb_);
        pDb_ = nullptr;
        CheckRc(rc, {KELTO_OK}, nBefore);
        const bool bCommitted = bReported ? rc == KELTO_OK : p_.Injected() == nBefore;
        if (!c_.bMem && !bRollback)
            aCommitted_ = bCommitted ? aPending_ : Union(aCommitted_, aPending_);
        aPending_ = aCommitted_;
    }

    void RollbackAsked() {
        Begin("kelto_rollback (the handle asked for it)");
        RollbackNow();
    }

    // Rolls back, once more when the first attempt fails. A file database then shows its
    // committed state; an in-memory one keeps its changes.
    void RollbackNow(bool bCommand = false) {
        for (int nTry = 0; nTry < 2; nTry++) {
            const long nBefore = p_.Injected();
            const int rc = bCommand ? ExecTransaction("ROLLBACK") : kelto_rollback(pDb_);
            CheckRc(rc, {KELTO_OK}, nBefore);
            if (rc == KELTO_OK) {
                if (!c_.bMem)
                    aPending_ = aCommitted_;
                bMustRollback_ = false;
                return;
            }
        }
        bMustRollback_ = true;
    }

    // A transaction command: KELTO_OK when its result is true, else a failure the command does not
    // name (taken as KELTO_ABORT), or the code of the text's execution.
    int ExecTransaction(const char *zText) {
        const int rc = kelto_exec(pDb_, zText, -1);
        if (rc != KELTO_OK)
            return rc;
        ProbePause pause;
        return kelto_value_to_bool(Result(pDb_)) ? KELTO_OK : KELTO_ABORT;
    }

    // Copies (or moves) the database file and its journal from their names followed by zFrom to
    // their names followed by zTo; a missing file leaves the other name missing too.
    bool Transfer(const std::string &zFrom, const std::string &zTo, bool bMove) {
        std::error_code ec;
        for (const std::string &z :
             {c_.zPath, c_.zPath + "_kelto_journal", c_.zPath + "_kelto_wal"}) {
            std::filesystem::remove(z + zTo, ec);
            if (!std::filesystem::exists(z + zFrom, ec))
                continue;
            if (bMove)
                std::filesystem::rename(z + zFrom, z + zTo, ec);
            else
                std::filesystem::copy_file(z + zFrom, z + zTo, ec);
            if (ec)
                return false;
        }
        return true;
    }

    // An in-memory database, compared with the model before it closes.
    void CompareInHandle() {
        ProbePause pause;
        Observed aSeen;
        const std::string zWhy = ObserveAll(pDb_, Keys(), nListKeys_, &aSeen);
        if (!zWhy.empty())
            Fail("before closing: " + zWhy);
        else if (std::none_of(aPending_.begin(), aPending_.end(),
                              [&](const State &s) { return Matches(s, aSeen); }))
            Fail("before closing: " + Mismatch(aPending_, aSeen));
    }

    RunConfig c_;
    FaultProbe &p_;
    kelto *pDb_ = nullptr;
    std::vector<State> aCommitted_ = {State()};
    std::vector<State> aPending_ = {State()};
    std::vector<State> aCrashCommitted_ = {State()};
    bool bMustRollback_ = false;
    bool bHostMissing_ = true;
    int nListKeys_ = 0;
    size_t nLogStep_ = 0;
    int nStep_ = 0;
    std::string zStep_;
    std::string zFaultStep_;
    std::vector<std::string> aFailure_;
};

} // namespace sweep

#endif
