// The fault OS layer: a kelto_vfs over the default one (the real layer) on which tests run the
// library to see what it does when the disk fails. It logs the calls that change a file, counts
// reads and follows a plan: the K-th call of the kinds the plan names (or that one and every
// later one) fails with a chosen code, or the process ends there as a crash ends it, after the
// write in progress landed in part (a torn write) if the plan says so, and with the writes not
// yet synced undone as a power cut loses them if the plan says so. A listener (the power-loss
// recorder of tests/support/power_loss_vfs.h) may watch every change the real layer takes.
#ifndef KELTO_TESTS_SUPPORT_FAULT_OS_H
#define KELTO_TESTS_SUPPORT_FAULT_OS_H

#include "kelto.h"

#include <string>
#include <vector>

// The calls a plan can count: those of a file, then the layer's own Delete and Access.
enum class FaultCall { Open, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, Delete, Access };
inline constexpr int kFaultCallKinds = 10;

// "xOpen", "xRead" and so on.
const char *FaultCallName(FaultCall eCall);

// A set of kinds of calls, one bit each.
using FaultCalls = unsigned;
constexpr FaultCalls FaultSet(FaultCall eCall) {
    return 1u << unsigned(eCall);
}
inline constexpr FaultCalls kFaultEveryCall = (1u << kFaultCallKinds) - 1;
// The calls that change a file (the log's entries): writes, truncations and syncs.
inline constexpr FaultCalls kFaultChanges =
    FaultSet(FaultCall::Write) | FaultSet(FaultCall::Truncate) | FaultSet(FaultCall::Sync);

// Which files a plan counts or a log count looks at: the journal is the file whose name ends
// in "_kelto_journal", the database any other. Open, Delete and Access go by their path.
enum class FaultFile { Any, Database, Journal };

// What the plan does at the chosen call.
enum class FaultAction {
    None,      // nothing: calls are only logged and counted
    Fail,      // the call returns the plan's code and does nothing (a read zero-fills its buffer)
    Crash,     // the process ends before the call runs: every later write is lost
    TornCrash, // a write lands its first half and then the process ends (any other call: Crash)
};

// What a crash of the plan does to the writes not yet synced.
enum class FaultLoss {
    None,         // they stay, as the operating system keeps them when only the process ends
    Unsynced,     // each file loses its writes and truncations since its last sync (a power cut)
    TornUnsynced, // as Unsynced, but the first of each file's lost writes keeps its first half
};

struct FaultPlan {
    FaultAction eAction = FaultAction::None;
    int iK = 0;                          // 1-based among the counted calls; 0 chooses none
    bool bPersistent = false;            // Fail: the K-th counted call and every later one fail
    FaultCalls mCalls = kFaultEveryCall; // the kinds of calls counted
    FaultFile eFile = FaultFile::Any;    // the files whose calls are counted
    int iCode = KELTO_IOERR;             // Fail: the code returned
    bool bNaturalCodes = false;          // Fail: KELTO_FULL for a write, KELTO_BUSY for a lock
    FaultLoss eLoss = FaultLoss::None;   // Crash, TornCrash: what the power cut takes
};

// A logged change: a write, truncation or sync, made or not (a failed one is logged too).
struct FaultEvent {
    FaultCall eCall;
    bool bJournal;
    kelto_int64 iOfst;   // write offset, or the new size of a truncation
    kelto_int64 nAmount; // bytes of a write
};

// Watches the changes the real layer takes (every member may be null). pArg is handed back to
// each call; iTag is what xOpened returned for the file the change is made to.
struct FaultListener {
    void *pArg;
    // A file the real layer opened, with the flags of the open; returns the file's tag.
    int (*xOpened)(void *pArg, const char *zPath, unsigned int iFlags);
    // Bytes the real layer wrote.
    void (*xWritten)(void *pArg, int iTag, const void *pBuf, kelto_int64 nAmt, kelto_int64 iOfst);
    // A truncation the real layer made.
    void (*xTruncated)(void *pArg, int iTag, kelto_int64 iSize);
    // A sync that succeeded (or was skipped, see bSkipSyncs).
    void (*xSynced)(void *pArg, int iTag);
    // A file the real layer removed.
    void (*xDeleted)(void *pArg, const char *zPath);
};

// The layer's state: one plan at a time, for the whole process. FaultOsReset clears all but the
// set-up at the end, which FaultOsStop clears too.
struct FaultOsState {
    FaultPlan sPlan;
    bool bPaused = false;   // calls pass through uncounted (still logged)
    long nCounted = 0;      // calls counted under the plan
    long nInjected = 0;     // failures returned
    std::string zFirstCall; // the first failed call: "xWrite(journal)" and the like
    std::vector<FaultEvent> aEvent;
    int nDbRead = 0;
    int nJournalRead = 0;
    // Seconds spent in the real layer's syncs, and in its journal opens and deletes (which
    // include the directory syncs of a layer that makes file creation and removal durable).
    double rSyncSeconds = 0;
    double rJournalOpenDeleteSeconds = 0;

    // The set-up.
    bool bFixedTime = false;
    OvTime sTime{}; // returned by xCurrentTime while bFixedTime
    const FaultListener *pListener = nullptr;
    bool bSkipSyncs = false; // a sync succeeds at once without reaching the real layer
    int iSectorSize = 0;     // the sector size every file reports; 0: the real layer's
};
extern FaultOsState gFaultOs;

kelto_vfs *FaultOs();
// Installs a plan (none by default) and forgets the log and the counters.
void FaultOsReset(const FaultPlan &sPlan = FaultPlan());
// FaultOsReset, and the set-up back to its defaults.
void FaultOsStop();
// Entries of the log of that kind (Write, Truncate or Sync) on those files.
int FaultOsCount(FaultFile eFile, FaultCall eCall);
// A power cut now: applies eLoss to the writes not yet synced (the files stay open).
void FaultOsLoseUnsynced(FaultLoss eLoss);

#endif
