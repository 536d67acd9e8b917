// The call context of a command: the record the dispatcher builds for each call and the
// services of the command engine that the commands acting on a handle's store or transactions
// need. core/ fills both; commands/ implements the public context calls on them
// (context_calls.cpp, result_calls.cpp, context_kv_calls.cpp) and includes nothing of core/.
#ifndef KELTO_COMMANDS_COMMAND_CONTEXT_H
#define KELTO_COMMANDS_COMMAND_CONTEXT_H

#include "base/random.h"
#include "kv/kv_state.h"
#include "values/value.h"

typedef int (*kelto_cmd_fn)(kelto_context *pCtx, int argc, kelto_value **argv);

struct kelto_cmd;

// The command engine's services (one table for the library, core/command_services.cpp). Each
// takes the handle a command acts on: the one it was registered with (its user data), or the
// calling one.
//   xEnterCall  takes the handle's turn for a context call (its mutex; calls nest), as every
//               public call on the handle does
//   xLeaveCall  gives the turn taken by xEnterCall back (the outermost one ends the call)
//   xStore      the handle's raw-record store and tables
//   xRandom     the handle's random generator
//   xBegin      starts a write transaction where nothing read earlier is in use (a commit of
//               another handle during the wait is taken in); the pager's result
//   xCommit     commits the open transaction as kelto_commit does; its result
//   xRollback   rolls back as kelto_rollback does (tables dropped, record cursors ended)
//   xCheckpoint checkpoints the write-ahead log as kelto_checkpoint does; its result
//   xEachName   every command name registered on the handle, most recently registered first,
//               handed to xName until it answers other than KELTO_OK; that answer, or KELTO_OK
struct KeltoCommandServices {
    void (*xEnterCall)(kelto *pDb);
    void (*xLeaveCall)(kelto *pDb);
    KeltoKv *(*xStore)(kelto *pDb);
    OvRandomState *(*xRandom)(kelto *pDb);
    int (*xBegin)(kelto *pDb);
    int (*xCommit)(kelto *pDb);
    int (*xRollback)(kelto *pDb);
    int (*xCheckpoint)(kelto *pDb);
    int (*xEachName)(kelto *pDb, int (*xName)(void *, const char *, uint32_t), void *pArg);
};

// Built afresh for each command call (keltoContextInit). pDb is the calling handle, pServices
// the command engine's services, pMem the handle's memory (the temporaries' pool and strings),
// pErrLog the handle's error log. sName, pUserData and pAux are the running command's name,
// user data and aux-pointer stack (the stack lives in the command's record across calls).
// sWorker is scratch space (empty at the call, released after it); pRet is the handle's result
// value; sVar records the temporary values made through the context (released after the call;
// a slot set to null was released early). bResultCut is set while the result is a string that
// a failed allocation left shorter than the command made it; the dispatcher then reports "Out
// of memory" and leaves the result null.
struct kelto_context {
    kelto *pDb;
    const KeltoCommandServices *pServices;
    OvMemBackend *pMem;
    OvBlob *pErrLog;
    OvString sName;
    void *pUserData;
    OvSet *pAux;
    OvBlob sWorker;
    kelto_value *pRet;
    OvSet sVar;
    bool bResultCut;
};

// What the dispatcher hands a call's context: the calling handle and its parts, and the
// command that runs.
struct KeltoContextSetup {
    kelto *pDb;
    const KeltoCommandServices *pServices;
    OvMemBackend *pMem;
    OvBlob *pErrLog;
    kelto_value *pResult;
    OvString sName;
    void *pUserData;
    OvSet *pAux;
};

// Sets up the context of one command call: the setup's parts, an empty work buffer and an
// empty temporary set.
void keltoContextInit(kelto_context *pCtx, const KeltoContextSetup &sSetup);
// Releases every temporary value still recorded, the set and the work buffer.
void keltoContextRelease(kelto_context *pCtx);

// The turn on the calling handle for the length of one context call, taken and given back
// through the services.
class KeltoContextTurn {
  public:
    explicit KeltoContextTurn(const kelto_context *pCtx) : pCtx_(pCtx) {
        pCtx_->pServices->xEnterCall(pCtx_->pDb);
    }
    ~KeltoContextTurn() { pCtx_->pServices->xLeaveCall(pCtx_->pDb); }
    KeltoContextTurn(const KeltoContextTurn &) = delete;
    KeltoContextTurn &operator=(const KeltoContextTurn &) = delete;

  private:
    const kelto_context *pCtx_;
};

// The handle a built-in command acts on: the one it was registered with (its user data), else
// the calling handle.
inline kelto *keltoCommandHandle(kelto_context *pCtx) {
    auto *pDb = static_cast<kelto *>(pCtx->pUserData);
    return pDb ? pDb : pCtx->pDb;
}

#endif
