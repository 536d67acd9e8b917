// The handle's error log: lines of text that only grow while the handle is open.
#include "core/handle.h"

#include "base/formatter.h"

#include <stdarg.h>
#include <string.h>

int keltoGenError(kelto *pDb, const char *zMsg) {
    // A log that cannot grow has nowhere to say so: the line is lost, the caller goes on.
    if (zMsg)
        (void)OvBlobAppend(&pDb->sErr, zMsg, uint32_t(strlen(zMsg)));
    (void)OvBlobAppend(&pDb->sErr, "\n", 1);
    return KELTO_OK;
}

int keltoGenErrorFormat(kelto *pDb, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    OvBlobFormatV(&pDb->sErr, zFormat, ap);
    va_end(ap);
    (void)OvBlobAppend(&pDb->sErr, "\n", 1); // as in keltoGenError
    return KELTO_OK;
}
