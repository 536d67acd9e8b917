// What a built-in command is given besides the public context calls: the context record the
// dispatcher builds for each call, and the services of the command engine that the commands
// acting on a handle's store or transactions need. core/ fills both; commands/ reads them and
// includes nothing of core/.
#ifndef KELTO_COMMANDS_COMMAND_CONTEXT_H
#define KELTO_COMMANDS_COMMAND_CONTEXT_H

#include "base/random.h"
#include "kv/kv_state.h"
#include "values/value.h"

typedef int (*kelto_cmd_fn)(kelto_context *pCtx, int argc, kelto_value **argv);

struct kelto_cmd;

// The command engine's services (one table for the library, core/context.cpp). Each takes the
// handle a command acts on: the one it was registered with (its user data), or the calling one.
//   xStore     the handle's raw-record store and tables
//   xRandom    the handle's random generator
//   xBegin     starts a write transaction where nothing read earlier is in use (a commit of
//              another handle during the wait is taken in); the pager's result
//   xCommit    commits the open transaction as kelto_commit does; its result
//   xRollback  rolls back as kelto_rollback does (tables dropped, record cursors ended)
//   xEachName  every command name registered on the handle, most recently registered first,
//              handed to xName until it answers other than KELTO_OK; that answer, or KELTO_OK
struct KeltoCommandServices {
    KeltoKv *(*xStore)(kelto *pDb);
    OvRandomState *(*xRandom)(kelto *pDb);
    int (*xBegin)(kelto *pDb);
    int (*xCommit)(kelto *pDb);
    int (*xRollback)(kelto *pDb);
    int (*xEachName)(kelto *pDb, int (*xName)(void *, const char *, uint32_t), void *pArg);
};

// Built afresh for each command call. pDb is the calling handle and pServices the command
// engine's services. sWorker is scratch space (empty at the call, released after it); pRet is
// the handle's result value; sVar records the temporary values made through the context
// (released after the call; a slot set to null was released early). bResultCut is set while the
// result is a string that a failed allocation left shorter than the command made it; the
// dispatcher then reports "Out of memory" and leaves the result null.
struct kelto_context {
    kelto *pDb;
    const KeltoCommandServices *pServices;
    kelto_cmd *pCmd;
    OvBlob sWorker;
    kelto_value *pRet;
    OvSet sVar;
    bool bResultCut;
};

// The handle a built-in command acts on: the one it was registered with (its user data), else
// the calling handle.
inline kelto *keltoCommandHandle(kelto_context *pCtx) {
    auto *pDb = static_cast<kelto *>(kelto_context_user_data(pCtx));
    return pDb ? pDb : pCtx->pDb;
}

#endif
