// The pager's messages: lines (the message and "\n") in the log its owner gave it at open.
#include "pager/pager_internal.h"

#include "base/formatter.h"

#include <stdarg.h>

void keltoPagerLogLine(OvBlob *pLog, const char *zMsg) {
    OvLogLine(pLog, zMsg);
}

void keltoPagerError(const Pager *pPager, const char *zMsg) {
    OvLogLine(pPager->pLog, zMsg);
}

void keltoPagerErrorFormat(const Pager *pPager, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    OvLogLineFormatV(pPager->pLog, zFormat, ap);
    va_end(ap);
}
