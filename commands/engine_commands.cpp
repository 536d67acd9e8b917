// The built-in commands of the command engine itself: ECHO/PRINT, ABORT, CMD_LIST, KELTO and
// the transaction commands BEGIN, COMMIT and ROLLBACK.
#include "core/command.h"
#include "kv/kv_cursor_api.h"
#include "pager/pager.h"

namespace {

// The handle a built-in command was registered with (its user data); the calling handle when
// a command was registered without one.
kelto *CommandHandle(kelto_context *pCtx) {
    auto *pStore = static_cast<kelto *>(kelto_context_user_data(pCtx));
    return pStore ? pStore : pCtx->pStore;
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
    for (const kelto_cmd *pCmd = pCtx->pStore->pCmdList; pCmd; pCmd = pCmd->pNext) {
        if (!keltoValueSetBytes(pName, pCmd->zName, pCmd->nName) ||
            kelto_array_insert(pList, pName) != KELTO_OK) {
            // A partial list would pass for the whole registry.
            kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "Out of memory");
            return KELTO_OK;
        }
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
    return TransactionResult(pCtx, keltoPagerBeginAtCallStart(CommandHandle(pCtx)->pPager));
}

int kelto_cmd_commit(kelto_context *pCtx, int, kelto_value **) {
    return TransactionResult(pCtx, keltoHandleCommit(CommandHandle(pCtx)));
}

int kelto_cmd_rollback(kelto_context *pCtx, int, kelto_value **) {
    return TransactionResult(pCtx, keltoHandleHostRollback(CommandHandle(pCtx)));
}
