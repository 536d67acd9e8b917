// The public calls a command makes on its call context: user data, the command's aux-pointer
// stack, temporary values and arrays, and random values; and the set-up and release of the
// context around each call.
#include "commands/command_context.h"
#include "values/hashmap.h"

namespace {

kelto_value **TemporarySlot(const kelto_context *pCtx, uint32_t i) {
    return static_cast<kelto_value **>(OvSetAt(&pCtx->sVar, i));
}

// Record a temporary; when the set cannot grow the value simply is not freed after the call.
void RecordTemporary(kelto_context *pCtx, kelto_value *pVal) {
    // A set that cannot grow keeps the value until the handle's memory goes.
    (void)OvSetPut(&pCtx->sVar, &pVal);
}

OvRandomState *RandomState(kelto_context *pCtx) {
    return pCtx->pServices->xRandom(pCtx->pDb);
}

} // namespace

void keltoContextInit(kelto_context *pCtx, const KeltoContextSetup &sSetup) {
    // Field by field, as OvBlobInit and OvSetInit would set them: this runs for every call.
    pCtx->pDb = sSetup.pDb;
    pCtx->pServices = sSetup.pServices;
    pCtx->pMem = sSetup.pMem;
    pCtx->pErrLog = sSetup.pErrLog;
    pCtx->sName = sSetup.sName;
    pCtx->pUserData = sSetup.pUserData;
    pCtx->pAux = sSetup.pAux;
    pCtx->sWorker = OvBlob{sSetup.pMem, nullptr, 0, 0, 0};
    pCtx->pRet = sSetup.pResult;
    pCtx->sVar = OvSet{sSetup.pMem, nullptr, 0, 0, sizeof(kelto_value *), 0, nullptr};
    pCtx->bResultCut = false;
}

void keltoContextRelease(kelto_context *pCtx) {
    // Most calls record no temporary and never touch the work buffer: then the set has no
    // storage, the buffer no bytes, and there is nothing to give back.
    if (OvSetBasePtr(&pCtx->sVar)) {
        for (uint32_t i = 0; i < OvSetUsed(&pCtx->sVar); i++) {
            kelto_value **ppVal = TemporarySlot(pCtx, i);
            if (*ppVal) {
                keltoPoolValueFree(pCtx->pMem, *ppVal);
                *ppVal = nullptr;
            }
        }
        OvSetRelease(&pCtx->sVar);
    }
    if (OvBlobData(&pCtx->sWorker))
        OvBlobRelease(&pCtx->sWorker);
}

void *kelto_context_user_data(kelto_context *pCtx) {
    KeltoContextTurn turn(pCtx);
    return pCtx->pUserData;
}

int kelto_context_push_aux_data(kelto_context *pCtx, void *pUserData) {
    KeltoContextTurn turn(pCtx);
    return OvSetPut(pCtx->pAux, &pUserData);
}

void *kelto_context_peek_aux_data(kelto_context *pCtx) {
    KeltoContextTurn turn(pCtx);
    const OvSet *pAux = pCtx->pAux;
    if (OvSetUsed(pAux) == 0)
        return nullptr;
    return *static_cast<void **>(OvSetAt(pAux, OvSetUsed(pAux) - 1));
}

void *kelto_context_pop_aux_data(kelto_context *pCtx) {
    KeltoContextTurn turn(pCtx);
    void *pTop = kelto_context_peek_aux_data(pCtx);
    OvSet *pAux = pCtx->pAux;
    if (pAux->nUsed > 0) {
        pAux->nUsed--;
        if (pAux->nCursor > pAux->nUsed)
            pAux->nCursor = pAux->nUsed;
    }
    return pTop;
}

kelto_value *kelto_context_new_scalar(kelto_context *pCtx) {
    KeltoContextTurn turn(pCtx);
    kelto_value *pVal = keltoPoolValueNew(pCtx->pMem);
    if (pVal)
        RecordTemporary(pCtx, pVal);
    return pVal;
}

kelto_value *kelto_context_new_array(kelto_context *pCtx) {
    KeltoContextTurn turn(pCtx);
    kelto_value *pVal = keltoPoolValueNew(pCtx->pMem);
    if (pVal == nullptr)
        return nullptr;
    kelto_hashmap *pMap = keltoHashmapNew(pCtx->pMem);
    if (pMap == nullptr) {
        OvMemBackendPoolFree(pCtx->pMem, pVal);
        return nullptr;
    }
    // The value holds the map's single reference.
    pVal->x.pMap = pMap;
    pVal->iFlags = KELTO_VAL_ARRAY;
    RecordTemporary(pCtx, pVal);
    return pVal;
}

void kelto_context_release_value(kelto_context *pCtx, kelto_value *pValue) {
    KeltoContextTurn turn(pCtx);
    if (pValue == nullptr)
        return;
    for (uint32_t i = 0; i < OvSetUsed(&pCtx->sVar); i++) {
        kelto_value **ppVal = TemporarySlot(pCtx, i);
        if (*ppVal == pValue) {
            keltoPoolValueFree(pCtx->pMem, pValue);
            *ppVal = nullptr; // the dispatcher skips released slots
            return;
        }
    }
}

unsigned int kelto_context_random_num(kelto_context *pCtx) {
    KeltoContextTurn turn(pCtx);
    return OvRandomNumber(RandomState(pCtx));
}

int kelto_context_random_string(kelto_context *pCtx, char *zBuf, int nLen) {
    KeltoContextTurn turn(pCtx);
    if (nLen <= 2)
        return KELTO_CORRUPT;
    if (zBuf == nullptr)
        return KELTO_INVALID;
    return OvRandomLetters(RandomState(pCtx), zBuf, uint32_t(nLen));
}
