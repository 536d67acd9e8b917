/* A host written in plain C: includes only the public header and links the library. */
#include "kelto.h"

#include <stdio.h>

static int nPassed = 0;
static int nFailed = 0;

static void check(int bOk, const char *zWhat) {
    if (bOk) {
        nPassed++;
    } else {
        nFailed++;
        printf("failed: %s\n", zWhat);
    }
}

static int walk_none(kelto_value *pVal, void *pUserData) {
    (void)pVal;
    (void)pUserData;
    return 0;
}

int main(void) {
    check(KELTO_OK == 0 && KELTO_CORRUPT == -24 && KELTO_READ_ONLY == -75, "result codes");
    check(sizeof(kelto_int64) == 8 && sizeof(kelto_uint64) == 8, "64-bit integer types");

    /* The array functions accept a null value like any non-array. */
    check(kelto_array_count(NULL) == 0, "kelto_array_count(NULL)");
    check(kelto_array_fetch(NULL, 0) == NULL, "kelto_array_fetch(NULL, 0)");
    check(kelto_array_insert(NULL, NULL) == KELTO_CORRUPT, "kelto_array_insert(NULL, NULL)");
    check(kelto_array_walk(NULL, walk_none, NULL) == KELTO_CORRUPT, "kelto_array_walk(NULL)");
    check(kelto_array_reset(NULL) == KELTO_OK, "kelto_array_reset(NULL)");
    check(kelto_array_next_elem(NULL) == NULL, "kelto_array_next_elem(NULL)");

    printf("%d passed, %d failed\n", nPassed, nFailed);
    return nFailed ? 1 : 0;
}
