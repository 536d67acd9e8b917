// Running a command text: tokenize it, split it into commands at ";", look each name up, build
// the typed arguments and the call context, call the command and hand its result on.
#include "core/command.h"

#include "commands/string_commands.h"

namespace {

// Room in the frame of one text or call: a command text rarely has more tokens, a command
// rarely more arguments, so these take no storage from the handle. Longer ones grow there.
constexpr uint32_t kFrameTokens = 32;
constexpr uint32_t kFrameArguments = 16;

// A string result keeps storage up to this size from one command to the next (see
// ResetResult); larger storage is given back as before.
constexpr uint32_t kKeptResultBytes = 4096;

// Every token of one text; points into the caller's text. The first kFrameTokens live in the
// list itself, a longer text moves them to the handle's memory (released on every path).
class TokenList {
  public:
    explicit TokenList(kelto *pDb) : pMem_(&pDb->sMem) {}
    ~TokenList() {
        if (aToken_ != aFrame_)
            OvMemBackendFree(pMem_, aToken_);
    }
    TokenList(const TokenList &) = delete;
    TokenList &operator=(const TokenList &) = delete;

    // Tokenize the whole of [zText, zText + nByte); KELTO_NOMEM when the list cannot grow.
    [[nodiscard]] int Fill(const char *zText, uint32_t nByte) {
        KeltoInput sIn = {zText, zText, zText + nByte};
        for (;;) {
            nToken_ += keltoTokenizeMany(&sIn, aToken_ + nToken_, nCapacity_ - nToken_);
            if (nToken_ < nCapacity_)
                return KELTO_OK;
            // The list is full: it grows only when another token follows.
            KeltoToken sNext;
            if (keltoTokenizeInput(&sIn, &sNext) != KELTO_OK)
                return KELTO_OK;
            if (Grow() != KELTO_OK)
                return KELTO_NOMEM;
            aToken_[nToken_++] = sNext;
        }
    }
    uint32_t Count() const { return nToken_; }
    const KeltoToken &operator[](uint32_t i) const { return aToken_[i]; }

  private:
    [[nodiscard]] int Grow() {
        const uint64_t nNew = uint64_t(nCapacity_) * 2;
        const uint64_t nByte = nNew * sizeof(KeltoToken);
        if (nByte > 0xFFFFFFF0u)
            return KELTO_NOMEM;
        void *p;
        if (aToken_ == aFrame_) {
            p = OvMemBackendAlloc(pMem_, uint32_t(nByte));
            if (p)
                memcpy(p, aFrame_, sizeof aFrame_);
        } else {
            p = OvMemBackendRealloc(pMem_, aToken_, uint32_t(nByte));
        }
        if (p == nullptr)
            return KELTO_NOMEM;
        aToken_ = static_cast<KeltoToken *>(p);
        nCapacity_ = uint32_t(nNew);
        return KELTO_OK;
    }

    OvMemBackend *pMem_;
    KeltoToken *aToken_ = aFrame_;
    uint32_t nToken_ = 0;
    uint32_t nCapacity_ = kFrameTokens;
    KeltoToken aFrame_[kFrameTokens];
};

// The argument values of one call, released (content, and the block of a pooled value)
// together with the list when the call ends. The first kFrameArguments values and their
// pointers live in the list itself; further values are blocks of the handle's pool and the
// pointer array then moves to the handle's memory.
//
// A string argument normally holds a copy of its token's bytes. For a command that never
// writes into its arguments' bytes directly (bBorrow) it borrows them from the command text
// instead: the text outlives the call, and the value functions copy borrowed bytes before
// they change or extend them.
class ArgumentList {
  public:
    ArgumentList(kelto *pDb, bool bBorrow) : pDb_(pDb), bBorrow_(bBorrow) { apFrame_[0] = nullptr; }
    ~ArgumentList() {
        for (uint32_t i = 0; i < nArg_; i++)
            Release(i);
        if (apArg_ != apFrame_)
            OvMemBackendFree(&pDb_->sMem, apArg_);
    }
    ArgumentList(const ArgumentList &) = delete;
    ArgumentList &operator=(const ArgumentList &) = delete;

    // A string of the token's bytes, then converted in place by the token's type (numbers to
    // integers or reals; quoted strings and words stay strings).
    [[nodiscard]] int Add(const KeltoToken &sToken) {
        if (nArg_ == nCapacity_ && Grow() != KELTO_OK)
            return KELTO_NOMEM;
        kelto_value *pVal = nArg_ < kFrameArguments
                                ? &aFrame_[nArg_]
                                : static_cast<kelto_value *>(
                                      OvMemBackendPoolAlloc(&pDb_->sMem, sizeof(kelto_value)));
        if (pVal == nullptr)
            return KELTO_NOMEM;
        if (bBorrow_) {
            // A string whose blob borrows the token's bytes, set up field by field as
            // keltoMemObjInit and OvBlobInitReadOnly would (an empty token borrows nothing).
            const uint32_t n = sToken.sText.nByte;
            pVal->x.iVal = 0;
            pVal->iFlags = KELTO_VAL_STRING;
            pVal->sBlob.pAllocator = &pDb_->sMem;
            pVal->sBlob.pData =
                n ? reinterpret_cast<unsigned char *>(const_cast<char *>(sToken.sText.zString))
                  : nullptr;
            pVal->sBlob.nByte = n;
            pVal->sBlob.nCapacity = n;
            pVal->sBlob.iFlags = n ? OVBLOB_RDONLY : 0;
        } else {
            keltoMemObjInit(pVal, &pDb_->sMem);
            kelto_value_string(pVal, nullptr, 0);
            const int rc = OvBlobAppend(&pVal->sBlob, sToken.sText.zString, sToken.sText.nByte);
            if (rc != KELTO_OK) {
                apArg_[nArg_] = pVal;
                Release(nArg_);
                return rc;
            }
        }
        apArg_[nArg_++] = pVal;
        // Conversions to numbers cannot fail.
        if (sToken.nType == KELTO_TK_INTEGER)
            (void)keltoMemObjToInteger(pVal);
        else if (sToken.nType == KELTO_TK_REAL)
            (void)keltoMemObjToReal(pVal);
        return KELTO_OK;
    }
    int Count() const { return int(nArg_); }
    // Never null: a command without arguments gets an array holding one null pointer.
    kelto_value **Values() { return apArg_; }

  private:
    // Releases the content of argument i and returns a pooled value's block.
    void Release(uint32_t i) {
        kelto_value *pVal = apArg_[i];
        if (i >= kFrameArguments) {
            keltoPoolValueFree(&pDb_->sMem, pVal);
            return;
        }
        // Most arguments hold nothing to release: a number, or a string that borrows its bytes.
        const bool bOwnsBytes = pVal->sBlob.nCapacity != 0 &&
                                (pVal->sBlob.iFlags & (OVBLOB_STATIC | OVBLOB_RDONLY)) == 0;
        if (bOwnsBytes || (pVal->iFlags & KELTO_VAL_TYPE_MASK) == KELTO_VAL_ARRAY)
            keltoMemObjRelease(pVal);
    }

    [[nodiscard]] int Grow() {
        const uint64_t nNew = uint64_t(nCapacity_) * 2;
        const uint64_t nByte = nNew * sizeof(kelto_value *);
        if (nByte > 0xFFFFFFF0u)
            return KELTO_NOMEM;
        void *p;
        if (apArg_ == apFrame_) {
            p = OvMemBackendAlloc(&pDb_->sMem, uint32_t(nByte));
            if (p)
                memcpy(p, apFrame_, sizeof apFrame_);
        } else {
            p = OvMemBackendRealloc(&pDb_->sMem, apArg_, uint32_t(nByte));
        }
        if (p == nullptr)
            return KELTO_NOMEM;
        apArg_ = static_cast<kelto_value **>(p);
        nCapacity_ = uint32_t(nNew);
        return KELTO_OK;
    }

    kelto *pDb_;
    bool bBorrow_;
    kelto_value **apArg_ = apFrame_;
    uint32_t nArg_ = 0;
    uint32_t nCapacity_ = kFrameArguments;
    kelto_value *apFrame_[kFrameArguments];
    kelto_value aFrame_[kFrameArguments];
};

// The call context of one call, released (temporaries, their set, the work buffer) when the
// call ends.
class CallContext {
  public:
    CallContext(kelto *pDb, kelto_cmd *pCmd) {
        keltoContextInit(&sCtx_, keltoContextSetup(pDb, pCmd));
    }
    ~CallContext() { keltoContextRelease(&sCtx_); }
    CallContext(const CallContext &) = delete;
    CallContext &operator=(const CallContext &) = delete;
    kelto_context *Get() { return &sCtx_; }

  private:
    kelto_context sCtx_;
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

OvString CommandName(const kelto_cmd *pCmd) {
    return OvString{pCmd->zName, pCmd->nName};
}

// Empties the handle's result before a call. A string result gives up its bytes but keeps
// owned storage of up to kKeptResultBytes, so that a command filling its result's bytes
// directly (GET) does not allocate them again for every call. A number simply becomes null;
// an array reference and larger storage are released.
void ResetResult(kelto_value *pRet) {
    OvBlob *pBlob = &pRet->sBlob;
    if ((pRet->iFlags & KELTO_VAL_TYPE_MASK) != KELTO_VAL_ARRAY && pBlob->iFlags == 0 &&
        pBlob->nCapacity <= kKeptResultBytes) {
        pBlob->nByte = 0;
        pRet->x.iVal = 0;
        pRet->iFlags = (pRet->iFlags & ~KELTO_VAL_TYPE_MASK) | KELTO_VAL_NULL;
        return;
    }
    kelto_value_null(pRet);
}

// True when [zText, zText + nByte) overlaps storage of the handle that running commands
// change: the result and the error log (a host may run text it read from either). The first
// command would then move or overwrite bytes that later tokens, or borrowed arguments, still
// point to.
bool OverlapsBlob(const OvBlob &sBlob, const char *zText, uint32_t nByte) {
    const uintptr_t iText = reinterpret_cast<uintptr_t>(zText);
    const uintptr_t iData = reinterpret_cast<uintptr_t>(sBlob.pData);
    return sBlob.pData && iText < iData + sBlob.nCapacity && iData < iText + nByte;
}
bool OverlapsHandleBuffers(const kelto *pDb, const char *zText, uint32_t nByte) {
    return OverlapsBlob(pDb->sResult.sBlob, zText, nByte) || OverlapsBlob(pDb->sErr, zText, nByte);
}

// Run one command with the argument tokens [iFirst, iEnd).
[[nodiscard]] int RunCommand(kelto *pDb, kelto_cmd *pCmd, const TokenList &tokens, uint32_t iFirst,
                             uint32_t iEnd) {
    RunningGuard running(pCmd);
    ArgumentList args(pDb, keltoCommandOnlyReadsArguments(pCmd->xCmd));
    for (uint32_t i = iFirst; i < iEnd; i++) {
        if (args.Add(tokens[i]) != KELTO_OK) {
            // Leaving an argument out would shift the others and run the command on wrong data.
            keltoGenError(pDb, "Out of memory");
            return KELTO_NOMEM;
        }
    }
    CallContext call(pDb, pCmd);
    ResetResult(&pDb->sResult);
    int rc = KELTO_OK;
    if (pCmd->xCmd(call.Get(), args.Count(), args.Values()) == KELTO_ABORT) {
        const OvString sName = CommandName(pCmd);
        keltoGenErrorFormat(pDb, "Kelto command '%z' request an operation abort", &sName);
        rc = KELTO_ABORT;
    }
    // A result that memory ran out for would pass for the whole answer.
    if (call.Get()->bResultCut) {
        kelto_context_throw_error(call.Get(), KELTO_MSG_ERROR, "Out of memory");
        kelto_value_null(&pDb->sResult);
    }
    if (rc == KELTO_OK && pDb->xResultConsumer &&
        pDb->xResultConsumer(&pDb->sResult, pDb->pConsumerData) == KELTO_ABORT) {
        rc = KELTO_ABORT;
    }
    return rc;
}

} // namespace

int keltoProcessInput(kelto *pDb, const char *zText, uint32_t nByte) {
    if (zText == nullptr)
        return KELTO_OK;
    if (nByte && OverlapsHandleBuffers(pDb, zText, nByte)) {
        OvBlobGuard sCopy(&pDb->sMem);
        if (OvBlobAppend(sCopy.Get(), zText, nByte) != KELTO_OK) {
            keltoGenError(pDb, "Out of memory");
            return KELTO_NOMEM;
        }
        return keltoProcessInput(pDb, reinterpret_cast<const char *>(OvBlobData(sCopy.Get())),
                                 nByte);
    }
    TokenList tokens(pDb);
    if (tokens.Fill(zText, nByte) != KELTO_OK) {
        // Running the commands of a cut text would run its last command on part of its
        // arguments.
        keltoGenError(pDb, "Out of memory");
        return KELTO_NOMEM;
    }
    const uint32_t nToken = tokens.Count();
    uint32_t i = 0;
    for (;;) {
        while (i < nToken && tokens[i].nType == KELTO_TK_SEPARATOR)
            i++;
        if (i >= nToken)
            return KELTO_OK;
        const KeltoToken &sName = tokens[i++];
        if (sName.nType != KELTO_TK_STRING) {
            keltoGenError(pDb, "Invalid Kelto command");
            return KELTO_INVALID;
        }
        kelto_cmd *pCmd = keltoFindCommand(pDb, sName.sText.zString, sName.sText.nByte);
        if (pCmd == nullptr) {
            keltoGenErrorFormat(pDb, "Unknown Kelto command: '%z'", &sName.sText);
            return KELTO_UNKNOWN;
        }
        uint32_t iEnd = i;
        while (iEnd < nToken && tokens[iEnd].nType != KELTO_TK_SEPARATOR)
            iEnd++;
        const int rc = RunCommand(pDb, pCmd, tokens, i, iEnd);
        if (rc != KELTO_OK)
            return rc;
        i = iEnd;
    }
}
