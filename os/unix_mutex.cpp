// The Unix mutex methods: POSIX mutexes from the C heap, and the static mutex of the library.
#ifndef _WIN32

#include "os/os_mutex.h"

#include <pthread.h>
#include <stdlib.h>

namespace {

// Set up before the program runs, never destroyed.
pthread_mutex_t sStaticMutex = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t *AsMutex(void *pMutex) {
    return static_cast<pthread_mutex_t *>(pMutex);
}

// A pthread_mutex_t of the C heap, set up with the type of its kind; unixMutexRelease destroys
// and frees it.
void *unixMutexNew(int iKind) {
    pthread_mutexattr_t sAttr;
    if (pthread_mutexattr_init(&sAttr) != 0)
        return nullptr;
    const int iType = iKind == OVMUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL;
    pthread_mutex_t *p = nullptr;
    if (pthread_mutexattr_settype(&sAttr, iType) == 0) {
        p = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
        if (p && pthread_mutex_init(p, &sAttr) != 0) {
            free(p);
            p = nullptr;
        }
    }
    pthread_mutexattr_destroy(&sAttr);
    return p;
}

void unixMutexRelease(void *pMutex) {
    pthread_mutex_destroy(AsMutex(pMutex));
    free(pMutex);
}

// Entering and leaving cannot fail on a mutex set up as above and used as the table says.
void unixMutexEnter(void *pMutex) {
    // Cannot fail here (see above).
    (void)pthread_mutex_lock(AsMutex(pMutex));
}

void unixMutexLeave(void *pMutex) {
    // Cannot fail here (see above).
    (void)pthread_mutex_unlock(AsMutex(pMutex));
}

} // namespace

const OvMutexMethods unixMutexMethods = {unixMutexNew, unixMutexRelease, unixMutexEnter,
                                         unixMutexLeave};

const OvMutexMethods *keltoDefaultMutexMethods() {
    return &unixMutexMethods;
}

void *keltoStaticMutex() {
    return &sStaticMutex;
}

#endif
