// The printf-style formatter that writes into an OvBlob. Its directive set is part of the
// public contract (kelto_exec_fmt and every *_fmt function pass host formats through it);
// besides the usual directives it has %z (an OvString) and %B (base-2 digits).
#ifndef KELTO_BASE_FORMATTER_H
#define KELTO_BASE_FORMATTER_H

#include "base/blob.h"

#include <stdarg.h>

// State of one formatting run. nTotal counts every byte handed to the output, including bytes
// a fixed blob cut off.
struct FormatState {
    int32_t nTotal;
    int rc;
    OvBlob *pTarget;
};

// Appends the formatted text to pBlob; returns the number of bytes produced.
int OvBlobFormat(OvBlob *pBlob, const char *zFormat, ...);
int OvBlobFormatV(OvBlob *pBlob, const char *zFormat, va_list ap);
// Appends the formatted text to pBlob: KELTO_OK when all of it was appended, KELTO_NOMEM when the
// blob refused a chunk (out of memory, or a fixed blob full). For callers that must never use a
// text cut short (record keys and data, command texts).
[[nodiscard]] int OvBlobFormatAllV(OvBlob *pBlob, const char *zFormat, va_list ap);
// Appends one line to a message log: the message (or the formatted text) and "\n". A log that
// cannot grow loses the line: there is nowhere else to say so.
void OvLogLine(OvBlob *pLog, const char *zMsg);
void OvLogLineFormatV(OvBlob *pLog, const char *zFormat, va_list ap);
[[nodiscard]] int OvBlobFormatAll(OvBlob *pBlob, const char *zFormat, ...);
// Formats the whole text into pState's target; KELTO_OK, KELTO_FORMAT (lone trailing %) or
// KELTO_ABORT (the output refused a chunk).
[[nodiscard]] int InternFormat(FormatState *pState, const char *zFormat, va_list ap);
[[nodiscard]] int FormatConsumer(const void *pText, uint32_t nByte, FormatState *pState);

#endif
