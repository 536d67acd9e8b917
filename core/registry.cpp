// The handle's command registry: registration, replacement, deletion and lookup of commands by
// exact name, over power-of-two hash buckets and one list in registration order.
#include "core/call_guard.h"
#include "core/command.h"
#include "core/library.h"
#include "base/hash_chains.h"
#include "base/intrusive_list.h"

namespace {

using CmdChains = OvHashChains<kelto_cmd, &kelto_cmd::pNextCollide, &kelto_cmd::pPrevCollide>;

// Double the buckets once there are 3 commands per bucket.
constexpr OvChainGrowth kCmdGrowth = {3, KELTO_CMD_BUCKETS_INIT};

bool SameName(const kelto_cmd *pCmd, uint32_t nHash, const char *zName, uint32_t nName) {
    return pCmd->nHash == nHash && pCmd->nName == nName &&
           (nName == 0 || memcmp(pCmd->zName, zName, nName) == 0);
}

// A new record holding a copy of the name right after it (library backend); null when out of
// memory.
kelto_cmd *NewCommand(kelto *pDb, const char *zName, uint32_t nName, uint32_t nHash,
                      kelto_cmd_fn xCmd, void *pUserData) {
    const uint64_t nByte = uint64_t(sizeof(kelto_cmd)) + nName;
    if (nByte > 0x7FFFFFFFu)
        return nullptr;
    void *pBlock = OvMemBackendAlloc(keltoLibBackend(), uint32_t(nByte));
    if (pBlock == nullptr)
        return nullptr;
    auto *pCmd = static_cast<kelto_cmd *>(pBlock);
    memset(pCmd, 0, sizeof(kelto_cmd));
    char *zCopy = reinterpret_cast<char *>(pCmd + 1);
    memcpy(zCopy, zName, nName);
    pCmd->zName = zCopy;
    pCmd->nName = nName;
    pCmd->nHash = nHash;
    pCmd->xCmd = xCmd;
    pCmd->pUserData = pUserData;
    OvSetInit(&pCmd->aAux, &pDb->sMem, sizeof(void *));
    return pCmd;
}

} // namespace

kelto_cmd *keltoFindCommand(kelto *pDb, const char *zName, uint32_t nName) {
    if (pDb->nCmd == 0)
        return nullptr;
    const uint32_t nHash = OvBinHash(zName, nName);
    return CmdChains::Find(pDb->sCmdBuckets, nHash,
                           [&](const kelto_cmd *p) { return SameName(p, nHash, zName, nName); });
}

namespace {

// kelto_register_command on a live handle with a name and a function.
[[nodiscard]] int RegisterCommand(kelto *pDb, const char *zName, kelto_cmd_fn xCmd,
                                  void *pUserData) {
    const uint32_t nName = OvStrlen(zName);
    kelto_cmd *pCmd = keltoFindCommand(pDb, zName, nName);
    if (pCmd) {
        // Replacement keeps the record's place in the list; the aux stack starts over.
        pCmd->xCmd = xCmd;
        pCmd->pUserData = pUserData;
        pCmd->aAux.nUsed = 0;
        pCmd->aAux.nCursor = 0;
        return KELTO_OK;
    }
    if (pDb->sCmdBuckets.nBucket == 0 &&
        pDb->sCmdBuckets.Allocate(&pDb->sMem, KELTO_CMD_BUCKETS_INIT) != KELTO_OK)
        return KELTO_NOMEM;
    const uint32_t nHash = OvBinHash(zName, nName);
    pCmd = NewCommand(pDb, zName, nName, nHash, xCmd, pUserData);
    if (pCmd == nullptr)
        return KELTO_NOMEM;
    OvListPushFront(pCmd, &pDb->pCmdList);
    CmdChains chains(pDb->sCmdBuckets);
    chains.PushFront(pCmd, nHash);
    pDb->nCmd++;
    // A failed growth keeps the old buckets; the chains just get longer.
    (void)chains.Grow(&pDb->sMem, kCmdGrowth, pDb->nCmd, [pDb](auto relink) {
        for (kelto_cmd *p = pDb->pCmdList; p; p = p->pNext)
            relink(p, p->nHash);
    });
    return KELTO_OK;
}

} // namespace

int kelto_register_command(kelto *pDb, const char *zName,
                           int (*xCmd)(kelto_context *, int argc, kelto_value **argv),
                           void *pUserData) {
    if (!keltoHandleIsLive(pDb) || xCmd == nullptr || zName == nullptr)
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    return RegisterCommand(pDb, zName, xCmd, pUserData);
}

int kelto_delete_command(kelto *pDb, const char *zName) {
    if (!keltoHandleIsLive(pDb) || zName == nullptr)
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    kelto_cmd *pCmd = keltoFindCommand(pDb, zName, OvStrlen(zName));
    if (pCmd == nullptr)
        return KELTO_NOTFOUND;
    CmdChains(pDb->sCmdBuckets).Unlink(pCmd, pCmd->nHash);
    OvListUnlink(pCmd, &pDb->pCmdList);
    pDb->nCmd--;
    // A command may delete itself while it runs: the dispatcher then frees it after the call.
    if (pCmd->nActive)
        pCmd->bDeleted = true;
    else
        keltoCommandFree(pCmd);
    return KELTO_OK;
}

void keltoCommandFree(kelto_cmd *pCmd) {
    OvSetRelease(&pCmd->aAux);
    OvMemBackendFree(keltoLibBackend(), pCmd);
}

int keltoRegisterBuiltinCommands(kelto *pDb) {
    uint32_t nRow = 0;
    const KeltoBuiltinCommand *aRow = keltoBuiltinCommands(&nRow);
    for (uint32_t i = 0; i < nRow; i++) {
        const int rc = RegisterCommand(pDb, aRow[i].zName, aRow[i].xCmd, pDb);
        if (rc != KELTO_OK)
            return rc;
    }
    return KELTO_OK;
}

void keltoReleaseCommands(kelto *pDb) {
    kelto_cmd *pCmd = pDb->pCmdList;
    while (pCmd) {
        kelto_cmd *pNext = pCmd->pNext;
        // The aux storage belongs to the handle's backend: give it back while that is alive.
        OvSetRelease(&pCmd->aAux);
        if (pCmd->nActive)
            pCmd->bDeleted = true;
        else
            keltoCommandFree(pCmd);
        pCmd = pNext;
    }
    pDb->pCmdList = nullptr;
    pDb->nCmd = 0;
    pDb->sCmdBuckets.Clear();
}
