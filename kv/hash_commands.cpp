// The hash commands ("HSET", "HGET", "HGETALL" and their kin): field/value pairs kept in hash
// tables of the table store. Only "HSET", "HMSET" and "HSETNX" create their hash.
#include "kv/table_commands.h"

namespace {

kelto_table *fetchHash(kelto_context *pCtx, kelto_value *pName, bool bCreate) {
    return keltoTableCmdFetch(pCtx, pName, bCreate, KELTO_TABLE_HASH);
}

// The entry of the field in the hash named by argv[0], or null when the hash or the field is
// missing; the hash is not created.
kelto_table_entry *findField(kelto_context *pCtx, kelto_value **argv) {
    kelto_table *pHash = fetchHash(pCtx, argv[0], false);
    kelto_table_entry *pEntry = nullptr;
    if (pHash == nullptr || keltoTableLookup(pHash, argv[1], &pEntry) != KELTO_OK)
        return nullptr;
    return pEntry;
}

// What HKEYS, HVALS and HGETALL put into their array for each entry.
enum class HashPart { Keys, Values, Pairs };

// HKEYS, HVALS and HGETALL: a walk over the whole hash in insertion order. Integer fields
// have no text form to show: HKEYS and HGETALL leave those entries out, HVALS shows their
// values like any other.
int listHash(kelto_context *pCtx, int argc, kelto_value **argv, HashPart ePart) {
    if (argc < 1) {
        keltoTableCmdError(pCtx, "Missing key");
        return kelto_result_null(pCtx);
    }
    kelto_table *pHash = fetchHash(pCtx, argv[0], false);
    if (pHash == nullptr)
        return kelto_result_null(pCtx);
    KeltoArrayResult out(pCtx);
    if (out.ok()) {
        keltoTableCmdWalk(pHash, [&](kelto_table_entry *pEntry) {
            const bool bText = keltoTableEntryHasTextKey(pEntry);
            if (ePart != HashPart::Values && !bText)
                return true;
            if (ePart != HashPart::Values)
                out.addBlob(&pEntry->xKey.sKey);
            if (ePart != HashPart::Keys)
                out.addBlob(&pEntry->sData);
            return out.ok();
        });
    }
    return out.finish();
}

} // namespace

int kelto_cmd_hset(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 3) {
        keltoTableCmdError(pCtx, "Missing key field/value pair");
        return kelto_result_bool(pCtx, 0);
    }
    kelto_table *pHash = fetchHash(pCtx, argv[0], true);
    if (pHash == nullptr)
        return kelto_result_bool(pCtx, 0);
    return kelto_result_bool(pCtx, keltoTableInsert(pHash, argv[1], argv[2]) == KELTO_OK);
}

// Pairs from argument 1 on while a value follows its field; a last field without a value is
// left alone. The result counts the pairs the table store took.
int kelto_cmd_hmset(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 3) {
        keltoTableCmdError(pCtx, "Missing key field/value pair");
        return kelto_result_bool(pCtx, 0);
    }
    kelto_table *pHash = fetchHash(pCtx, argv[0], true);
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
    if (argc < 3) {
        keltoTableCmdError(pCtx, "Missing key field/value pair");
        return kelto_result_bool(pCtx, 0);
    }
    kelto_table *pHash = fetchHash(pCtx, argv[0], true);
    if (pHash == nullptr || keltoTableLookup(pHash, argv[1], nullptr) == KELTO_OK)
        return kelto_result_bool(pCtx, 0);
    return kelto_result_bool(pCtx, keltoTableInsert(pHash, argv[1], argv[2]) == KELTO_OK);
}

int kelto_cmd_hget(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        keltoTableCmdError(pCtx, "Missing key/field pair");
        return kelto_result_null(pCtx);
    }
    kelto_table_entry *pEntry = findField(pCtx, argv);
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
    return kelto_result_bool(pCtx, findField(pCtx, argv) != nullptr);
}

// A field counts when its removal from the store worked (always on an in-memory database);
// it leaves memory either way. A field named twice is found, and counted, once.
int kelto_cmd_hdel(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        keltoTableCmdError(pCtx, "Missing key/field pair");
        return kelto_result_int64(pCtx, 0);
    }
    kelto_table *pHash = fetchHash(pCtx, argv[0], false);
    if (pHash == nullptr)
        return kelto_result_int64(pCtx, 0);
    kelto_int64 nRemoved = 0;
    for (int i = 1; i < argc; i++) {
        kelto_table_entry *pEntry = nullptr;
        if (keltoTableLookup(pHash, argv[i], &pEntry) == KELTO_OK &&
            keltoTableRemoveEntry(pEntry) == KELTO_OK)
            nRemoved++;
    }
    return kelto_result_int64(pCtx, nRemoved);
}

int kelto_cmd_hlen(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 1) {
        keltoTableCmdError(pCtx, "Missing key");
        return kelto_result_int64(pCtx, 0);
    }
    kelto_table *pHash = fetchHash(pCtx, argv[0], false);
    return kelto_result_int64(pCtx, pHash ? pHash->nEntry : 0);
}

int kelto_cmd_hmget(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        keltoTableCmdError(pCtx, "Missing key/field pair");
        return kelto_result_null(pCtx);
    }
    kelto_table *pHash = fetchHash(pCtx, argv[0], false);
    if (pHash == nullptr)
        return kelto_result_null(pCtx);
    KeltoArrayResult out(pCtx);
    for (int i = 1; i < argc && out.ok(); i++) {
        kelto_table_entry *pEntry = nullptr;
        if (keltoTableLookup(pHash, argv[i], &pEntry) == KELTO_OK)
            out.addBlob(&pEntry->sData);
        else
            out.addNull();
    }
    return out.finish();
}

int kelto_cmd_hkeys(kelto_context *pCtx, int argc, kelto_value **argv) {
    return listHash(pCtx, argc, argv, HashPart::Keys);
}

int kelto_cmd_hvals(kelto_context *pCtx, int argc, kelto_value **argv) {
    return listHash(pCtx, argc, argv, HashPart::Values);
}

int kelto_cmd_hgetall(kelto_context *pCtx, int argc, kelto_value **argv) {
    return listHash(pCtx, argc, argv, HashPart::Pairs);
}
