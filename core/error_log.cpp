// The handle's error log: lines of text that only grow while the handle is open.
#include "core/handle.h"

#include "base/formatter.h"

#include <stdarg.h>

int keltoGenError(kelto *pDb, const char *zMsg) {
    OvLogLine(&pDb->sErr, zMsg);
    return KELTO_OK;
}

int keltoGenErrorFormat(kelto *pDb, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    OvLogLineFormatV(&pDb->sErr, zFormat, ap);
    va_end(ap);
    return KELTO_OK;
}
