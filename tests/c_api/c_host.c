/* A host written in plain C: includes only the public header and links the library. */
#include "kelto.h"

#include <stdio.h>

int main(void) {
    int failures = 0;
    if (KELTO_OK != 0 || KELTO_CORRUPT != -24 || KELTO_READ_ONLY != -75) failures++;
    if (sizeof(kelto_int64) != 8 || sizeof(kelto_uint64) != 8) failures++;
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
