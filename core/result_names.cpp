// The names of the result codes (kelto_result_name), for messages and logs.
#include "kelto.h"

namespace {

// One row of the lookup table. Rows are matched by the value of iCode, not by position, so their
// order is free and the codes may have gaps.
struct ResultName {
    int iCode;
    const char *zName;
};

// Every result code of kelto.h, once.
constexpr ResultName aResultName[] = {
    {KELTO_OK, "KELTO_OK"},
    {KELTO_NOMEM, "KELTO_NOMEM"},
    {KELTO_IOERR, "KELTO_IOERR"},
    {KELTO_EMPTY, "KELTO_EMPTY"},
    {KELTO_LOCKED, "KELTO_LOCKED"},
    {KELTO_NOTFOUND, "KELTO_NOTFOUND"},
    {KELTO_LIMIT, "KELTO_LIMIT"},
    {KELTO_INVALID, "KELTO_INVALID"},
    {KELTO_ABORT, "KELTO_ABORT"},
    {KELTO_SYNTAX, "KELTO_SYNTAX"},
    {KELTO_UNKNOWN, "KELTO_UNKNOWN"},
    {KELTO_BUSY, "KELTO_BUSY"},
    {KELTO_NOTIMPLEMENTED, "KELTO_NOTIMPLEMENTED"},
    {KELTO_EOF, "KELTO_EOF"},
    {KELTO_FORMAT, "KELTO_FORMAT"},
    {KELTO_CORRUPT, "KELTO_CORRUPT"},
    {KELTO_DONE, "KELTO_DONE"},
    {KELTO_NOROOM, "KELTO_NOROOM"},
    {KELTO_RETRY, "KELTO_RETRY"},
    {KELTO_FULL, "KELTO_FULL"},
    {KELTO_READ_ONLY, "KELTO_READ_ONLY"},
};

} // namespace

// Scans the table from the top and returns a string literal, which lives as long as the program
// and must not be freed.
const char *kelto_result_name(int rc) {
    for (const ResultName &s : aResultName) {
        if (s.iCode == rc)
            return s.zName;
    }
    // A code without a row still gets a printable string, never null.
    return "KELTO_?";
}
