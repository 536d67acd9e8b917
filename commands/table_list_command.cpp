// "TABLE_LIST": the names of the tables the handle holds in memory, newest first.
#include "commands/table_commands.h"

int kelto_cmd_table_list(kelto_context *pCtx, int /*argc*/, kelto_value ** /*argv*/) {
    KeltoKv *pKv = pCtx->pServices->xStore(keltoCommandHandle(pCtx));
    kelto_value *pName = kelto_context_new_scalar(pCtx);
    kelto_value *pArray = kelto_context_new_array(pCtx);
    bool bOk = pName != nullptr && pArray != nullptr;
    for (kelto_table *pTable = pKv->pTableList; bOk && pTable; pTable = pTable->pNext) {
        // The name is copied whole or the answer is dropped: a cut name would pass for another.
        kelto_value_null(pName);
        // A string of no bytes takes no memory: the setter cannot fail.
        (void)kelto_value_string(pName, nullptr, 0);
        bOk = OvBlobAppend(&pName->sBlob, pTable->sName.zString, pTable->sName.nByte) == KELTO_OK &&
              kelto_array_insert(pArray, pName) == KELTO_OK;
    }
    if (!bOk) {
        kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "Out of memory");
        return kelto_result_null(pCtx);
    }
    kelto_result_value(pCtx, pArray);
    return KELTO_OK;
}
