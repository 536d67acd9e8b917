// The command engine's services to the call context and the built-in commands
// (commands/command_context.h): a handle's turn, its store, its random generator, its
// transactions, its checkpoint and its command names; and what each call's context is set up from.
#include "core/call_guard.h"
#include "core/command.h"

#include "pager/pager.h"

namespace {

KeltoKv *StoreOf(kelto *pDb) {
    return &pDb->sKv;
}

OvRandomState *RandomOf(kelto *pDb) {
    return &pDb->sPrng;
}

int BeginAtCallStart(kelto *pDb) {
    return keltoPagerBeginAtCallStart(pDb->pPager);
}

int Checkpoint(kelto *pDb) {
    return keltoPagerCheckpoint(pDb->pPager);
}

int EachName(kelto *pDb, int (*xName)(void *, const char *, uint32_t), void *pArg) {
    for (const kelto_cmd *pCmd = pDb->pCmdList; pCmd; pCmd = pCmd->pNext) {
        const int rc = xName(pArg, pCmd->zName, pCmd->nName);
        if (rc != KELTO_OK)
            return rc;
    }
    return KELTO_OK;
}

constexpr KeltoCommandServices kServices = {
    keltoHandleEnterCall, keltoHandleLeaveCall,    StoreOf,    RandomOf, BeginAtCallStart,
    keltoHandleCommit,    keltoHandleHostRollback, Checkpoint, EachName,
};

} // namespace

KeltoContextSetup keltoContextSetup(kelto *pDb, kelto_cmd *pCmd) {
    return KeltoContextSetup{pDb,
                             &kServices,
                             &pDb->sMem,
                             &pDb->sErr,
                             &pDb->sResult,
                             OvString{pCmd->zName, pCmd->nName},
                             pCmd->pUserData,
                             &pCmd->aAux};
}
