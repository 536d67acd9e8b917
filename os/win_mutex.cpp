// The Windows mutex methods: critical sections from the process heap, and the static mutex of
// the library.
#ifdef _WIN32

#include "os/os_mutex.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

// A critical section has no static initialiser: the first caller of keltoStaticMutex sets it
// up. iStaticState is 0 before, 1 while one thread sets it up, 2 once it is ready; it only grows.
CRITICAL_SECTION sStaticMutex;
volatile LONG iStaticState = 0;

CRITICAL_SECTION *AsSection(void *pMutex) {
    return static_cast<CRITICAL_SECTION *>(pMutex);
}

// A critical section of the process heap for either kind (a fast mutex is one that is never
// entered again); winMutexRelease deletes and frees it.
void *winMutexNew(int) {
    void *p = HeapAlloc(GetProcessHeap(), 0, sizeof(CRITICAL_SECTION));
    if (p)
        InitializeCriticalSection(AsSection(p));
    return p;
}

void winMutexRelease(void *pMutex) {
    DeleteCriticalSection(AsSection(pMutex));
    HeapFree(GetProcessHeap(), 0, pMutex);
}

void winMutexEnter(void *pMutex) {
    EnterCriticalSection(AsSection(pMutex));
}

void winMutexLeave(void *pMutex) {
    LeaveCriticalSection(AsSection(pMutex));
}

} // namespace

const OvMutexMethods winMutexMethods = {winMutexNew, winMutexRelease, winMutexEnter, winMutexLeave};

const OvMutexMethods *keltoDefaultMutexMethods() {
    return &winMutexMethods;
}

void *keltoStaticMutex() {
    if (InterlockedCompareExchange(&iStaticState, 2, 2) != 2) {
        if (InterlockedCompareExchange(&iStaticState, 1, 0) == 0) {
            InitializeCriticalSection(&sStaticMutex);
            InterlockedExchange(&iStaticState, 2);
        } else {
            // Another thread is setting it up: a few instructions away from ready.
            while (InterlockedCompareExchange(&iStaticState, 2, 2) != 2)
                Sleep(0);
        }
    }
    return &sStaticMutex;
}

#endif
