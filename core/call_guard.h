// The guard of a public call on a handle: it holds the handle's mutex for the length of the call,
// so that threads sharing the handle take turns, and ends the outermost call of a thread the way
// every public call ends (keltoHandleEndCall).
#ifndef KELTO_CORE_CALL_GUARD_H
#define KELTO_CORE_CALL_GUARD_H

#include "core/handle.h"
#include "base/assert.h"

// Constructed at the top of a public entry point, once the handle is known to be live. Calls
// made on the same handle while one runs (a command that stores through its context or runs
// text on its own handle, a result consumer that reads the result) nest: the mutex is
// recursive, and only the outermost guard ends the call. A null handle makes a guard that does
// nothing (the record-cursor functions of a cursor whose handle is gone).
class KeltoCallGuard {
  public:
    explicit KeltoCallGuard(kelto *pStore) : pStore_(pStore) {
        if (pStore_ == nullptr)
            return;
        if (pStore_->pMutex)
            pStore_->pMutexMethods->xEnter(pStore_->pMutex);
        pStore_->nCallDepth++;
    }
    ~KeltoCallGuard() {
        if (pStore_ == nullptr)
            return;
        // Still under the mutex: the end of the call belongs to the call.
        if (--pStore_->nCallDepth == 0)
            keltoHandleEndCall(pStore_);
        if (pStore_->pMutex)
            pStore_->pMutexMethods->xLeave(pStore_->pMutex);
    }
    KeltoCallGuard(const KeltoCallGuard &) = delete;
    KeltoCallGuard &operator=(const KeltoCallGuard &) = delete;

    // True when this guard runs inside another call on the same handle.
    bool IsNested() const { return pStore_ != nullptr && pStore_->nCallDepth > 1; }

    // For kelto_close, from the outermost call, once the pager is closed and before the handle
    // block is freed: leaves the mutex and destroys it, with no end of call (the handle has
    // nothing left to let go of). The guard then does nothing more.
    void CloseHandle() {
        KELTO_ASSERT(pStore_ != nullptr && pStore_->nCallDepth == 1);
        pStore_->nCallDepth = 0;
        if (pStore_->pMutex) {
            pStore_->pMutexMethods->xLeave(pStore_->pMutex);
            pStore_->pMutexMethods->xRelease(pStore_->pMutex);
            pStore_->pMutex = nullptr;
        }
        pStore_ = nullptr;
    }

  private:
    kelto *pStore_;
};

#endif
