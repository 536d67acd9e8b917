// The JSON text of values and arrays: how an array prints when it is turned into a string.
#include "values/hashmap.h"

namespace {

// One rendering: the target, whether the next element opens its array (no separator), the
// nesting depth of the element being written (0 for the outermost array's elements), and the
// first failure met while appending.
struct VmJsonState {
    OvBlob *pOut;
    bool bFirst;
    uint32_t nDepth;
    int rc;
};

void JsonAppend(VmJsonState *pState, const void *pData, uint32_t nByte) {
    int rc = OvBlobAppend(pState->pOut, pData, nByte);
    if (pState->rc == KELTO_OK)
        pState->rc = rc;
}

// A double-quoted string; only '"' and '\' are escaped, every other byte is copied as it is.
void JsonString(VmJsonState *pState, const unsigned char *z, uint32_t n) {
    JsonAppend(pState, "\"", 1);
    const unsigned char *zRun = z;
    for (const unsigned char *p = z; p < z + n; p++) {
        if (*p == '"' || *p == '\\') {
            JsonAppend(pState, zRun, uint32_t(p - zRun));
            JsonAppend(pState, "\\", 1);
            zRun = p; // the byte itself starts the next run
        }
    }
    JsonAppend(pState, zRun, uint32_t(z + n - zRun));
    JsonAppend(pState, "\"", 1);
}

void JsonValue(kelto_value *pVal, VmJsonState *pState);

// One element of an array: left out beyond the depth limit, else written after a separator.
void VmJsonArrayEncode(kelto_value *pElem, VmJsonState *pState) {
    if (pState->nDepth >= KELTO_JSON_MAX_DEPTH)
        return;
    if (!pState->bFirst)
        JsonAppend(pState, ",", 1);
    pState->nDepth++;
    JsonValue(pElem, pState);
    pState->nDepth--;
    pState->bFirst = false;
}

void JsonValue(kelto_value *pVal, VmJsonState *pState) {
    switch (pVal->iFlags & KELTO_VAL_TYPE_MASK) {
    case KELTO_VAL_BOOL:
        if (pVal->x.iVal) {
            JsonAppend(pState, "true", 4);
        } else {
            JsonAppend(pState, "false", 5);
        }
        break;
    case KELTO_VAL_INT:
    case KELTO_VAL_REAL: {
        // The number's text is written without converting the element, so printing an array
        // twice gives the same text.
        int rc = MemObjStringValue(pState->pOut, pVal);
        if (pState->rc == KELTO_OK)
            pState->rc = rc;
        break;
    }
    case KELTO_VAL_STRING: JsonString(pState, pVal->sBlob.pData, pVal->sBlob.nByte); break;
    case KELTO_VAL_ARRAY: {
        const kelto_hashmap *pMap = pVal->x.pMap;
        pState->bFirst = true;
        JsonAppend(pState, "[", 1);
        kelto_hashmap_node *p = pMap->pFirst;
        for (uint32_t n = pMap->nEntry; n > 0 && p; n--, p = p->pNewer) {
            VmJsonArrayEncode(&p->sValue, pState);
        }
        JsonAppend(pState, "]", 1);
        break;
    }
    default: JsonAppend(pState, "null", 4); break;
    }
}

} // namespace

int VmJsonEncode(kelto_value *pVal, OvBlob *pOut) {
    VmJsonState sState = {pOut, true, 0, KELTO_OK};
    JsonValue(pVal, &sState);
    return sState.rc;
}
