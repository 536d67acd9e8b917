// The string key commands ("GET", "SET", "INCR", "MOVE" and their kin): plain records of one key
// and one data string, reached only through the kelto_context_kv_* functions.
#include "commands/string_commands.h"

#include "kv/kv_api.h"

namespace {

// The text form of a command argument, as a pointer and a byte count (z may be null when n is
// 0). A string argument gives its bytes as they are: the layer below takes counted keys and
// data, so no NUL has to be appended. Any other argument is converted in place, which is how
// values give their text. The pointer stays valid while the argument lives unconverted. A text
// that could not be made whole (out of memory) is not bOk: a cut key would name another record
// and cut data would be stored as if whole, so the calls below refuse it.
struct ArgText {
    const char *z;
    int n;
    bool bOk;
};

ArgText ArgTextOf(kelto_value *pArg) {
    const bool bOk = (pArg->iFlags & KELTO_VAL_STRING) || keltoMemObjToString(pArg) == KELTO_OK;
    return {reinterpret_cast<const char *>(OvBlobData(&pArg->sBlob)),
            int(OvBlobLength(&pArg->sBlob)), bOk};
}

// The record calls of these commands, refusing a text that is not whole.
int FetchText(kelto_context *pCtx, const ArgText &key, kelto_kv_consumer xConsumer, void *pUser) {
    return key.bOk ? kelto_context_kv_fetch_callback(pCtx, key.z, key.n, xConsumer, pUser)
                   : KELTO_NOMEM;
}
int DeleteText(kelto_context *pCtx, const ArgText &key) {
    return key.bOk ? kelto_context_kv_delete(pCtx, key.z, key.n) : KELTO_NOMEM;
}

bool SameText(const ArgText &a, const ArgText &b) {
    return a.n == b.n && (a.n == 0 || memcmp(a.z, b.z, size_t(a.n)) == 0);
}

// Logs the usage message; the caller then gives its default answer, so no result is kept.
void UsageError(kelto_context *pCtx, const char *zMsg) {
    kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, zMsg);
}

// Existence test: a fetch with no consumer. Any failure counts as absence.
bool RecordExists(kelto_context *pCtx, const ArgText &key) {
    return FetchText(pCtx, key, nullptr, nullptr) == KELTO_OK;
}

// Collects a record's data in the context's work buffer, emptied first.
[[nodiscard]] int FetchIntoWorker(kelto_context *pCtx, const ArgText &key) {
    OvBlobReset(&pCtx->sWorker);
    return FetchText(pCtx, key, keltoDataConsumer, &pCtx->sWorker);
}

// The data length of the key's record; nIfUnknown when the length cannot be had.
kelto_int64 RecordLength(kelto_context *pCtx, const ArgText &key, kelto_int64 nIfUnknown) {
    kelto_int64 nLen = nIfUnknown;
    if (key.bOk)
        // A record that cannot be read leaves nLen at nIfUnknown.
        (void)kelto_context_kv_fetch(pCtx, key.z, key.n, nullptr, &nLen);
    return nLen;
}

int StoreText(kelto_context *pCtx, const ArgText &key, const ArgText &data) {
    if (!key.bOk || !data.bOk)
        return KELTO_NOMEM;
    return kelto_context_kv_store(pCtx, key.z, key.n, data.z, data.n);
}

[[nodiscard]] int StoreWorker(kelto_context *pCtx, const ArgText &key) {
    if (!key.bOk)
        return KELTO_NOMEM;
    return kelto_context_kv_store(pCtx, key.z, key.n, OvBlobData(&pCtx->sWorker),
                                  OvBlobLength(&pCtx->sWorker));
}

// Makes the result a string holding a copy of the blob's bytes (counted with 32 bits, so no
// length ever reads as "up to the NUL").
void ResultStringFromBlob(kelto_context *pCtx, const OvBlob *pBlob) {
    kelto_result_string(pCtx, "", 0);
    // Out of memory leaves the result the empty string (a failed growth changes no byte).
    (void)OvBlobAppend(&pCtx->pRet->sBlob, OvBlobData(pBlob), OvBlobLength(pBlob));
}

// SET and SETNX: the value argv[1] under the key argv[0]. With bSkipExisting an existing key is
// left alone and the result is false.
[[nodiscard]] int StoreOne(kelto_context *pCtx, int argc, kelto_value **argv, bool bSkipExisting) {
    if (argc < 2) {
        UsageError(pCtx, "Missing key/value pair");
        return kelto_result_bool(pCtx, 0);
    }
    ArgText key = ArgTextOf(argv[0]);
    if (bSkipExisting && RecordExists(pCtx, key))
        return kelto_result_bool(pCtx, 0);
    return kelto_result_bool(pCtx, StoreText(pCtx, key, ArgTextOf(argv[1])) == KELTO_OK);
}

// Pairs (key, value) from position 0 while a value follows its key. With bSkipExisting the
// pairs whose key exists are left alone. The result is false at the first failed store.
[[nodiscard]] int StorePairs(kelto_context *pCtx, int argc, kelto_value **argv,
                             bool bSkipExisting) {
    if (argc < 2) {
        UsageError(pCtx, "Missing key/value pair");
        return kelto_result_bool(pCtx, 0);
    }
    for (int i = 0; i + 1 < argc; i += 2) {
        ArgText key = ArgTextOf(argv[i]);
        if (bSkipExisting && RecordExists(pCtx, key))
            continue;
        if (StoreText(pCtx, key, ArgTextOf(argv[i + 1])) != KELTO_OK)
            return kelto_result_bool(pCtx, 0);
    }
    return kelto_result_bool(pCtx, 1);
}

// The amount INCRBY and DECRBY step by: the argument's 64-bit integer value (a real is truncated
// toward zero). False for a real outside the 64-bit range, which has no integer value to step by.
bool StepAmount(kelto_value *pArg, kelto_int64 *piAmount) {
    if (kelto_value_is_float(pArg)) {
        const double r = kelto_value_to_double(pArg);
        if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
            return false;
    }
    *piAmount = kelto_value_to_int64(pArg);
    return true;
}

// iCur plus (or, with bDecrement, minus) iAmount into *piNew; false when the exact value lies
// outside the 64-bit range.
bool SteppedValue(kelto_int64 iCur, kelto_int64 iAmount, bool bDecrement, kelto_int64 *piNew) {
    constexpr kelto_int64 kMax = INT64_MAX;
    constexpr kelto_int64 kMin = INT64_MIN;
    if (bDecrement) {
        if ((iAmount < 0 && iCur > kMax + iAmount) || (iAmount > 0 && iCur < kMin + iAmount))
            return false;
        *piNew = iCur - iAmount;
    } else {
        if ((iAmount > 0 && iCur > kMax - iAmount) || (iAmount < 0 && iCur < kMin - iAmount))
            return false;
        *piNew = iCur + iAmount;
    }
    return true;
}

// The counters' shared routine: reads the record as a signed 64-bit decimal (0 when missing or
// empty), adds or subtracts the amount, shows the new value and stores its decimal text. A new
// value outside the 64-bit range is refused with a message: the record keeps its value and the
// result is null (a wrapped-around number would pass for the count).
[[nodiscard]] int keltoValueIncrementBy(kelto_context *pCtx, kelto_value *pKeyArg,
                                        kelto_int64 iAmount, bool bDecrement) {
    ArgText key = ArgTextOf(pKeyArg);
    kelto_int64 iCur = 0;
    if (FetchIntoWorker(pCtx, key) == KELTO_OK && OvBlobLength(&pCtx->sWorker) > 0) {
        // Text that is not a whole number still stores what its leading digits give.
        (void)OvStrToInt64(reinterpret_cast<const char *>(OvBlobData(&pCtx->sWorker)),
                           OvBlobLength(&pCtx->sWorker), &iCur);
    }
    kelto_int64 iNew;
    if (!SteppedValue(iCur, iAmount, bDecrement, &iNew)) {
        kelto_context_throw_error_format(
            pCtx, KELTO_MSG_ERROR,
            " Integer overflow: %lld %s %lld is outside the 64-bit range; the value is unchanged",
            static_cast<long long>(iCur), bDecrement ? "-" : "+", static_cast<long long>(iAmount));
        return kelto_result_null(pCtx);
    }
    kelto_result_int64(pCtx, iNew);

    kelto_value *pScalar = kelto_context_new_scalar(pCtx);
    if (pScalar == nullptr) {
        UsageError(pCtx, "Out of memory");
        return KELTO_NOMEM;
    }
    kelto_value_int64(pScalar, iNew);
    int rc = StoreText(pCtx, key, ArgTextOf(pScalar));
    kelto_context_release_value(pCtx, pScalar);
    return rc;
}

// INCR and DECR (nArg 1) step by 1, INCRBY and DECRBY (nArg 2) by their second argument;
// zMissing is the usage error for fewer than nArg arguments.
[[nodiscard]] int StepCounter(kelto_context *pCtx, int argc, kelto_value **argv, int nArg,
                              const char *zMissing, bool bDecrement) {
    if (argc < nArg) {
        UsageError(pCtx, zMissing);
        return kelto_result_int64(pCtx, 0);
    }
    kelto_int64 iAmount = 1;
    if (nArg > 1 && !StepAmount(argv[1], &iAmount)) {
        UsageError(pCtx, "Integer overflow: the amount is outside the 64-bit range; the value is "
                         "unchanged");
        return kelto_result_null(pCtx);
    }
    return keltoValueIncrementBy(pCtx, argv[0], iAmount, bDecrement);
}

// COPY and MOVE step 1: both keys, and the old key's data in the work buffer. False when the
// command ends here: a key is missing (null result) or the old key's data cannot be read (false
// result, nothing written).
bool ReadOldKey(kelto_context *pCtx, int argc, kelto_value **argv, ArgText *pOldKey,
                ArgText *pNewKey) {
    if (argc < 2) {
        UsageError(pCtx, "Missing old_key/new_key pair");
        kelto_result_null(pCtx);
        return false;
    }
    *pOldKey = ArgTextOf(argv[0]);
    *pNewKey = ArgTextOf(argv[1]);
    if (FetchIntoWorker(pCtx, *pOldKey) != KELTO_OK) {
        kelto_result_bool(pCtx, 0);
        return false;
    }
    return true;
}

} // namespace

int kelto_cmd_get(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 1) {
        UsageError(pCtx, "Missing key");
        return kelto_result_null(pCtx);
    }
    ArgText key = ArgTextOf(argv[0]);
    // The result is null and empty here: the data goes straight into its bytes, and marking it
    // a string afterwards adds nothing.
    kelto_value *pRet = pCtx->pRet;
    int rc = FetchText(pCtx, key, keltoDataConsumer, &pRet->sBlob);
    if (rc == KELTO_OK) {
        pRet->iFlags = (pRet->iFlags & ~KELTO_VAL_TYPE_MASK) | KELTO_VAL_STRING;
        return KELTO_OK;
    }
    // A delivery cut short may have left bytes behind; a null value holds none.
    OvBlobRelease(&pRet->sBlob);
    return kelto_result_null(pCtx);
}

int kelto_cmd_exists(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 1)
        return kelto_result_bool(pCtx, 0);
    return kelto_result_bool(pCtx, RecordExists(pCtx, ArgTextOf(argv[0])));
}

int kelto_cmd_strlen(kelto_context *pCtx, int argc, kelto_value **argv) {
    return kelto_result_int64(pCtx, argc >= 1 ? RecordLength(pCtx, ArgTextOf(argv[0]), 0) : 0);
}

int kelto_cmd_append(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        UsageError(pCtx, "Missing key/value pair");
        return kelto_result_int64(pCtx, 0);
    }
    ArgText key = ArgTextOf(argv[0]);
    ArgText value = ArgTextOf(argv[1]);
    if (value.n > 0 &&
        (!key.bOk || !value.bOk ||
         kelto_context_kv_append(pCtx, key.z, key.n, value.z, value.n) != KELTO_OK)) {
        kelto_result_int64(pCtx, 0);
        return KELTO_ABORT;
    }
    return kelto_result_int64(pCtx, RecordLength(pCtx, key, value.n));
}

int kelto_cmd_set(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StoreOne(pCtx, argc, argv, false);
}

int kelto_cmd_setnx(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StoreOne(pCtx, argc, argv, true);
}

int kelto_cmd_mset(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StorePairs(pCtx, argc, argv, false);
}

int kelto_cmd_msetnx(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StorePairs(pCtx, argc, argv, true);
}

int kelto_cmd_mget(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 1) {
        UsageError(pCtx, "Missing key");
        return kelto_result_null(pCtx);
    }
    kelto_value *pArray = kelto_context_new_array(pCtx);
    kelto_value *pScalar = kelto_context_new_scalar(pCtx);
    if (pArray == nullptr || pScalar == nullptr) {
        UsageError(pCtx, "Out of memory");
        return kelto_result_null(pCtx);
    }
    kelto_value_string(pScalar, nullptr, 0);
    for (int i = 0; i < argc; i++) {
        ArgText key = ArgTextOf(argv[i]);
        kelto_value_reset_string_cursor(pScalar);
        int rc = FetchText(pCtx, key, keltoDataConsumer, &pScalar->sBlob);
        // A missing record (or an empty key) is a null element; a record that could not be read,
        // or an element that could not be added, loses the whole answer rather than pass a
        // partial one for it.
        if (rc == KELTO_NOTFOUND || rc == KELTO_EMPTY)
            rc = kelto_array_insert(pArray, nullptr);
        else if (rc == KELTO_OK)
            rc = kelto_array_insert(pArray, pScalar);
        if (rc != KELTO_OK) {
            if (rc == KELTO_NOMEM)
                UsageError(pCtx, "Out of memory");
            kelto_context_release_value(pCtx, pScalar);
            return kelto_result_null(pCtx);
        }
    }
    kelto_result_value(pCtx, pArray);
    kelto_context_release_value(pCtx, pScalar);
    return KELTO_OK;
}

int kelto_cmd_getset(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        UsageError(pCtx, "Missing key/value pair");
        return kelto_result_null(pCtx);
    }
    ArgText key = ArgTextOf(argv[0]);
    if (FetchIntoWorker(pCtx, key) == KELTO_OK)
        ResultStringFromBlob(pCtx, &pCtx->sWorker);
    else
        kelto_result_null(pCtx);
    // The old value is the answer whether or not the new one could be stored.
    (void)StoreText(pCtx, key, ArgTextOf(argv[1]));
    return KELTO_OK;
}

int kelto_cmd_incr(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StepCounter(pCtx, argc, argv, 1, "Missing key", false);
}

int kelto_cmd_decr(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StepCounter(pCtx, argc, argv, 1, "Missing key", true);
}

int kelto_cmd_incrby(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StepCounter(pCtx, argc, argv, 2, "Missing key/increment", false);
}

int kelto_cmd_decrby(kelto_context *pCtx, int argc, kelto_value **argv) {
    return StepCounter(pCtx, argc, argv, 2, "Missing key/decrement", true);
}

int kelto_cmd_copy(kelto_context *pCtx, int argc, kelto_value **argv) {
    ArgText sOldKey, sNewKey;
    if (!ReadOldKey(pCtx, argc, argv, &sOldKey, &sNewKey))
        return KELTO_OK;
    return kelto_result_bool(pCtx, StoreWorker(pCtx, sNewKey) == KELTO_OK);
}

int kelto_cmd_move(kelto_context *pCtx, int argc, kelto_value **argv) {
    ArgText sOldKey, sNewKey;
    if (!ReadOldKey(pCtx, argc, argv, &sOldKey, &sNewKey))
        return KELTO_OK;
    // Moving a record onto its own key is already done: storing and then deleting would lose it.
    if (SameText(sOldKey, sNewKey))
        return kelto_result_bool(pCtx, 1);
    if (StoreWorker(pCtx, sNewKey) != KELTO_OK)
        return kelto_result_bool(pCtx, 0);
    return kelto_result_bool(pCtx, DeleteText(pCtx, sOldKey) == KELTO_OK);
}

int kelto_cmd_del(kelto_context *pCtx, int argc, kelto_value **argv) {
    int nDeleted = 0;
    for (int i = 0; i < argc; i++) {
        if (DeleteText(pCtx, ArgTextOf(argv[i])) == KELTO_OK)
            nDeleted++;
    }
    return kelto_result_int(pCtx, nDeleted);
}

bool keltoCommandOnlyReadsArguments(kelto_cmd_fn xCmd) {
    // Each command above reads its arguments through ArgTextOf and the value functions only, so
    // an argument may borrow the command text. The hot ones come first.
    static constexpr kelto_cmd_fn aReaders[] = {
        kelto_cmd_get,    kelto_cmd_set,   kelto_cmd_exists, kelto_cmd_del,    kelto_cmd_mget,
        kelto_cmd_mset,   kelto_cmd_setnx, kelto_cmd_msetnx, kelto_cmd_getset, kelto_cmd_strlen,
        kelto_cmd_append, kelto_cmd_incr,  kelto_cmd_decr,   kelto_cmd_incrby, kelto_cmd_decrby,
        kelto_cmd_copy,   kelto_cmd_move,
    };
    for (kelto_cmd_fn xReader : aReaders) {
        if (xReader == xCmd)
            return true;
    }
    return false;
}
