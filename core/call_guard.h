// The guard of a public call on a handle: it holds the handle's mutex for the length of the call,
// so that threads sharing the handle take turns, and ends the outermost call of a thread the way
// every public call ends (keltoHandleEndCall).
#ifndef KELTO_CORE_CALL_GUARD_H
#define KELTO_CORE_CALL_GUARD_H

#include "core/handle.h"
#include "base/assert.h"

// Taking the handle's turn and giving it back, as the guard below does; for the command
// services, which hand the turn to the call context's own guard.
inline void keltoHandleEnterCall(kelto *pDb) {
    if (pDb->pMutex)
        pDb->pMutexMethods->xEnter(pDb->pMutex);
    pDb->nCallDepth++;
}
inline void keltoHandleLeaveCall(kelto *pDb) {
    // Still under the mutex: the end of the call belongs to the call.
    if (--pDb->nCallDepth == 0)
        keltoHandleEndCall(pDb);
    if (pDb->pMutex)
        pDb->pMutexMethods->xLeave(pDb->pMutex);
}

// Constructed at the top of a public entry point, once the handle is known to be live. Calls
// made on the same handle while one runs (a command that stores through its context or runs
// text on its own handle, a result consumer that reads the result) nest: the mutex is
// recursive, and only the outermost guard ends the call. A null handle makes a guard that does
// nothing (the record-cursor functions of a cursor whose handle is gone).
class KeltoCallGuard {
  public:
    explicit KeltoCallGuard(kelto *pDb) : pDb_(pDb) {
        if (pDb_)
            keltoHandleEnterCall(pDb_);
    }
    ~KeltoCallGuard() {
        if (pDb_)
            keltoHandleLeaveCall(pDb_);
    }
    KeltoCallGuard(const KeltoCallGuard &) = delete;
    KeltoCallGuard &operator=(const KeltoCallGuard &) = delete;

    // True when this guard runs inside another call on the same handle.
    bool IsNested() const { return pDb_ != nullptr && pDb_->nCallDepth > 1; }

    // For kelto_close, from the outermost call, once the pager is closed and before the handle
    // block is freed: leaves the mutex and destroys it, with no end of call (the handle has
    // nothing left to let go of). The guard then does nothing more.
    void CloseHandle() {
        KELTO_ASSERT(pDb_ != nullptr && pDb_->nCallDepth == 1);
        pDb_->nCallDepth = 0;
        if (pDb_->pMutex) {
            pDb_->pMutexMethods->xLeave(pDb_->pMutex);
            pDb_->pMutexMethods->xRelease(pDb_->pMutex);
            pDb_->pMutex = nullptr;
        }
        pDb_ = nullptr;
    }

  private:
    kelto *pDb_;
};

#endif
