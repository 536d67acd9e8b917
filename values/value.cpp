// The value object: setters, in-place conversions, text forms, predicates and the copy rule
// (strings are copied, arrays shared by reference count).
#include "values/value.h"

#include "base/formatter.h"
#include "values/hashmap.h"

namespace {

uint32_t TypeOf(const kelto_value *pVal) {
    return pVal->iFlags & KELTO_VAL_TYPE_MASK;
}

void SetType(kelto_value *pVal, uint32_t iType) {
    pVal->iFlags = (pVal->iFlags & ~KELTO_VAL_TYPE_MASK) | iType;
}

// Drops an array reference once the value that gave it up holds its new content: the last
// reference may free an array whose element is that very value.
struct DroppedRef {
    kelto_hashmap *pMap;
    ~DroppedRef() {
        if (pMap)
            keltoHashmapUnref(pMap);
    }
};

// Empties the value (owned string bytes freed, blob emptied, type null) and hands back the
// array it referred to, for the caller to drop last.
[[nodiscard]] kelto_hashmap *DetachContent(kelto_value *pVal) {
    kelto_hashmap *pMap = TypeOf(pVal) == KELTO_VAL_ARRAY ? pVal->x.pMap : nullptr;
    OvBlobRelease(&pVal->sBlob);
    pVal->x.iVal = 0;
    SetType(pVal, KELTO_VAL_NULL);
    return pMap;
}

// Replaces the content by an integer (iType KELTO_VAL_INT) or a boolean (KELTO_VAL_BOOL, iVal 0
// or 1); an array the value referred to is dropped last.
void SetInteger(kelto_value *pVal, uint32_t iType, kelto_int64 iVal) {
    DroppedRef drop{DetachContent(pVal)};
    pVal->x.iVal = iVal;
    SetType(pVal, iType);
}

// Replaces the content by the real rVal as it is (no integer form is looked for).
void SetReal(kelto_value *pVal, double rVal) {
    DroppedRef drop{DetachContent(pVal)};
    pVal->x.rVal = rVal;
    SetType(pVal, KELTO_VAL_REAL);
}

uint32_t ArrayCount(const kelto_value *pVal) {
    return keltoHashmapCount(pVal->x.pMap);
}

// Appends n bytes that may lie inside the blob's own storage (a value extended with its own
// text): the bytes are located again after the storage has moved.
[[nodiscard]] int AppendMaybeOwnBytes(OvBlob *pBlob, const char *zText, uint32_t n) {
    const uintptr_t iSrc = reinterpret_cast<uintptr_t>(zText);
    const uintptr_t iBase = reinterpret_cast<uintptr_t>(pBlob->pData);
    if (pBlob->pData == nullptr || iSrc < iBase || iSrc >= iBase + pBlob->nCapacity) {
        return OvBlobAppend(pBlob, zText, n);
    }
    const uintptr_t iOfst = iSrc - iBase;
    int rc = BlobPrepareGrow(pBlob, &n);
    if (rc != KELTO_OK)
        return rc;
    memmove(pBlob->pData + pBlob->nByte, pBlob->pData + iOfst, n);
    pBlob->nByte += n;
    return KELTO_OK;
}

// Appends formatted text; KELTO_NOMEM when the blob took fewer bytes than were produced.
void MakeString(kelto_value *pVal) {
    if (TypeOf(pVal) == KELTO_VAL_STRING)
        return;
    DroppedRef drop{DetachContent(pVal)};
    SetType(pVal, KELTO_VAL_STRING);
}

const char kEmptyText[] = "";

} // namespace

// ---------------------------------------------------------------- lifecycle and copying

void keltoMemObjInit(kelto_value *pVal, OvMemBackend *pAllocator) {
    pVal->x.iVal = 0;
    pVal->iFlags = KELTO_VAL_NULL;
    OvBlobInit(&pVal->sBlob, pAllocator);
}

void keltoMemObjSetArray(kelto_value *pVal, kelto_hashmap *pMap) {
    DroppedRef drop{DetachContent(pVal)};
    pVal->x.pMap = pMap;
    SetType(pVal, KELTO_VAL_ARRAY);
}

int keltoMemObjRelease(kelto_value *pVal) {
    DroppedRef drop{DetachContent(pVal)};
    return KELTO_OK;
}

kelto_value *keltoPoolValueNew(OvMemBackend *pPool) {
    auto *pVal = static_cast<kelto_value *>(OvMemBackendPoolAlloc(pPool, sizeof(kelto_value)));
    if (pVal)
        keltoMemObjInit(pVal, pPool);
    return pVal;
}

void keltoPoolValueFree(OvMemBackend *pPool, kelto_value *pVal) {
    keltoMemObjRelease(pVal);
    OvMemBackendPoolFree(pPool, pVal);
}

int keltoMemObjStore(kelto_value *pSrc, kelto_value *pDest) {
    if (pSrc == pDest)
        return KELTO_OK;
    if (TypeOf(pSrc) == KELTO_VAL_ARRAY)
        keltoHashmapRef(pSrc->x.pMap);
    DroppedRef drop{TypeOf(pDest) == KELTO_VAL_ARRAY ? pDest->x.pMap : nullptr};
    pDest->x = pSrc->x;
    SetType(pDest, TypeOf(pSrc));
    int rc = KELTO_OK;
    if (pSrc->sBlob.nByte) {
        OvBlobReset(&pDest->sBlob);
        rc = OvBlobAppend(&pDest->sBlob, pSrc->sBlob.pData, pSrc->sBlob.nByte);
    } else if (pDest->sBlob.nByte || pDest->sBlob.nCapacity) {
        OvBlobRelease(&pDest->sBlob);
    }
    return rc;
}

// ---------------------------------------------------------------- in-place conversions

int keltoMemObjToInteger(kelto_value *pVal) {
    kelto_int64 iVal;
    switch (TypeOf(pVal)) {
    case KELTO_VAL_INT: return KELTO_OK;
    case KELTO_VAL_REAL: iVal = OvRealToInt64(pVal->x.rVal); break;
    case KELTO_VAL_BOOL: iVal = pVal->x.iVal; break;
    case KELTO_VAL_ARRAY: iVal = ArrayCount(pVal); break;
    case KELTO_VAL_STRING:
        iVal =
            OvTextToInteger(reinterpret_cast<const char *>(pVal->sBlob.pData), pVal->sBlob.nByte);
        break;
    default: iVal = 0; break;
    }
    SetInteger(pVal, KELTO_VAL_INT, iVal);
    return KELTO_OK;
}

int keltoMemObjToReal(kelto_value *pVal) {
    double rVal;
    switch (TypeOf(pVal)) {
    case KELTO_VAL_REAL: return KELTO_OK;
    case KELTO_VAL_INT:
    case KELTO_VAL_BOOL: rVal = double(pVal->x.iVal); break;
    case KELTO_VAL_ARRAY: rVal = double(ArrayCount(pVal)); break;
    case KELTO_VAL_STRING:
        rVal = OvTextToReal(reinterpret_cast<const char *>(pVal->sBlob.pData), pVal->sBlob.nByte);
        break;
    default: rVal = 0.0; break;
    }
    SetReal(pVal, rVal);
    return KELTO_OK;
}

int keltoMemObjToBool(kelto_value *pVal) {
    int bVal;
    switch (TypeOf(pVal)) {
    case KELTO_VAL_BOOL: return KELTO_OK;
    case KELTO_VAL_INT: bVal = pVal->x.iVal != 0; break;
    case KELTO_VAL_REAL: bVal = pVal->x.rVal != 0.0; break;
    case KELTO_VAL_ARRAY: bVal = ArrayCount(pVal) > 0; break;
    case KELTO_VAL_STRING:
        bVal = OvTextToBool(reinterpret_cast<const char *>(pVal->sBlob.pData), pVal->sBlob.nByte);
        break;
    default: bVal = 0; break;
    }
    SetInteger(pVal, KELTO_VAL_BOOL, bVal);
    return KELTO_OK;
}

int MemObjStringValue(OvBlob *pOut, kelto_value *pVal) {
    switch (TypeOf(pVal)) {
    case KELTO_VAL_REAL: return OvBlobFormatAll(pOut, "%.15g", pVal->x.rVal);
    case KELTO_VAL_INT: return OvBlobFormatAll(pOut, "%qd", pVal->x.iVal);
    case KELTO_VAL_BOOL:
        return pVal->x.iVal ? OvBlobAppend(pOut, "true", 4) : OvBlobAppend(pOut, "false", 5);
    case KELTO_VAL_ARRAY: return VmJsonEncode(pVal, pOut);
    case KELTO_VAL_STRING: return OvBlobAppend(pOut, pVal->sBlob.pData, pVal->sBlob.nByte);
    default: return KELTO_OK;
    }
}

int keltoMemObjToString(kelto_value *pVal) {
    if (TypeOf(pVal) == KELTO_VAL_STRING)
        return KELTO_OK;
    OvBlobReset(&pVal->sBlob);
    const int rc = MemObjStringValue(&pVal->sBlob, pVal);
    DroppedRef drop{TypeOf(pVal) == KELTO_VAL_ARRAY ? pVal->x.pMap : nullptr};
    pVal->x.iVal = 0;
    SetType(pVal, KELTO_VAL_STRING);
    return rc;
}

// ---------------------------------------------------------------- public setters

int kelto_value_int(kelto_value *pVal, int iValue) {
    return kelto_value_int64(pVal, iValue);
}

int kelto_value_int64(kelto_value *pVal, kelto_int64 iValue) {
    SetInteger(pVal, KELTO_VAL_INT, iValue);
    return KELTO_OK;
}

int kelto_value_bool(kelto_value *pVal, int iBool) {
    SetInteger(pVal, KELTO_VAL_BOOL, iBool ? 1 : 0);
    return KELTO_OK;
}

int kelto_value_null(kelto_value *pVal) {
    return keltoMemObjRelease(pVal);
}

int kelto_value_double(kelto_value *pVal, double rValue) {
    // A real that is exactly a (not extreme) 64-bit integer is kept as that integer.
    const kelto_int64 iVal = OvRealToInt64(rValue);
    if (iVal != INT64_MIN && iVal != INT64_MAX && double(iVal) == rValue)
        SetInteger(pVal, KELTO_VAL_INT, iVal);
    else
        SetReal(pVal, rValue);
    return KELTO_OK;
}

int kelto_value_string(kelto_value *pVal, const char *zString, int nLen) {
    MakeString(pVal);
    if (zString == nullptr)
        return KELTO_OK;
    const uint32_t n = nLen < 0 ? OvStrlen(zString) : uint32_t(nLen);
    // Out of memory keeps what fitted; the setter itself does not fail.
    if (n > 0)
        (void)AppendMaybeOwnBytes(&pVal->sBlob, zString, n);
    return KELTO_OK;
}

bool keltoValueSetBytes(kelto_value *pVal, const void *pData, uint32_t nByte) {
    kelto_value_null(pVal);
    MakeString(pVal);
    if (nByte == 0 || OvBlobAppend(&pVal->sBlob, pData, nByte) == KELTO_OK)
        return true;
    kelto_value_null(pVal);
    return false;
}

int kelto_value_string_format(kelto_value *pVal, const char *zFormat, ...) {
    MakeString(pVal);
    va_list ap;
    va_start(ap, zFormat);
    OvBlobFormatV(&pVal->sBlob, zFormat, ap);
    va_end(ap);
    return KELTO_OK;
}

int kelto_value_reset_string_cursor(kelto_value *pVal) {
    OvBlobReset(&pVal->sBlob);
    return KELTO_OK;
}

int kelto_value_release(kelto_value *pVal) {
    return keltoMemObjRelease(pVal);
}

// ---------------------------------------------------------------- public getters

// Conversions to numbers and booleans cannot fail.
int kelto_value_to_int(kelto_value *pVal) {
    // Cannot fail.
    (void)keltoMemObjToInteger(pVal);
    return int(uint32_t(uint64_t(pVal->x.iVal)));
}

kelto_int64 kelto_value_to_int64(kelto_value *pVal) {
    // Cannot fail.
    (void)keltoMemObjToInteger(pVal);
    return pVal->x.iVal;
}

double kelto_value_to_double(kelto_value *pVal) {
    // Cannot fail.
    (void)keltoMemObjToReal(pVal);
    return pVal->x.rVal;
}

int kelto_value_to_bool(kelto_value *pVal) {
    // Cannot fail.
    (void)keltoMemObjToBool(pVal);
    return int(pVal->x.iVal);
}

const char *kelto_value_to_string(kelto_value *pVal, int *pLen) {
    // The getter has no way to report a text that could not be made whole (out of memory): it
    // returns what was made.
    (void)keltoMemObjToString(pVal);
    OvBlob *pBlob = &pVal->sBlob;
    if (pBlob->nByte && OvBlobNullTerminate(pBlob) != KELTO_OK) {
        // No room for the terminator: give up the last byte of a writable text for it, and
        // never write into borrowed bytes.
        if (pBlob->iFlags & OVBLOB_RDONLY) {
            pBlob->nByte = 0;
        } else {
            pBlob->pData[--pBlob->nByte] = 0;
        }
    }
    if (pBlob->nByte == 0) {
        if (pLen)
            *pLen = 0;
        return kEmptyText;
    }
    if (pLen)
        *pLen = int(pBlob->nByte);
    return reinterpret_cast<const char *>(pBlob->pData);
}

// ---------------------------------------------------------------- predicates

int kelto_value_is_int(kelto_value *pVal) {
    return TypeOf(pVal) == KELTO_VAL_INT;
}
int kelto_value_is_float(kelto_value *pVal) {
    return TypeOf(pVal) == KELTO_VAL_REAL;
}
int kelto_value_is_bool(kelto_value *pVal) {
    return TypeOf(pVal) == KELTO_VAL_BOOL;
}
int kelto_value_is_string(kelto_value *pVal) {
    return TypeOf(pVal) == KELTO_VAL_STRING;
}
int kelto_value_is_null(kelto_value *pVal) {
    return TypeOf(pVal) == KELTO_VAL_NULL;
}
int kelto_value_is_array(kelto_value *pVal) {
    return TypeOf(pVal) == KELTO_VAL_ARRAY;
}
int kelto_value_is_scalar(kelto_value *pVal) {
    return (pVal->iFlags & KELTO_VAL_SCALAR_MASK) != 0;
}

int kelto_value_is_numeric(kelto_value *pVal) {
    if (pVal->iFlags & KELTO_VAL_NUMERIC_MASK)
        return 1;
    if (TypeOf(pVal) != KELTO_VAL_STRING)
        return 0;
    return OvTextIsNumeric(reinterpret_cast<const char *>(pVal->sBlob.pData), pVal->sBlob.nByte);
}
