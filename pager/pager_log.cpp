// The pager's messages: lines (the message and "\n") in the log its owner gave it at open.
#include "pager/pager_internal.h"

#include "base/formatter.h"

#include <stdarg.h>

void keltoPagerLogLine(OvBlob *pLog, const char *zMsg) {
    if (zMsg)
        (void)OvBlobAppend(pLog, zMsg, OvStrlen(zMsg)); // a log that cannot grow loses the line
    (void)OvBlobAppend(pLog, "\n", 1);
}

void keltoPagerError(const Pager *pPager, const char *zMsg) {
    keltoPagerLogLine(pPager->pLog, zMsg);
}

void keltoPagerErrorFormat(const Pager *pPager, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    (void)OvBlobFormatV(pPager->pLog, zFormat, ap); // a log that cannot grow loses the line
    va_end(ap);
    (void)OvBlobAppend(pPager->pLog, "\n", 1);
}
