// The services a command implementation reaches through its call context: user data, the
// command's aux-pointer stack, temporary values and arrays, and random values.
#include "core/call_guard.h"
#include "core/command.h"
#include "values/hashmap.h"

namespace {

kelto_value **TemporarySlot(const kelto_context *pCtx, uint32_t i) {
    return static_cast<kelto_value **>(OvSetAt(&pCtx->sVar, i));
}

// A null value from the handle's pool whose string storage is the handle's backend.
kelto_value *NewPoolValue(kelto *pDb) {
    auto *pVal = static_cast<kelto_value *>(OvMemBackendPoolAlloc(&pDb->sMem, sizeof(kelto_value)));
    if (pVal)
        keltoMemObjInit(pVal, &pDb->sMem);
    return pVal;
}

// Record a temporary; when the set cannot grow the value simply is not freed after the call.
void RecordTemporary(kelto_context *pCtx, kelto_value *pVal) {
    // A set that cannot grow keeps the value until the handle's memory goes.
    (void)OvSetPut(&pCtx->sVar, &pVal);
}

OvRandomState *RandomState(kelto_context *pCtx) {
    return &pCtx->pDb->sPrng;
}

} // namespace

void keltoValueFree(kelto *pDb, kelto_value *pVal) {
    keltoMemObjRelease(pVal);
    OvMemBackendPoolFree(&pDb->sMem, pVal);
}

void keltoContextInit(kelto_context *pCtx, kelto *pDb, kelto_cmd *pCmd) {
    // Field by field, as OvBlobInit and OvSetInit would set them: this runs for every call.
    pCtx->pDb = pDb;
    pCtx->pServices = keltoCommandServices();
    pCtx->pCmd = pCmd;
    pCtx->sWorker = OvBlob{&pDb->sMem, nullptr, 0, 0, 0};
    pCtx->pRet = &pDb->sResult;
    pCtx->sVar = OvSet{&pDb->sMem, nullptr, 0, 0, sizeof(kelto_value *), 0, nullptr};
    pCtx->bResultCut = false;
}

void keltoContextRelease(kelto_context *pCtx) {
    // Most calls record no temporary and never touch the work buffer: then the set has no
    // storage, the buffer no bytes, and there is nothing to give back.
    if (OvSetBasePtr(&pCtx->sVar)) {
        for (uint32_t i = 0; i < OvSetUsed(&pCtx->sVar); i++) {
            kelto_value **ppVal = TemporarySlot(pCtx, i);
            if (*ppVal) {
                keltoValueFree(pCtx->pDb, *ppVal);
                *ppVal = nullptr;
            }
        }
        OvSetRelease(&pCtx->sVar);
    }
    if (OvBlobData(&pCtx->sWorker))
        OvBlobRelease(&pCtx->sWorker);
}

void *kelto_context_user_data(kelto_context *pCtx) {
    KeltoCallGuard guard(pCtx->pDb);
    return pCtx->pCmd->pUserData;
}

int kelto_context_push_aux_data(kelto_context *pCtx, void *pUserData) {
    KeltoCallGuard guard(pCtx->pDb);
    return OvSetPut(&pCtx->pCmd->aAux, &pUserData);
}

void *kelto_context_peek_aux_data(kelto_context *pCtx) {
    KeltoCallGuard guard(pCtx->pDb);
    const OvSet *pAux = &pCtx->pCmd->aAux;
    if (OvSetUsed(pAux) == 0)
        return nullptr;
    return *static_cast<void **>(OvSetAt(pAux, OvSetUsed(pAux) - 1));
}

void *kelto_context_pop_aux_data(kelto_context *pCtx) {
    KeltoCallGuard guard(pCtx->pDb);
    void *pTop = kelto_context_peek_aux_data(pCtx);
    OvSet *pAux = &pCtx->pCmd->aAux;
    if (pAux->nUsed > 0) {
        pAux->nUsed--;
        if (pAux->nCursor > pAux->nUsed)
            pAux->nCursor = pAux->nUsed;
    }
    return pTop;
}

kelto_value *kelto_context_new_scalar(kelto_context *pCtx) {
    KeltoCallGuard guard(pCtx->pDb);
    kelto_value *pVal = NewPoolValue(pCtx->pDb);
    if (pVal)
        RecordTemporary(pCtx, pVal);
    return pVal;
}

kelto_value *kelto_context_new_array(kelto_context *pCtx) {
    KeltoCallGuard guard(pCtx->pDb);
    kelto *pDb = pCtx->pDb;
    kelto_value *pVal = NewPoolValue(pDb);
    if (pVal == nullptr)
        return nullptr;
    kelto_hashmap *pMap = keltoHashmapNew(&pDb->sMem);
    if (pMap == nullptr) {
        OvMemBackendPoolFree(&pDb->sMem, pVal);
        return nullptr;
    }
    // The value holds the map's single reference.
    pVal->x.pMap = pMap;
    pVal->iFlags = KELTO_VAL_ARRAY;
    RecordTemporary(pCtx, pVal);
    return pVal;
}

void kelto_context_release_value(kelto_context *pCtx, kelto_value *pValue) {
    KeltoCallGuard guard(pCtx->pDb);
    if (pValue == nullptr)
        return;
    for (uint32_t i = 0; i < OvSetUsed(&pCtx->sVar); i++) {
        kelto_value **ppVal = TemporarySlot(pCtx, i);
        if (*ppVal == pValue) {
            keltoValueFree(pCtx->pDb, pValue);
            *ppVal = nullptr; // the dispatcher skips released slots
            return;
        }
    }
}

unsigned int kelto_context_random_num(kelto_context *pCtx) {
    KeltoCallGuard guard(pCtx->pDb);
    return OvRandomNumber(RandomState(pCtx));
}

int kelto_context_random_string(kelto_context *pCtx, char *zBuf, int nLen) {
    KeltoCallGuard guard(pCtx->pDb);
    if (nLen <= 2)
        return KELTO_CORRUPT;
    if (zBuf == nullptr)
        return KELTO_INVALID;
    return OvRandomLetters(RandomState(pCtx), zBuf, uint32_t(nLen));
}
