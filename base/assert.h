// KELTO_ASSERT, the check of an invariant written at a structure: live in Debug and sanitizer
// builds (KELTO_DEBUG, set by the build), compiled out of every other build.
#ifndef KELTO_BASE_ASSERT_H
#define KELTO_BASE_ASSERT_H

#ifdef KELTO_DEBUG

#include <stdio.h>
#include <stdlib.h>

// Reports the broken invariant and where it was checked on stderr, then stops the process.
[[noreturn]] inline void OvAssertFailed(const char *zExpr, const char *zFile, int iLine) {
    fprintf(stderr, "%s:%d: invariant broken: %s\n", zFile, iLine, zExpr);
    fflush(stderr);
    abort();
}

#define KELTO_ASSERT(X) ((X) ? (void)0 : OvAssertFailed(#X, __FILE__, __LINE__))

#else

// Not evaluated, but still compiled: names used only by checks stay used.
#define KELTO_ASSERT(X) ((void)sizeof(!(X)))

#endif

#endif
