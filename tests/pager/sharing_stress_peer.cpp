// kelto_sharing_peer: one writer or one reader of the multi-process stress test, a host of the
// public interface like any other, each running in a process of its own on a shared file.
//
//   kelto_sharing_peer writer DB ID COMMITS RECORDS WAIT [CHECKPOINT]
//       COMMITS transactions (0: until killed), each kelto_begin (retried while it answers
//       KELTO_BUSY), INCR a, INCR w<ID>, kelto_commit, which must succeed; after every commit
//       the values it wrote ("a w<ID>") are appended to the file RECORDS. With CHECKPOINT above
//       0, every CHECKPOINT-th commit is followed by kelto_checkpoint, which must succeed.
//   kelto_sharing_peer reader DB WRITERS STOP WAIT TAG
//       keeps one handle open and reads a every few milliseconds until the file STOP exists:
//       a never goes down, and every fourth round a read transaction checks that a equals the
//       sum of w0 .. w<WRITERS-1>. After its first read it creates the file STOP.ready<TAG>;
//       once STOP exists it reads a a last time.
//
// WAIT is "timeout" (KELTO_CFG_BUSY_TIMEOUT of 10 s) or "handler" (a busy handler that counts
// the waits and gives up after 10 s). At the end a peer prints one line of figures on standard
// output; a broken check or a failed call prints the error log on standard error and exits
// with status 1 (2 for a wrong command line).
#include "kelto.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 10000;

// The busy handler's state: the waits it saw and when the current one started.
struct BusyCount {
    long long nWaits = 0;      // lock requests that had to wait
    long long nRetries = 0;    // attempts made after a wait
    Clock::time_point tmStart; // start of the current wait
};

int CountingBusyHandler(void *pArg, int nAttempt) {
    auto *p = static_cast<BusyCount *>(pArg);
    if (nAttempt <= 1) {
        p->nWaits++;
        p->tmStart = Clock::now();
    }
    p->nRetries++;
    return Clock::now() - p->tmStart < std::chrono::milliseconds(kBusyTimeoutMs);
}

// The handle of a peer with its busy settings.
class Peer {
  public:
    ~Peer() {
        if (pDb_)
            (void)kelto_close(pDb_);
    }

    // Opens the database and installs the wait; false (with a message) on failure.
    bool Open(const char *zDb, const char *zWait) {
        if (kelto_open(&pDb_, zDb) != KELTO_OK) {
            fprintf(stderr, "kelto_open(%s) failed\n", zDb);
            pDb_ = nullptr;
            return false;
        }
        int rc;
        if (strcmp(zWait, "handler") == 0) {
            bHandler_ = true;
            rc = kelto_config(pDb_, KELTO_CFG_BUSY_HANDLER, CountingBusyHandler, &sBusy_);
        } else {
            rc = kelto_config(pDb_, KELTO_CFG_BUSY_TIMEOUT, kBusyTimeoutMs);
        }
        if (rc != KELTO_OK)
            return Fail("installing the busy wait", rc);
        return true;
    }

    // Runs one command and gives its integer result (a missing key counts as 0).
    bool Int(const char *zCommand, long long *piValue) {
        const int rc = kelto_exec(pDb_, zCommand, -1);
        if (rc != KELTO_OK)
            return Fail(zCommand, rc);
        kelto_value *pValue = nullptr;
        (void)kelto_exec_result(pDb_, &pValue);
        *piValue =
            pValue == nullptr || kelto_value_is_null(pValue) ? 0 : kelto_value_to_int64(pValue);
        return true;
    }

    // Reports a failed call with the handle's error log; false.
    bool Fail(const char *zWhat, int rc) {
        const char *zLog = nullptr;
        if (pDb_)
            (void)kelto_config(pDb_, KELTO_CFG_READ_ERRORS, &zLog, nullptr);
        fprintf(stderr, "%s failed with %d; error log:\n%s\n", zWhat, rc, zLog ? zLog : "");
        return false;
    }
    // The same, as the peer's exit status.
    int FailExit(const char *zWhat, int rc) {
        (void)Fail(zWhat, rc);
        return 1;
    }

    // Closes the handle (which must succeed).
    bool Close() {
        kelto *p = pDb_;
        pDb_ = nullptr;
        const int rc = kelto_close(p);
        if (rc != KELTO_OK) {
            fprintf(stderr, "kelto_close failed with %d\n", rc);
            return false;
        }
        return true;
    }

    kelto *Store() { return pDb_; }
    const BusyCount &Busy() const { return sBusy_; }
    bool Handler() const { return bHandler_; }

  private:
    kelto *pDb_ = nullptr;
    BusyCount sBusy_;
    bool bHandler_ = false;
};

// Adds an integer element of an array to the sum (a null element counts as 0).
int AddValue(kelto_value *pElem, void *pSum) {
    if (!kelto_value_is_null(pElem))
        *static_cast<long long *>(pSum) += kelto_value_to_int64(pElem);
    return 0;
}

bool FileExists(const std::string &sPath) {
    FILE *pFile = fopen(sPath.c_str(), "rb");
    if (pFile)
        fclose(pFile);
    return pFile != nullptr;
}

int RunWriter(const char *zDb, int iId, long long nCommits, const char *zRecords, const char *zWait,
              int nCheckpointEvery) {
    Peer peer;
    if (!peer.Open(zDb, zWait))
        return 1;
    FILE *pRecords = fopen(zRecords, "ab");
    if (pRecords == nullptr) {
        fprintf(stderr, "cannot open %s\n", zRecords);
        return 1;
    }
    const std::string sOwn = "INCR w" + std::to_string(iId);
    long long nDone = 0, nBeginBusy = 0;
    const auto tmStart = Clock::now();
    while (nCommits == 0 || nDone < nCommits) {
        int rc;
        while ((rc = kelto_begin(peer.Store())) == KELTO_BUSY)
            nBeginBusy++;
        if (rc != KELTO_OK)
            return peer.FailExit("kelto_begin", rc);
        long long iA = 0, iOwn = 0;
        if (!peer.Int("INCR a", &iA) || !peer.Int(sOwn.c_str(), &iOwn))
            return 1;
        rc = kelto_commit(peer.Store());
        if (rc != KELTO_OK)
            return peer.FailExit("kelto_commit", rc);
        // Only a commit that returned KELTO_OK is recorded, in one write that the process's
        // end cannot cut.
        fprintf(pRecords, "%lld %lld\n", iA, iOwn);
        fflush(pRecords);
        nDone++;
        if (nCheckpointEvery > 0 && nDone % nCheckpointEvery == 0 &&
            (rc = kelto_checkpoint(peer.Store())) != KELTO_OK)
            return peer.FailExit("kelto_checkpoint", rc);
    }
    fclose(pRecords);
    const double rSeconds = std::chrono::duration<double>(Clock::now() - tmStart).count();
    printf("writer %d: commits=%lld seconds=%.3f begin_busy=%lld busy_waits=%lld handler=%d\n", iId,
           nDone, rSeconds, nBeginBusy, peer.Busy().nWaits, peer.Handler() ? 1 : 0);
    return peer.Close() ? 0 : 1;
}

// What a reader adds to the stop file's name (with its tag) for the file that says it has read.
constexpr char kReadySuffix[] = ".ready";

int RunReader(const char *zDb, int nWriters, const char *zStop, const char *zWait, int iTag) {
    Peer peer;
    if (!peer.Open(zDb, zWait))
        return 1;
    std::string sSum = "MGET";
    for (int i = 0; i < nWriters; i++)
        sSum += " w" + std::to_string(i);
    long long iPrev = -1, iFirst = -1, nReads = 0, nChecks = 0, nChanges = 0;
    bool bReady = false;
    for (long long iRound = 0;; iRound++) {
        const bool bStop = FileExists(zStop);
        long long iA = 0;
        if (!peer.Int("GET a", &iA))
            return 1;
        nReads++;
        if (iA < iPrev) {
            fprintf(stderr, "a went down from %lld to %lld\n", iPrev, iA);
            return 1;
        }
        if (iFirst < 0)
            iFirst = iA;
        if (iA != iPrev && iPrev >= 0)
            nChanges++;
        iPrev = iA;
        if (!bReady) {
            FILE *pReady =
                fopen((std::string(zStop) + kReadySuffix + std::to_string(iTag)).c_str(), "wb");
            if (pReady)
                fclose(pReady);
            bReady = true;
        }
        if (bStop) {
            printf("reader %d: reads=%lld checks=%lld first=%lld last=%lld changes=%lld "
                   "busy_waits=%lld handler=%d\n",
                   iTag, nReads, nChecks, iFirst, iA, nChanges, peer.Busy().nWaits,
                   peer.Handler() ? 1 : 0);
            return peer.Close() ? 0 : 1;
        }
        if (iRound % 4 == 3) {
            // One view for the counter and the writers' own keys.
            int rc = kelto_begin_read(peer.Store());
            if (rc != KELTO_OK)
                return peer.FailExit("kelto_begin_read", rc);
            long long iInView = 0;
            if (!peer.Int("GET a", &iInView))
                return 1;
            rc = kelto_exec(peer.Store(), sSum.c_str(), -1);
            if (rc != KELTO_OK)
                return peer.FailExit(sSum.c_str(), rc);
            kelto_value *pArray = nullptr;
            (void)kelto_exec_result(peer.Store(), &pArray);
            if (pArray == nullptr || int(kelto_array_count(pArray)) != nWriters) {
                fprintf(stderr, "%s did not give %d values\n", sSum.c_str(), nWriters);
                return 1;
            }
            long long iSum = 0;
            (void)kelto_array_walk(pArray, AddValue, &iSum);
            rc = kelto_commit(peer.Store());
            if (rc != KELTO_OK)
                return peer.FailExit("kelto_commit of the read transaction", rc);
            if (iInView != iSum || iInView < iPrev) {
                fprintf(stderr,
                        "in one view a=%lld but the writers' keys sum to %lld (a was %lld)\n",
                        iInView, iSum, iPrev);
                return 1;
            }
            iPrev = iInView;
            nChecks++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int Usage() {
    fprintf(stderr, "usage: kelto_sharing_peer writer DB ID COMMITS RECORDS timeout|handler "
                    "[CHECKPOINT]\n"
                    "       kelto_sharing_peer reader DB WRITERS STOP timeout|handler TAG\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> aArg(argv + 1, argv + argc);
    if ((aArg.size() == 6 || aArg.size() == 7) && aArg[0] == "writer")
        return RunWriter(argv[2], atoi(argv[3]), atoll(argv[4]), argv[5], argv[6],
                         aArg.size() == 7 ? atoi(argv[7]) : 0);
    if (aArg.size() == 6 && aArg[0] == "reader")
        return RunReader(argv[2], atoi(argv[3]), argv[4], argv[5], atoi(argv[6]));
    return Usage();
}
