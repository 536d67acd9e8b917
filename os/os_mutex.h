// The platform's mutexes behind OvMutexMethods: POSIX threads on Unix, critical sections on
// Windows. The library's state, each handle and each memory backend serialise on them.
#ifndef KELTO_OS_OS_MUTEX_H
#define KELTO_OS_OS_MUTEX_H

#include "memory/mem_backend.h"

#ifdef _WIN32
// Critical sections (recursive by nature, so both kinds are one), from the process heap.
extern const OvMutexMethods winMutexMethods;
#else
// POSIX mutexes of the normal or the recursive type, from the C heap.
extern const OvMutexMethods unixMutexMethods;
#endif

// The methods of the platform the library was built for. A mutex is an OS object: it comes from
// the process heap, not from a memory backend, since the backends themselves rest on mutexes.
const OvMutexMethods *keltoDefaultMutexMethods();

// A fast mutex of the default methods that exists, not held, from the start of the process to
// its end and is never released: it guards the library's own state, which must be guarded before
// anything has been set up. Every call returns the same mutex.
void *keltoStaticMutex();

#endif
