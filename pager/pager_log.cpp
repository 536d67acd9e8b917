// The pager's messages: lines (the message and "\n") in the log its owner gave it at open.
#include "pager/pager_internal.h"

#include "base/formatter.h"

#include <stdarg.h>

void keltoPagerLogLine(OvBlob *pLog, const char *zMsg) {
    // A log that cannot grow loses the line: there is nowhere else to say so.
    if (zMsg)
        (void)OvBlobAppend(pLog, zMsg, OvStrlen(zMsg));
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
    // A log that cannot grow loses the line.
    (void)OvBlobAppend(pPager->pLog, "\n", 1);
}
