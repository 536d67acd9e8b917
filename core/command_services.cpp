// The command engine's services to the built-in commands (commands/command_context.h): a
// handle's store, its random generator, its transactions and its command names.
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

int EachName(kelto *pDb, int (*xName)(void *, const char *, uint32_t), void *pArg) {
    for (const kelto_cmd *pCmd = pDb->pCmdList; pCmd; pCmd = pCmd->pNext) {
        const int rc = xName(pArg, pCmd->zName, pCmd->nName);
        if (rc != KELTO_OK)
            return rc;
    }
    return KELTO_OK;
}

constexpr KeltoCommandServices kServices = {
    StoreOf, RandomOf, BeginAtCallStart, keltoHandleCommit, keltoHandleHostRollback, EachName,
};

} // namespace

const KeltoCommandServices *keltoCommandServices() {
    return &kServices;
}
