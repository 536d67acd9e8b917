// The raw-record layer's messages: lines appended to the owning handle's error log.
#include "kv/kv_state.h"

#include "base/formatter.h"

#include <stdarg.h>
#include <string.h>

int keltoKvError(KeltoKv *pKv, const char *zMsg) {
    // A log that cannot grow has nowhere to say so: the line is lost, the caller goes on.
    if (zMsg)
        (void)OvBlobAppend(pKv->pErr, zMsg, uint32_t(strlen(zMsg)));
    (void)OvBlobAppend(pKv->pErr, "\n", 1);
    return KELTO_OK;
}

int keltoKvErrorFormat(KeltoKv *pKv, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    OvBlobFormatV(pKv->pErr, zFormat, ap);
    va_end(ap);
    (void)OvBlobAppend(pKv->pErr, "\n", 1); // as in keltoKvError
    return KELTO_OK;
}
