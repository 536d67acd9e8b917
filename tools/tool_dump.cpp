// kelto_tool dump and load: every record as a line of dump text (the format is described at the
// top of kelto_tool.cpp), and a dump read back into a database in one transaction.
#include "tools/kelto_tool.h"

#include "core/library.h"
#include "core/handle.h"
#include "pager/pager_inspect.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

constexpr char kHeaderLine[] = "# kelto dump 1";
constexpr char kEndLine[] = "# end";

// Appends rather than assigns, so a key delivered in several pieces still ends up whole in the
// target string.
int AppendTo(const void *pData, unsigned int nLen, void *pUser) {
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(pData), nLen);
    return 0;
}

// Every key of the database, in ascending byte order.
int CollectKeys(kelto *pDb, std::vector<std::string> *pKeys) {
    kelto_record_cursor *pCursor = nullptr;
    int rc = kelto_kv_cursor_open(pDb, &pCursor);
    if (rc != KELTO_OK)
        return rc;
    for (rc = kelto_kv_cursor_first(pCursor); rc == KELTO_OK; rc = kelto_kv_cursor_next(pCursor)) {
        pKeys->emplace_back();
        rc = kelto_kv_cursor_key_callback(pCursor, AppendTo, &pKeys->back());
        if (rc != KELTO_OK)
            break;
    }
    // Closing an open cursor cannot fail; the walk's result is the one reported.
    (void)kelto_kv_cursor_close(pCursor);
    // The walk ends normally with KELTO_DONE, so any other value, including one from the key
    // callback, is a failure.
    if (rc != KELTO_DONE)
        return rc;
    // std::string compares bytes as unsigned, so a key starting with 0xff sorts after the ASCII
    // ones. The dump's order thus depends on the keys alone, not on where the engine keeps them.
    std::sort(pKeys->begin(), pKeys->end());
    return KELTO_OK;
}

// Escapes the data of a record as it is delivered, writing it out in large pieces.
struct DataWriter {
    FILE *pOut;
    std::string sLine;
};

int EscapeChunk(const void *pData, unsigned int nLen, void *pUser) {
    auto *w = static_cast<DataWriter *>(pUser);
    ToolEscape(pData, nLen, &w->sLine);
    // The size is tested after escaping, so the buffer can pass 64 KiB by one escaped piece.
    // Clearing it keeps memory bounded even for a record with very large data.
    if (w->sLine.size() >= (1u << 16)) {
        if (fwrite(w->sLine.data(), 1, w->sLine.size(), w->pOut) != w->sLine.size())
            return 1;
        w->sLine.clear();
    }
    return 0;
}

// Looks up each key's data again, since the sorted list carries keys only. A key of "a" with the
// single data byte 0x0a becomes the line "a" "\x0a", so a newline in the data never breaks a line
// of the dump.
int WriteDump(kelto *pDb, const std::vector<std::string> &aKeys, FILE *pOut, std::string *pError) {
    DataWriter w = {pOut, std::string(kHeaderLine) + "\n"};
    for (const std::string &sKey : aKeys) {
        w.sLine += '"';
        ToolEscape(sKey.data(), sKey.size(), &w.sLine);
        w.sLine += "\" \"";
        const int rc = kelto_kv_fetch_callback(pDb, sKey.data(), int(sKey.size()), EscapeChunk, &w);
        if (rc != KELTO_OK) {
            *pError = "cannot read a record: " + ToolErrorLog(pDb);
            return rc;
        }
        w.sLine += "\"\n";
    }
    // Written only after every record succeeded; LoadLines refuses a dump that lacks this line,
    // which is how a truncated one is noticed.
    w.sLine += std::string(kEndLine) + "\n";
    // fwrite may only fill the stream's buffer, so the flush is needed to see a full disk here.
    // For standard output, which ToolDump does not close, this is the last check.
    if (fwrite(w.sLine.data(), 1, w.sLine.size(), pOut) != w.sLine.size() || fflush(pOut) != 0) {
        *pError = "cannot write the dump";
        return KELTO_IOERR;
    }
    return KELTO_OK;
}

// Lines of a file, any bytes but "\n" in them, a final "\r" taken off.
class LineReader {
  public:
    explicit LineReader(FILE *pIn) : pIn_(pIn) {}
    bool Next(std::string *pLine) {
        pLine->clear();
        for (;;) {
            // Also true on the first call, when both are 0, so the first buffer is read here. A
            // line cut by the buffer's end continues in pLine: "ab" left at the end of one buffer
            // and "cd\n" at the start of the next give "abcd".
            if (iPos_ == sBuf_.size()) {
                sBuf_.resize(1 << 16);
                const size_t n = fread(sBuf_.data(), 1, sBuf_.size(), pIn_);
                sBuf_.resize(n);
                iPos_ = 0;
                // A count of 0 means end of file or a read error, and only Failed tells them
                // apart. A last line without a newline is still returned once; the call after it
                // returns false.
                if (n == 0) {
                    if (pLine->empty() && !bPartial_)
                        return false;
                    bPartial_ = false;
                    break;
                }
            }
            const char *z = sBuf_.data() + iPos_;
            const void *pEnd = memchr(z, '\n', sBuf_.size() - iPos_);
            if (pEnd == nullptr) {
                pLine->append(z, sBuf_.size() - iPos_);
                iPos_ = sBuf_.size();
                bPartial_ = true;
                continue;
            }
            const size_t n = size_t(static_cast<const char *>(pEnd) - z);
            pLine->append(z, n);
            iPos_ += n + 1;
            bPartial_ = false;
            break;
        }
        if (!pLine->empty() && pLine->back() == '\r')
            pLine->pop_back();
        nLine_++;
        return true;
    }
    // Number of the line last returned by Next, counting from 1; 0 before the first.
    unsigned long Line() const { return nLine_; }
    bool Failed() const { return ferror(pIn_) != 0; }

  private:
    FILE *pIn_;
    std::string sBuf_;
    size_t iPos_ = 0;
    bool bPartial_ = false;
    unsigned long nLine_ = 0;
};

// Value 0 to 15, or -1 for anything else: 'F' | 0x20 is 'f', which gives 15. isxdigit is defined
// only for unsigned char values and EOF, hence the cast.
int HexDigit(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return !isxdigit(u) ? -1 : u <= '9' ? u - '0' : (u | 0x20) - 'a' + 10;
}

// One quoted field from *pi on; an error text when it is not one.
bool ParseField(const std::string &s, size_t *pi, std::string *pOut, std::string *pError) {
    size_t i = *pi;
    if (i >= s.size() || s[i] != '"') {
        *pError = "expected '\"' at column " + std::to_string(i + 1);
        return false;
    }
    for (i++;; i++) {
        if (i >= s.size()) {
            *pError = "the line ends inside a quoted field";
            return false;
        }
        const char c = s[i];
        if (c == '"')
            break;
        if (c != '\\') {
            pOut->push_back(c);
            continue;
        }
        const char e = i + 1 < s.size() ? s[i + 1] : 0;
        if (e == '"' || e == '\\') {
            pOut->push_back(e);
            i++;
            continue;
        }
        // Each digit is looked at only if the line reaches that far, so h2 stays -1 for another
        // escape letter, a bad digit or a line that ends early.
        const int h1 = e == 'x' && i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
        const int h2 = h1 >= 0 && i + 3 < s.size() ? HexDigit(s[i + 3]) : -1;
        if (h2 < 0) {
            *pError = "bad escape at column " + std::to_string(i + 1) +
                      " (only \\\", \\\\ and \\xHH are escapes)";
            return false;
        }
        // For \x4F, h1 is 4 and h2 is 15, giving byte 79, 'O'. Adding 3 here and 1 in the loop
        // skips the four characters of the escape.
        pOut->push_back(char(h1 * 16 + h2));
        i += 3;
    }
    *pi = i + 1;
    return true;
}

// "KEY" "DATA" and nothing more, the key not empty.
bool ParseRecord(const std::string &s, std::string *pKey, std::string *pData, std::string *pError) {
    pKey->clear();
    pData->clear();
    size_t i = 0;
    if (!ParseField(s, &i, pKey, pError))
        return false;
    if (i >= s.size() || s[i] != ' ') {
        *pError = "expected one blank between key and data at column " + std::to_string(i + 1);
        return false;
    }
    i++;
    if (!ParseField(s, &i, pData, pError))
        return false;
    if (i != s.size()) {
        *pError = "text after the data at column " + std::to_string(i + 1);
        return false;
    }
    if (pKey->empty()) {
        *pError = "the key is empty";
        return false;
    }
    return true;
}

// Reads the whole dump, storing every record; an error text with the line's number on failure.
int LoadLines(kelto *pDb, LineReader *pIn, const char *zName, std::string *pError) {
    auto fail = [&](unsigned long nLine, const std::string &sWhy) {
        *pError = std::string(zName) + ":" + std::to_string(nLine) + ": " + sWhy;
        return KELTO_FORMAT;
    };
    std::string sLine, sKey, sData, sWhy;
    if (!pIn->Next(&sLine) || sLine != kHeaderLine)
        return fail(1,
                    std::string("not a kelto dump: the first line must be '") + kHeaderLine + "'");
    bool bEnd = false;
    while (pIn->Next(&sLine)) {
        if (sLine.empty())
            continue;
        if (bEnd)
            return fail(pIn->Line(), std::string("text after the '") + kEndLine + "' line");
        if (sLine == kEndLine) {
            bEnd = true;
            continue;
        }
        if (!ParseRecord(sLine, &sKey, &sData, &sWhy))
            return fail(pIn->Line(), sWhy);
        const int rc = kelto_kv_store(pDb, sKey.data(), int(sKey.size()), sData.data(),
                                      kelto_int64(sData.size()));
        if (rc != KELTO_OK)
            return fail(pIn->Line(), "cannot store the record: " + ToolErrorLog(pDb));
    }
    // Must come before the test for the end line, since a read error also ends the loop and would
    // otherwise be reported as a dump cut short.
    if (pIn->Failed())
        return fail(pIn->Line(), "cannot read the dump");
    if (!bEnd)
        return fail(pIn->Line() + 1,
                    std::string("the dump ends without its '") + kEndLine + "' line (cut short?)");
    return KELTO_OK;
}

// Removes a database file (and its journal) that a failed load created.
void RemoveCreated(const std::string &sDb, const std::string &sJournal) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(sKeltoMPGlobal.pVfs);
    // Only an attempt: the load already failed, and what stays is left to the user.
    (void)pVfs->xDelete(pVfs, sDb.c_str(), 0);
    (void)pVfs->xDelete(pVfs, sJournal.c_str(), 0);
}

} // namespace

int ToolDump(int argc, char **argv) {
    const char *zOut = nullptr;
    if (argc == 3 && strcmp(argv[1], "-o") == 0)
        zOut = argv[2];
    else if (argc != 1)
        return ToolUsage("dump");
    const char *zDb = argv[0];
    ToolDb db;
    if (db.Open(zDb, false, true) != kToolOk || db.Ready(zDb) != kToolOk)
        return kToolFailed;
    std::vector<std::string> aKeys;
    // The keys are collected before the output is opened, so a failure here does not truncate an
    // existing file.
    int rc = CollectKeys(db.Db(), &aKeys);
    if (rc != KELTO_OK)
        return ToolFail("%s: cannot walk the records: %s", zDb, ToolErrorLog(db.Db()).c_str());
    FILE *pOut = zOut ? fopen(zOut, "wb") : stdout;
    if (pOut == nullptr)
        return ToolFail("%s: cannot create the file", zOut);
    std::string sError;
    rc = WriteDump(db.Db(), aKeys, pOut, &sError);
    // fclose can still report a write error, so it counts as a failure, but it does not replace an
    // earlier error. It runs whenever -o was given, before the file is removed below.
    if (zOut && fclose(pOut) != 0 && rc == KELTO_OK) {
        rc = KELTO_IOERR;
        sError = "cannot write the dump";
    }
    if (rc != KELTO_OK) {
        if (zOut)
            // Only an attempt: the failure reported below is the one that matters.
            (void)remove(zOut);
        return ToolFail("%s: %s", zOut ? zOut : zDb, sError.c_str());
    }
    return kToolOk;
}

int ToolLoad(int argc, char **argv) {
    if (argc != 1 && argc != 2)
        return ToolUsage("load");
    const char *zDb = argv[0];
    const char *zIn = argc == 2 ? argv[1] : nullptr;
    // Opened before the database, so a wrong dump name does not leave a newly created database
    // behind.
    FILE *pIn = zIn ? fopen(zIn, "rb") : stdin;
    if (pIn == nullptr)
        return ToolFail("%s: cannot open the dump", zIn);
    // Must be asked before Open, which may create the file; a database that was there before is
    // never deleted.
    const bool bExisted = ToolFileExists(zDb);
    ToolDb db;
    int rc = db.Open(zDb, true, false);
    if (rc == kToolOk)
        rc = db.Ready(zDb);
    std::string sError;
    // Copied into a string because the name is needed after Close, when the handle is gone.
    const char *zJournal = db.Db() ? keltoPagerInspect(db.Db()->pPager).zJournal : nullptr;
    const std::string sJournal = zJournal ? zJournal : "";
    if (rc == kToolOk) {
        LineReader sLines(pIn);
        int iRc = kelto_begin(db.Db());
        if (iRc != KELTO_OK)
            sError = std::string(zDb) + ": cannot start a transaction: " + ToolErrorLog(db.Db());
        else
            iRc = LoadLines(db.Db(), &sLines, zIn ? zIn : "<stdin>", &sError);
        if (iRc == KELTO_OK) {
            // Committed explicitly rather than left to Close, so the error log can still be read
            // if it fails.
            iRc = kelto_commit(db.Db());
            if (iRc != KELTO_OK)
                sError = std::string(zDb) + ": cannot commit: " + ToolErrorLog(db.Db());
        }
        // Close commits by default, so the handle is also set to roll back on closing.
        if (iRc != KELTO_OK) {
            // Nothing of the dump stays.
            (void)kelto_rollback(db.Db());
            (void)kelto_config(db.Db(), KELTO_CFG_ROLLBACK_ON_CLOSE);
            rc = kToolFailed;
        }
    }
    const bool bClosed = db.Close() == KELTO_OK;
    if (zIn)
        fclose(pIn);
    if (rc == kToolOk && !bClosed)
        return ToolFail("%s: cannot close the database", zDb);
    // Deletes only after Close has released the file. An empty journal name means no handle was
    // opened or it gave none, and then nothing is deleted.
    if (rc != kToolOk && !bExisted && !sJournal.empty())
        RemoveCreated(zDb, sJournal);
    // Empty when Open or Ready failed, as they have already printed their message.
    if (!sError.empty())
        return ToolFail("%s", sError.c_str());
    return rc;
}
