// The set commands ("SADD", "SMEMBERS", "SINTER" and their kin): members kept as the keys of
// set tables of the table store, in insertion order. Only "SADD" creates its set. Integer
// members are counted, found, removed and popped like text members but never shown as text.
#include "commands/table_commands.h"

namespace {

// The set named by pName, not created when missing.
kelto_table *FetchSet(kelto_context *pCtx, kelto_value *pName) {
    return keltoTableCmdFetch(pCtx, pName, false, KELTO_TABLE_SET);
}

// Which end of the set STOP, SPEEK and SPOP read.
enum class SetEnd { Oldest, Newest };

// STOP, SPEEK and SPOP: the member at one end of the set as a string (null when the set is
// missing or empty, or when that member is an integer). With bRemove the entry then leaves
// the set, whatever its key kind and whether or not the store removal worked, unless a text
// member could not be handed back (a pop must not lose what it did not deliver).
[[nodiscard]] int ReadEnd(kelto_context *pCtx, int argc, kelto_value **argv, SetEnd eEnd,
                          bool bRemove) {
    kelto_table *pSet = keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_SET, 1, "Missing key");
    kelto_table_entry *pEntry = nullptr;
    if (pSet)
        pEntry = eEnd == SetEnd::Oldest ? pSet->pFirst : pSet->pLast;
    if (pEntry == nullptr)
        return kelto_result_null(pCtx);
    if (keltoTableEntryHasTextKey(pEntry) && !keltoTableCmdResultBlob(pCtx, &pEntry->sKey.sBytes))
        return KELTO_OK;
    if (bRemove)
        // The member leaves the set whether or not its record could be deleted.
        (void)keltoTableRemoveEntry(pEntry);
    return KELTO_OK;
}

// The sets named after the first by SINTER and SDIFF, fetched once (without creating) when the
// first text member needs them and kept in the context's work buffer; a set that does not
// exist is kept as null and passed over.
class OtherSets {
  public:
    OtherSets(kelto_context *pCtx, int argc, kelto_value **argv)
        : pCtx_(pCtx), nArg_(argc), apArg_(argv) {}

    // False when there is no room to keep them.
    [[nodiscard]] bool Fetch() {
        if (bFetched_)
            return true;
        bFetched_ = true;
        OvBlobReset(&pCtx_->sWorker);
        for (int i = 1; i < nArg_; i++) {
            kelto_table *pSet = FetchSet(pCtx_, apArg_[i]);
            if (OvBlobAppend(&pCtx_->sWorker, &pSet, sizeof(pSet)) != KELTO_OK)
                return false;
        }
        return true;
    }

    // SINTER keeps a member that every existing set contains, SDIFF one that none contains.
    bool Keeps(kelto_value *pMember, bool bIntersect) const {
        const uint32_t nSet = OvBlobLength(&pCtx_->sWorker) / sizeof(kelto_table *);
        for (uint32_t i = 0; i < nSet; i++) {
            kelto_table *pSet;
            memcpy(&pSet, OvBlobData(&pCtx_->sWorker) + i * sizeof(pSet), sizeof(pSet));
            if (pSet == nullptr)
                continue;
            const bool bFound = keltoTableLookup(pSet, pMember, nullptr) == KELTO_OK;
            if (bFound != bIntersect)
                return false;
        }
        return true;
    }

  private:
    kelto_context *pCtx_;
    int nArg_;
    kelto_value **apArg_;
    bool bFetched_ = false;
};

// SINTER and SDIFF: the text members of the first set, in its order, that the other named
// sets let through (with a single set, all of them).
[[nodiscard]] int FilterMembers(kelto_context *pCtx, int argc, kelto_value **argv,
                                bool bIntersect) {
    kelto_table *pFirst = keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_SET, 1, "Missing key");
    if (pFirst == nullptr)
        return kelto_result_null(pCtx);
    KeltoArrayResult out(pCtx);
    kelto_value *pMember = kelto_context_new_scalar(pCtx); // the member as a lookup key
    if (pMember == nullptr)
        out.Fail();
    OtherSets others(pCtx, argc, argv);
    if (out.Ok()) {
        keltoTableCmdWalk(pFirst, [&](kelto_table_entry *pEntry) {
            if (!keltoTableEntryHasTextKey(pEntry))
                return true;
            if (!others.Fetch() || !keltoValueFromBlob(pMember, &pEntry->sKey.sBytes)) {
                out.Fail();
                return false;
            }
            if (others.Keeps(pMember, bIntersect))
                out.AddBlob(&pEntry->sKey.sBytes);
            return out.Ok();
        });
    }
    kelto_context_release_value(pCtx, pMember);
    return out.Finish();
}

} // namespace

// Every member is inserted without data; one already present is the same entry again and
// counts too. A member the table store could not take is not counted.
int kelto_cmd_sadd(kelto_context *pCtx, int argc, kelto_value **argv) {
    kelto_table *pSet =
        keltoTableCmdTarget(pCtx, argc, argv, KELTO_TABLE_SET, 2, "Missing key/member pair", true);
    if (pSet == nullptr)
        return kelto_result_int64(pCtx, 0);
    kelto_int64 nStored = 0;
    for (int i = 1; i < argc; i++) {
        if (keltoTableInsert(pSet, argv[i], nullptr) == KELTO_OK)
            nStored++;
    }
    return kelto_result_int64(pCtx, nStored);
}

int kelto_cmd_scard(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdCount(pCtx, argc, argv, KELTO_TABLE_SET);
}

int kelto_cmd_slen(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdCount(pCtx, argc, argv, KELTO_TABLE_SET);
}

// Null, not false, for a set that does not exist.
int kelto_cmd_sismember(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 2) {
        keltoTableCmdError(pCtx, "Missing key/member pair");
        return kelto_result_bool(pCtx, 0);
    }
    kelto_table *pSet = FetchSet(pCtx, argv[0]);
    if (pSet == nullptr)
        return kelto_result_null(pCtx);
    return kelto_result_bool(pCtx, keltoTableLookup(pSet, argv[1], nullptr) == KELTO_OK);
}

int kelto_cmd_srem(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdRemove(pCtx, argc, argv, KELTO_TABLE_SET, "Missing key/member pair");
}

int kelto_cmd_smembers(kelto_context *pCtx, int argc, kelto_value **argv) {
    return keltoTableCmdList(pCtx, argc, argv, KELTO_TABLE_SET, KeltoTablePart::Keys);
}

int kelto_cmd_stop(kelto_context *pCtx, int argc, kelto_value **argv) {
    return ReadEnd(pCtx, argc, argv, SetEnd::Oldest, false);
}

int kelto_cmd_speek(kelto_context *pCtx, int argc, kelto_value **argv) {
    return ReadEnd(pCtx, argc, argv, SetEnd::Newest, false);
}

int kelto_cmd_spop(kelto_context *pCtx, int argc, kelto_value **argv) {
    return ReadEnd(pCtx, argc, argv, SetEnd::Newest, true);
}

int kelto_cmd_sinter(kelto_context *pCtx, int argc, kelto_value **argv) {
    return FilterMembers(pCtx, argc, argv, true);
}

int kelto_cmd_sdiff(kelto_context *pCtx, int argc, kelto_value **argv) {
    return FilterMembers(pCtx, argc, argv, false);
}
