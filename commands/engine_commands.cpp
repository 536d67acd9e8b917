// The built-in commands of the command engine itself: ECHO/PRINT, ABORT, CMD_LIST, KELTO and
// the transaction commands BEGIN, COMMIT and ROLLBACK, and CHECKPOINT.
#include "commands/engine_commands.h"

namespace {

// Appends one command name to the list (the array in pArg, through the scalar after it).
struct NameList {
    kelto_value *pName;
    kelto_value *pList;
};

[[nodiscard]] int AddName(void *pArg, const char *zName, uint32_t nName) {
    auto *p = static_cast<NameList *>(pArg);
    if (!keltoValueSetBytes(p->pName, zName, nName) ||
        kelto_array_insert(p->pList, p->pName) != KELTO_OK)
        return KELTO_NOMEM;
    return KELTO_OK;
}

// The result of a transaction command: true exactly when the pager succeeded.
[[nodiscard]] int TransactionResult(kelto_context *pCtx, int rc) {
    kelto_result_bool(pCtx, rc == KELTO_OK);
    return KELTO_OK;
}

} // namespace

// A copy of the first argument; no argument leaves the result null.
int kelto_cmd_echo(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc > 0)
        kelto_result_value(pCtx, argv[0]);
    return KELTO_OK;
}

int kelto_cmd_abort(kelto_context *pCtx, int, kelto_value **) {
    kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "User request an operation abort");
    return KELTO_ABORT;
}

// Every registered name, most recently registered first.
int kelto_cmd_c_list(kelto_context *pCtx, int, kelto_value **) {
    kelto_value *pName = kelto_context_new_scalar(pCtx);
    kelto_value *pList = kelto_context_new_array(pCtx);
    if (pName == nullptr || pList == nullptr) {
        kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "Out of memory");
        return KELTO_OK;
    }
    NameList sNames = {pName, pList};
    if (pCtx->pServices->xEachName(pCtx->pDb, AddName, &sNames) != KELTO_OK) {
        // A partial list would pass for the whole registry.
        kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "Out of memory");
        return KELTO_OK;
    }
    kelto_result_value(pCtx, pList);
    return KELTO_OK;
}

// The library's signature and copyright line, one blank between them.
int kelto_cmd_credits(kelto_context *pCtx, int, kelto_value **) {
    kelto_result_string_format(pCtx, "%s %s", kelto_lib_signature(), kelto_lib_copyright());
    return KELTO_OK;
}

int kelto_cmd_begin(kelto_context *pCtx, int, kelto_value **) {
    // Between commands nothing read earlier is in use: a commit that happens while this waits for
    // the write lock is simply taken in.
    return TransactionResult(pCtx, pCtx->pServices->xBegin(keltoCommandHandle(pCtx)));
}

int kelto_cmd_commit(kelto_context *pCtx, int, kelto_value **) {
    return TransactionResult(pCtx, pCtx->pServices->xCommit(keltoCommandHandle(pCtx)));
}

// The handle's write-ahead log checkpointed, as kelto_checkpoint does.
int kelto_cmd_checkpoint(kelto_context *pCtx, int, kelto_value **) {
    return TransactionResult(pCtx, pCtx->pServices->xCheckpoint(keltoCommandHandle(pCtx)));
}

int kelto_cmd_rollback(kelto_context *pCtx, int, kelto_value **) {
    return TransactionResult(pCtx, pCtx->pServices->xRollback(keltoCommandHandle(pCtx)));
}
