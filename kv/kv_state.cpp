// The raw-record layer's messages: lines appended to the owning handle's error log.
#include "kv/kv_state.h"

#include "base/formatter.h"

#include <stdarg.h>

int keltoKvError(KeltoKv *pKv, const char *zMsg) {
    OvLogLine(pKv->pErr, zMsg);
    return KELTO_OK;
}

int keltoKvErrorFormat(KeltoKv *pKv, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    OvLogLineFormatV(pKv->pErr, zFormat, ap);
    va_end(ap);
    return KELTO_OK;
}
