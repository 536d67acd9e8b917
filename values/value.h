// kelto_value, the dynamically typed value that carries command arguments and results, and
// the in-place conversions between its types.
#ifndef KELTO_VALUES_VALUE_H
#define KELTO_VALUES_VALUE_H

#include "base/blob.h"

struct kelto_hashmap;

inline constexpr uint32_t KELTO_VAL_TYPE_MASK = 0x6F;
inline constexpr uint32_t KELTO_VAL_SCALAR_MASK = 0x2F;
inline constexpr uint32_t KELTO_VAL_NUMERIC_MASK = 0x0E;

// Invariants: exactly one type bit is set in iFlags. The payload is meaningful for integers and
// booleans (iVal, 0 or 1 for booleans), reals (rVal) and arrays (pMap, one reference held by
// this value); sBlob is empty for every type but strings. sBlob's allocator is the memory
// backend of the handle the value belongs to. The value object itself belongs to its maker.
struct kelto_value {
    union {
        kelto_int64 iVal;
        double rVal;
        kelto_hashmap *pMap;
    } x;
    uint32_t iFlags;
    OvBlob sBlob;
};

// A fresh null value whose string storage comes from pAllocator.
void keltoMemObjInit(kelto_value *pVal, OvMemBackend *pAllocator);
// Releases the content and makes the value an array holding pMap, taking over one reference
// the caller had (a new map's own).
void keltoMemObjSetArray(kelto_value *pVal, kelto_hashmap *pMap);
[[nodiscard]] int keltoMemObjToInteger(kelto_value *pVal);
[[nodiscard]] int keltoMemObjToReal(kelto_value *pVal);
[[nodiscard]] int keltoMemObjToBool(kelto_value *pVal);
[[nodiscard]] int keltoMemObjToString(kelto_value *pVal);
int keltoMemObjRelease(kelto_value *pVal);
// A null value in a block of pPool's value pool, its strings allocated from pPool (null when
// the pool has no room); keltoPoolValueFree releases a pooled value's content and returns its
// block. Command arguments and a call's temporary values live this way.
kelto_value *keltoPoolValueNew(OvMemBackend *pPool);
void keltoPoolValueFree(OvMemBackend *pPool, kelto_value *pVal);
// Makes the value a string of exactly these bytes; false when they could not all be stored (out
// of memory), the value then null. The public setters keep what fitted instead.
[[nodiscard]] bool keltoValueSetBytes(kelto_value *pVal, const void *pData, uint32_t nByte);
// Copies pSrc into pDest (strings copied, arrays shared); the result of copying the bytes.
[[nodiscard]] int keltoMemObjStore(kelto_value *pSrc, kelto_value *pDest);
// Appends the text form of a non-string value to pOut.
[[nodiscard]] int MemObjStringValue(OvBlob *pOut, kelto_value *pVal);
// Decimal text to a 64-bit integer: KELTO_OK when every byte was used, else KELTO_SYNTAX; the
// value is stored in both cases.
[[nodiscard]] int OvStrToInt64(const char *zText, uint32_t nByte, kelto_int64 *pOut);
// Text to integer by the value rules (hex "0x", binary "0b", octal "0", else decimal).
kelto_int64 OvTextToInteger(const char *zText, uint32_t nByte);
// Text to real by the value rules (15 significant digits, "." or "," as decimal point).
double OvTextToReal(const char *zText, uint32_t nByte);
// Text to 0 or 1: "true", "on", "yes" (any case) are 1, "false" and all-"0" texts are 0, any
// other non-empty text is 1.
int OvTextToBool(const char *zText, uint32_t nByte);
// 1 when the text starts (after white space and one optional sign) with a decimal digit.
int OvTextIsNumeric(const char *zText, uint32_t nByte);
// A real truncated toward zero; NaN and reals outside the 64-bit range give the smallest integer.
kelto_int64 OvRealToInt64(double r);

#endif
