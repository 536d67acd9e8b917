// The hash, set and list commands over the table store, and the small helpers their three
// source files share (table fetching, string results, array results, cursor walks, and the
// counting, removing and listing that more than one kind of table does alike).
#ifndef KELTO_COMMANDS_TABLE_COMMANDS_H
#define KELTO_COMMANDS_TABLE_COMMANDS_H

#include "commands/command_context.h"
#include "kv/table_store.h"

// Hash commands.
[[nodiscard]] int kelto_cmd_hget(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hexists(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hdel(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hlen(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hmget(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hkeys(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hvals(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hgetall(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hset(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hmset(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_hsetnx(kelto_context *pCtx, int argc, kelto_value **argv);

// Set commands.
[[nodiscard]] int kelto_cmd_sadd(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_scard(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_sismember(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_spop(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_speek(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_stop(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_srem(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_smembers(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_sdiff(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_sinter(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_slen(kelto_context *pCtx, int argc, kelto_value **argv);

// The names of the tables in memory.
[[nodiscard]] int kelto_cmd_table_list(kelto_context *pCtx, int argc, kelto_value **argv);

// List commands.
[[nodiscard]] int kelto_cmd_lindex(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_llen(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_lpop(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_lpush(kelto_context *pCtx, int argc, kelto_value **argv);

// ---- Shared by the hash, set and list command files.

// A usage or resource error of the running command ("NAME: -Error- message" in the log).
inline void keltoTableCmdError(kelto_context *pCtx, const char *zMsg) {
    kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, zMsg);
}

// The table named by pName, of type iType, in the handle the command was registered with
// (the calling handle when it has no user data); created when bCreate is set. Null when the
// table is absent or cannot be had (the table store logs why).
inline kelto_table *keltoTableCmdFetch(kelto_context *pCtx, kelto_value *pName, bool bCreate,
                                       uint32_t iType) {
    KeltoKv *pKv = pCtx->pServices->xStore(keltoCommandHandle(pCtx));
    return keltoFetchTable(pKv, pName, bCreate ? 1 : 0, iType);
}

// The start of most table commands: the table named by argv[0] once the command has its nMin
// arguments (fewer log zUsage). Null when the arguments are too few or the table is missing
// (or, with bCreate, cannot be made); the caller then gives its default answer.
inline kelto_table *keltoTableCmdTarget(kelto_context *pCtx, int argc, kelto_value **argv,
                                        uint32_t iType, int nMin, const char *zUsage,
                                        bool bCreate = false) {
    if (argc < nMin) {
        keltoTableCmdError(pCtx, zUsage);
        return nullptr;
    }
    return keltoTableCmdFetch(pCtx, argv[0], bCreate, iType);
}

inline bool keltoTableEntryHasTextKey(const kelto_table_entry *pEntry) {
    return OvKeyIsBytes(&pEntry->sKey);
}

// Makes pVal a string holding a copy of the blob's bytes (counted in 32 bits, so no length
// reads as "up to the NUL"). False when the copy could not be made whole.
inline bool keltoValueFromBlob(kelto_value *pVal, const OvBlob *pBlob) {
    return keltoValueSetBytes(pVal, OvBlobData(pBlob), OvBlobLength(pBlob));
}

// The command's result becomes a copy of the blob's bytes. A copy that cannot be made whole
// is reported and leaves the result null rather than passing a cut value for the data; the
// result is then false.
inline bool keltoTableCmdResultBlob(kelto_context *pCtx, const OvBlob *pBlob) {
    if (keltoValueFromBlob(pCtx->pRet, pBlob))
        return true;
    keltoTableCmdError(pCtx, "Out of memory");
    kelto_result_null(pCtx);
    return false;
}

// Visits every entry of the table in insertion order through the table's cursor. The cursor
// moves on before the visit, so removing the visited entry (which moves the cursor past it
// when it is the cursor's) does not end the walk. xVisit returns false to stop.
template <typename Visit> void keltoTableCmdWalk(kelto_table *pTable, Visit xVisit) {
    pTable->pCursor = pTable->pFirst;
    while (kelto_table_entry *pEntry = pTable->pCursor) {
        pTable->pCursor = pEntry->pNext;
        if (!xVisit(pEntry))
            break;
    }
}

// Builds an array result from strings and nulls through one reusable scalar (the array keeps
// copies). Any failure (making the scalar or the array, copying an element) is reported as
// "Out of memory" and the result stays null: a partial array would pass for the whole answer.
// The scalar is released when the builder goes out of scope.
class KeltoArrayResult {
  public:
    explicit KeltoArrayResult(kelto_context *pCtx)
        : pCtx_(pCtx), pScalar_(kelto_context_new_scalar(pCtx)),
          pArray_(kelto_context_new_array(pCtx)) {
        bOk_ = pScalar_ != nullptr && pArray_ != nullptr;
    }
    ~KeltoArrayResult() { kelto_context_release_value(pCtx_, pScalar_); }
    KeltoArrayResult(const KeltoArrayResult &) = delete;
    KeltoArrayResult &operator=(const KeltoArrayResult &) = delete;

    bool Ok() const { return bOk_; }
    // Marks the answer as lost (a resource failure of the caller's own).
    void Fail() { bOk_ = false; }

    void AddBlob(const OvBlob *pBlob) {
        if (bOk_ && (!keltoValueFromBlob(pScalar_, pBlob) ||
                     kelto_array_insert(pArray_, pScalar_) != KELTO_OK))
            bOk_ = false;
    }
    void AddNull() {
        if (bOk_ && kelto_array_insert(pArray_, nullptr) != KELTO_OK)
            bOk_ = false;
    }

    // The array becomes the result; after a failure "Out of memory" and a null result.
    int Finish() {
        if (!bOk_) {
            keltoTableCmdError(pCtx_, "Out of memory");
            return kelto_result_null(pCtx_);
        }
        kelto_result_value(pCtx_, pArray_);
        return KELTO_OK;
    }

  private:
    kelto_context *pCtx_;
    kelto_value *pScalar_;
    kelto_value *pArray_;
    bool bOk_;
};

// HLEN, SCARD, SLEN and LLEN: the entry count of the table named by argv[0], 0 when it is
// missing.
[[nodiscard]] inline int keltoTableCmdCount(kelto_context *pCtx, int argc, kelto_value **argv,
                                            uint32_t iType) {
    kelto_table *pTable = keltoTableCmdTarget(pCtx, argc, argv, iType, 1, "Missing key");
    return kelto_result_int64(pCtx, pTable ? pTable->nEntry : 0);
}

// HDEL and SREM: removes the entries of the keys from argv[1] on from the table named by
// argv[0] (zUsage is the error for fewer than two arguments). An entry counts when its removal
// from the store worked (always on an in-memory database); it leaves memory either way. A key
// named twice is found, and counted, once.
[[nodiscard]] inline int keltoTableCmdRemove(kelto_context *pCtx, int argc, kelto_value **argv,
                                             uint32_t iType, const char *zUsage) {
    kelto_table *pTable = keltoTableCmdTarget(pCtx, argc, argv, iType, 2, zUsage);
    if (pTable == nullptr)
        return kelto_result_int64(pCtx, 0);
    kelto_int64 nRemoved = 0;
    for (int i = 1; i < argc; i++) {
        kelto_table_entry *pEntry = nullptr;
        if (keltoTableLookup(pTable, argv[i], &pEntry) == KELTO_OK &&
            keltoTableRemoveEntry(pEntry) == KELTO_OK)
            nRemoved++;
    }
    return kelto_result_int64(pCtx, nRemoved);
}

// What a listing puts into its array for each entry.
enum class KeltoTablePart { Keys, Values, Pairs };

// HKEYS, HVALS, HGETALL and SMEMBERS: a walk over the whole table named by argv[0] in insertion
// order (null when it is missing). Integer keys have no text form to show: Keys and Pairs leave
// those entries out, Values shows their data like any other.
[[nodiscard]] inline int keltoTableCmdList(kelto_context *pCtx, int argc, kelto_value **argv,
                                           uint32_t iType, KeltoTablePart ePart) {
    kelto_table *pTable = keltoTableCmdTarget(pCtx, argc, argv, iType, 1, "Missing key");
    if (pTable == nullptr)
        return kelto_result_null(pCtx);
    KeltoArrayResult out(pCtx);
    if (out.Ok()) {
        keltoTableCmdWalk(pTable, [&](kelto_table_entry *pEntry) {
            if (ePart != KeltoTablePart::Values && !keltoTableEntryHasTextKey(pEntry))
                return true;
            if (ePart != KeltoTablePart::Values)
                out.AddBlob(&pEntry->sKey.sBytes);
            if (ePart != KeltoTablePart::Keys)
                out.AddBlob(&pEntry->sData);
            return out.Ok();
        });
    }
    return out.Finish();
}

#endif
