// The hash commands ("HSET", "HGET", "HGETALL" and their kin): field/value pairs kept in hash
// tables of the table store. Only "HSET", "HMSET" and "HSETNX" create their hash.
#include "commands/table_commands.h"

namespace {

// The entry of the field in the hash named by argv[0], or null when the hash or the field is
// missing; the hash is not created.
kelto_table_entry *FindField(kelto_context *pCtx, kelto_value **argv) {
    kelto_table *pHash = keltoTableCmdFetch(pCtx, argv[0], false, KELTO_TABLE_HASH);
    kelto_table_entry *pEntry = nullptr;
    if (pHash == nullptr || keltoTableLookup(pHash, argv[1], &pEntry) != KELTO_OK)
        return nullptr;
    return pEntry;
}

// The hash named by argv[0] for HSET, HMSET and HSETNX, created when missing; null when no
// field/value pair follows the key or the hash cannot be had.
kelto_table *WritableHash(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_HASH, 3,
                               "Missing key field/value pair", true);
}

} // namespace

// Every field/value pair from argument 1 on, in order; true when each was stored (new or
// replaced), false at the first the table store refused (the pairs before it stay). A last field
// without its value refuses the whole command before anything is stored: no argument is left
// out without a word.
int kelto_cmd_hset(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc > 3 && argc % 2 == 0) {
        keltoTableCmdError(pCtx, "Missing value of the last field");
        return kelto_result_bool(pCtx, 0);
    }
    kelto_table *pHash = WritableHash(pCtx, argc, argv);
    if (pHash == nullptr)
        return kelto_result_bool(pCtx, 0);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (keltoTableInsert(pHash, argv[i], argv[i + 1]) != KELTO_OK)
            return kelto_result_bool(pCtx, 0);
    }
    return kelto_result_bool(pCtx, 1);
}

// Pairs from argument 1 on while a value follows its field; a last field without a value is
// left alone. The result counts the pairs the table store took.
int kelto_cmd_hmset(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_table *pHash = WritableHash(pCtx, argc, argv);
    if (pHash == nullptr)
        return kelto_result_bool(pCtx, 0);
    kelto_int64 nStored = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (keltoTableInsert(pHash, argv[i], argv[i + 1]) == KELTO_OK)
            nStored++;
    }
    return kelto_result_int64(pCtx, nStored);
}

int kelto_cmd_hsetnx(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_table *pHash = WritableHash(pCtx, argc, argv);
    if (pHash == nullptr)
        return kelto_result_bool(pCtx, 0);
    if (keltoTableLookup(pHash, argv[1], nullptr) == KELTO_OK)
        return kelto_result_bool(pCtx, 0);
    return kelto_result_bool(pCtx, keltoTableInsert(pHash, argv[1], argv[2]) == KELTO_OK);
}

int kelto_cmd_hget(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        keltoTableCmdError(pCtx, "Missing key/field pair");
        return kelto_result_null(pCtx);
    }
    kelto_table_entry *pEntry = FindField(pCtx, argv);
    if (pEntry == nullptr)
        return kelto_result_null(pCtx);
    keltoTableCmdResultBlob(pCtx, &pEntry->sData);
    return KELTO_OK;
}

int kelto_cmd_hexists(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        keltoTableCmdError(pCtx, "Missing key/field pair");
        return kelto_result_bool(pCtx, 0);
    }
    return kelto_result_bool(pCtx, FindField(pCtx, argv) != nullptr);
}

int kelto_cmd_hdel(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdRemove(pCtx, argc, argv, KELTO_TABLE_HASH, "Missing key/field pair");
}

int kelto_cmd_hlen(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdCount(pCtx, argc, argv, KELTO_TABLE_HASH);
}

int kelto_cmd_hmget(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_table *pHash =
        keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_HASH, 2, "Missing key/field pair");
    if (pHash == nullptr)
        return kelto_result_null(pCtx);
    KeltoArrayResult out(pCtx);
    for (int i = 1; i < argc && out.Ok(); i++) {
        kelto_table_entry *pEntry = nullptr;
        if (keltoTableLookup(pHash, argv[i], &pEntry) == KELTO_OK)
            out.AddBlob(&pEntry->sData);
        else
            out.AddNull();
    }
    return out.Finish();
}

int kelto_cmd_hkeys(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdList(pCtx, argc, argv, KELTO_TABLE_HASH, KeltoTablePart::Keys);
}

int kelto_cmd_hvals(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdList(pCtx, argc, argv, KELTO_TABLE_HASH, KeltoTablePart::Values);
}

int kelto_cmd_hgetall(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdList(pCtx, argc, argv, KELTO_TABLE_HASH, KeltoTablePart::Pairs);
}
