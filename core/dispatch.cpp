// Running a command text: tokenize it, split it into commands at ";", look each name up, build
// the typed arguments and the call context, call the command and hand its result on.
#include "core/command.h"

namespace {

// Every token of one text; points into the caller's text and is released on every path.
class TokenList {
  public:
    explicit TokenList(kelto *pStore) { OvSetInit(&set_, &pStore->sMem, sizeof(KeltoToken)); }
    ~TokenList() { OvSetRelease(&set_); }
    TokenList(const TokenList &) = delete;
    TokenList &operator=(const TokenList &) = delete;

    // Tokenize the whole of [zText, zText + nByte); KELTO_NOMEM when the list cannot grow.
    [[nodiscard]] int fill(const char *zText, uint32_t nByte) {
        KeltoInput sIn = {zText, zText, zText + nByte};
        KeltoToken sToken;
        while (keltoTokenizeInput(&sIn, &sToken) == KELTO_OK) {
            int rc = OvSetPut(&set_, &sToken);
            if (rc != KELTO_OK)
                return rc;
        }
        return KELTO_OK;
    }
    uint32_t count() const { return OvSetUsed(&set_); }
    const KeltoToken &operator[](uint32_t i) const {
        return *static_cast<const KeltoToken *>(OvSetAt(&set_, i));
    }

  private:
    OvSet set_;
};

// The argument values of one call: blocks of the handle's pool, each released (content and
// block) together with the array when the call ends.
class ArgumentList {
  public:
    explicit ArgumentList(kelto *pStore) : pStore_(pStore) {
        OvSetInit(&set_, &pStore->sMem, sizeof(kelto_value *));
    }
    ~ArgumentList() {
        for (uint32_t i = 0; i < OvSetUsed(&set_); i++)
            keltoValueFree(pStore_, *slot(i));
        OvSetRelease(&set_);
    }
    ArgumentList(const ArgumentList &) = delete;
    ArgumentList &operator=(const ArgumentList &) = delete;

    // A string holding a copy of the token's bytes, then converted in place by the token's
    // type (numbers to integers or reals; quoted strings and words stay strings).
    [[nodiscard]] int add(const KeltoToken &sToken) {
        auto *pVal =
            static_cast<kelto_value *>(OvMemBackendPoolAlloc(&pStore_->sMem, sizeof(kelto_value)));
        if (pVal == nullptr)
            return KELTO_NOMEM;
        keltoMemObjInit(pVal, &pStore_->sMem);
        kelto_value_string(pVal, nullptr, 0);
        int rc = OvBlobAppend(&pVal->sBlob, sToken.sText.zString, sToken.sText.nByte);
        if (rc == KELTO_OK)
            rc = OvSetPut(&set_, &pVal);
        if (rc != KELTO_OK) {
            keltoValueFree(pStore_, pVal);
            return rc;
        }
        if (sToken.nType == KELTO_TK_INTEGER)
            keltoMemObjToInteger(pVal);
        else if (sToken.nType == KELTO_TK_REAL)
            keltoMemObjToReal(pVal);
        return KELTO_OK;
    }
    int count() const { return int(OvSetUsed(&set_)); }
    // Never null: a command without arguments gets an array holding one null pointer.
    kelto_value **values() { return count() ? slot(0) : apNone_; }

  private:
    kelto_value **slot(uint32_t i) const { return static_cast<kelto_value **>(OvSetAt(&set_, i)); }

    kelto *pStore_;
    OvSet set_;
    kelto_value *apNone_[1] = {nullptr};
};

// The call context of one call, released (temporaries, their set, the work buffer) when the
// call ends.
class CallContext {
  public:
    CallContext(kelto *pStore, kelto_cmd *pCmd) { keltoContextInit(&ctx_, pStore, pCmd); }
    ~CallContext() { keltoContextRelease(&ctx_); }
    CallContext(const CallContext &) = delete;
    CallContext &operator=(const CallContext &) = delete;
    kelto_context *get() { return &ctx_; }

  private:
    kelto_context ctx_;
};

// Marks a command as running for the duration of one call. A command deleted while it runs is
// only unlinked; the last of its running calls frees the record when it ends, so that nothing
// reads a freed record during the call.
class RunningGuard {
  public:
    explicit RunningGuard(kelto_cmd *pCmd) : pCmd_(pCmd) { pCmd_->nActive++; }
    ~RunningGuard() {
        if (--pCmd_->nActive == 0 && pCmd_->bDeleted)
            keltoCommandFree(pCmd_);
    }
    RunningGuard(const RunningGuard &) = delete;
    RunningGuard &operator=(const RunningGuard &) = delete;

  private:
    kelto_cmd *pCmd_;
};

OvString commandName(const kelto_cmd *pCmd) {
    return OvString{pCmd->zName, pCmd->nName};
}

// Run one command with the argument tokens [iFirst, iEnd).
int runCommand(kelto *pStore, kelto_cmd *pCmd, const TokenList &tokens, uint32_t iFirst,
               uint32_t iEnd) {
    RunningGuard running(pCmd);
    ArgumentList args(pStore);
    for (uint32_t i = iFirst; i < iEnd; i++) {
        if (args.add(tokens[i]) != KELTO_OK) {
            // Leaving an argument out would shift the others and run the command on wrong data.
            keltoGenError(pStore, "Out of memory");
            return KELTO_NOMEM;
        }
    }
    CallContext call(pStore, pCmd);
    kelto_value_null(&pStore->sResult);
    int rc = KELTO_OK;
    if (pCmd->xCmd(call.get(), args.count(), args.values()) == KELTO_ABORT) {
        const OvString sName = commandName(pCmd);
        keltoGenErrorFormat(pStore, "Kelto command '%z' request an operation abort", &sName);
        rc = KELTO_ABORT;
    }
    if (rc == KELTO_OK && pStore->xResultConsumer &&
        pStore->xResultConsumer(&pStore->sResult, pStore->pConsumerData) == KELTO_ABORT) {
        rc = KELTO_ABORT;
    }
    return rc;
}

} // namespace

int keltoProcessInput(kelto *pStore, const char *zText, uint32_t nByte) {
    if (zText == nullptr)
        return KELTO_OK;
    TokenList tokens(pStore);
    if (tokens.fill(zText, nByte) != KELTO_OK) {
        // Running the commands of a cut text would run its last command on part of its
        // arguments.
        keltoGenError(pStore, "Out of memory");
        return KELTO_NOMEM;
    }
    const uint32_t nToken = tokens.count();
    uint32_t i = 0;
    for (;;) {
        while (i < nToken && tokens[i].nType == KELTO_TK_SEPARATOR)
            i++;
        if (i >= nToken)
            return KELTO_OK;
        const KeltoToken &sName = tokens[i++];
        if (sName.nType != KELTO_TK_STRING) {
            keltoGenError(pStore, "Invalid Kelto command");
            return KELTO_INVALID;
        }
        kelto_cmd *pCmd = keltoFindCommand(pStore, sName.sText.zString, sName.sText.nByte);
        if (pCmd == nullptr) {
            keltoGenErrorFormat(pStore, "Unknown Kelto command: '%z'", &sName.sText);
            return KELTO_UNKNOWN;
        }
        uint32_t iEnd = i;
        while (iEnd < nToken && tokens[iEnd].nType != KELTO_TK_SEPARATOR)
            iEnd++;
        const int rc = runCommand(pStore, pCmd, tokens, i, iEnd);
        if (rc != KELTO_OK)
            return rc;
        i = iEnd;
    }
}
