// The list commands ("LPUSH", "LPOP", "LINDEX", "LLEN"): elements kept as the data of list
// tables of the table store under automatic integer keys. A list is appended at its end and
// popped from its front, so LPUSH then LPOP behaves as a queue. Only "LPUSH" creates its list.
#include "commands/table_commands.h"

// Each element receives the next automatic key. The individual insertions are not reported:
// the result is the length the list has afterwards, which shows what was taken.
int kelto_cmd_lpush(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_table *pList =
        keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_LIST, 2, "Missing key/value pair", true);
    if (pList == nullptr)
        return kelto_result_int64(pCtx, 0);
    for (int i = 1; i < argc; i++)
        // A value that could not be taken is left out; the length returned shows it.
        (void)keltoTableInsert(pList, nullptr, argv[i]);
    return kelto_result_int64(pCtx, pList->nEntry);
}

// The oldest element, which leaves the list whether or not its store removal worked (but not
// when it could not be handed back: a pop must not lose what it did not deliver).
int kelto_cmd_lpop(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_table *pList = keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_LIST, 1, "Missing key");
    if (pList == nullptr || pList->pFirst == nullptr)
        return kelto_result_null(pCtx);
    kelto_table_entry *pEntry = pList->pFirst;
    if (keltoTableCmdResultBlob(pCtx, &pEntry->sData))
        // The entry leaves the list whether or not its record could be deleted.
        (void)keltoTableRemoveEntry(pEntry);
    return KELTO_OK;
}

int kelto_cmd_llen(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdCount(pCtx, argc, argv, KELTO_TABLE_LIST);
}

// The element stored under an integer key (not a position: popping does not renumber). A
// negative index counts back from the entry count; one still negative after that finds
// nothing. The index is read with all its 64 bits, so a large one never wraps onto a small key.
int kelto_cmd_lindex(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_table *pList =
        keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_LIST, 2, "Missing key/index pair");
    if (pList == nullptr)
        return kelto_result_null(pCtx);
    kelto_int64 iIndex = kelto_value_to_int64(argv[1]);
    if (iIndex < 0)
        iIndex += pList->nEntry;
    // The index argument is this call's own: it becomes the integer key to look up.
    kelto_value_int64(argv[1], iIndex);
    kelto_table_entry *pEntry = nullptr;
    if (keltoTableLookup(pList, argv[1], &pEntry) != KELTO_OK)
        return kelto_result_null(pCtx);
    keltoTableCmdResultBlob(pCtx, &pEntry->sData);
    return KELTO_OK;
}
