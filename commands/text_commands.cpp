// The text commands "SIZE_FMT", "STR_SPLIT", "GETCSV" and "STRIP_TAG": a human-readable size,
// fixed-length chunks, one parsed CSV line and markup removal.
#include "commands/utility_commands.h"
#include "base/bytes.h"
#include "values/value.h"

namespace {

// The bytes of a string argument, or false when argument iArg is missing or not a string.
bool StringArg(int argc, kelto_value **argv, int iArg, const unsigned char **pz, uint32_t *pn) {
    if (iArg >= argc || !kelto_value_is_string(argv[iArg]))
        return false;
    *pz = reinterpret_cast<const unsigned char *>(keltoArgText(argc, argv, iArg, pn));
    return true;
}

// ---------------------------------------------------------------- GETCSV

struct CsvSyntax {
    unsigned char cDelim = ',';
    unsigned char cEncl = '"';
    unsigned char cEsc = '\\';
};

// A string argument of at least one byte replaces *pc with its first byte.
void CsvOption(int argc, kelto_value **argv, int iArg, unsigned char *pc) {
    const unsigned char *z;
    uint32_t n;
    if (StringArg(argc, argv, iArg, &z, &n) && n > 0)
        *pc = z[0];
}

// The end of the field starting at i: the first delimiter outside quotes, or nLen. An escape
// byte steps over the byte after it, when there is one.
uint32_t CsvFieldEnd(const CsvSyntax &s, const unsigned char *z, uint32_t nLen, uint32_t i) {
    bool bQuoted = false;
    for (; i < nLen; i++) {
        unsigned char c = z[i];
        if (c == s.cDelim && !bQuoted)
            break;
        if (c == s.cEncl)
            bQuoted = !bQuoted;
        else if (c == s.cEsc && i + 1 < nLen)
            i++;
    }
    return i;
}

inline bool IsCsvBlank(unsigned char c) {
    return c == 0 || keltoIsAsciiSpace(c);
}

// Drops white space and NUL bytes from both ends.
void CsvTrim(const unsigned char **pz, uint32_t *pn) {
    const unsigned char *z = *pz;
    uint32_t n = *pn;
    while (n > 0 && IsCsvBlank(z[0])) {
        z++;
        n--;
    }
    while (n > 0 && IsCsvBlank(z[n - 1]))
        n--;
    *pz = z;
    *pn = n;
}

// Trims, unquotes and trims one field in place; false when nothing is left. A leading
// enclosure is dropped, and the last byte with it only when that byte is the closing
// enclosure: a field whose quote never closes keeps all of its text, and blanks around a
// quoted field leave no stray quote behind.
bool CsvCleanField(const CsvSyntax &s, const unsigned char **pz, uint32_t *pn) {
    const unsigned char *z = *pz;
    uint32_t n = *pn;
    CsvTrim(&z, &n);
    if (n > 0 && z[0] == s.cEncl) {
        z++;
        n--;
        if (n > 0 && z[n - 1] == s.cEncl)
            n--;
        CsvTrim(&z, &n);
    }
    *pz = z;
    *pn = n;
    return n > 0;
}

// ---------------------------------------------------------------- STRIP_TAG

// Length of the tag name at z: the longest run of ASCII letters and digits and of multi-byte
// sequences (a byte of 0xC0 or more with the continuation bytes 0x80..0xBF after it).
uint32_t TagNameLength(const unsigned char *z, uint32_t n) {
    uint32_t k = 0;
    while (k < n) {
        if (keltoIsAsciiAlnum(z[k])) {
            k++;
        } else if (z[k] >= 0xC0) {
            for (k++; k < n && z[k] >= 0x80 && z[k] < 0xC0; k++) {
            }
        } else {
            break;
        }
    }
    return k;
}

// The allowed tag names, read from the list text one at a time: "<", "/", "?", "!", "-" and
// white space are skipped, a name is a run as above, and the byte after a name (or a byte that
// starts no name) is skipped. The list text is borrowed from the argument and walked again for
// every tag, so nothing is allocated.
struct AllowedTags {
    const unsigned char *z = nullptr;
    uint32_t n = 0;

    bool Next(uint32_t *pi, OvString *pName) const {
        uint32_t i = *pi;
        while (i < n) {
            unsigned char c = z[i];
            if (c == '<' || c == '/' || c == '?' || c == '!' || c == '-' || keltoIsAsciiSpace(c)) {
                i++;
                continue;
            }
            uint32_t nName = TagNameLength(z + i, n - i);
            uint32_t iName = i;
            i += nName < n - i ? nName + 1 : nName;
            if (nName > 0) {
                *pi = i;
                *pName = {reinterpret_cast<const char *>(z + iName), nName};
                return true;
            }
        }
        *pi = n;
        return false;
    }
    bool IsEmpty() const {
        uint32_t i = 0;
        OvString sName;
        return !Next(&i, &sName);
    }
    bool Contains(const unsigned char *zName, uint32_t nName) const {
        uint32_t i = 0;
        OvString sName;
        while (Next(&i, &sName))
            if (sName.nByte == nName &&
                OvStrnicmp(sName.zString, reinterpret_cast<const char *>(zName), nName) == 0)
                return true;
        return false;
    }
};

// Whether the tag [z, z + n) (from its "<") names an allowed tag.
bool TagIsAllowed(const AllowedTags &sAllowed, const unsigned char *z, uint32_t n) {
    uint32_t k = 1;
    while (k < n && (z[k] == '<' || z[k] == '/' || z[k] == '?' || keltoIsAsciiSpace(z[k])))
        k++;
    uint32_t nName = TagNameLength(z + k, n - k);
    return nName > 0 && sAllowed.Contains(z + k, nName);
}

} // namespace

// The size in bytes as "%d.%d %cB" in units of 1024 (the digit is tenths of 1024, cut, not
// rounded); "0.1 KB" for 99 bytes or less, an empty string without an argument.
int kelto_cmd_size_format(kelto_context *pCtx, int argc, kelto_value **argv) {
    static constexpr char zUnit[] = "KMGTPEZ";
    if (argc < 1) {
        kelto_result_string(pCtx, "", 0);
        return KELTO_OK;
    }
    kelto_int64 iSize = kelto_value_to_int64(argv[0]);
    if (iSize <= 99) {
        kelto_result_string(pCtx, "0.1 KB", -1);
        return KELTO_OK;
    }
    // A positive 64-bit size is below 2^63, so at most six shifts: u stays within "KMGTPE".
    int u = -1;
    kelto_int64 iRem;
    do {
        iRem = iSize & 1023;
        iSize >>= 10;
        u++;
    } while (iSize >= 1024);
    int iDigit = int(iRem / 100);
    if (iDigit == 10)
        iDigit = 9;
    if (iSize > 999) {
        u++;
        iSize = 0;
        iDigit = 9;
    }
    kelto_result_string_format(pCtx, "%d.%d %cB", int(iSize), iDigit, zUnit[u]);
    return KELTO_OK;
}

// The text cut into chunks of the given length (default 1) as an array; false without a
// text, for a length of 0 or less, or when memory runs out (never a partial array).
int kelto_cmd_str_split(kelto_context *pCtx, int argc, kelto_value **argv) {
    uint32_t nLen;
    const char *zText = keltoArgText(argc, argv, 0, &nLen);
    if (nLen == 0) {
        kelto_result_bool(pCtx, 0);
        return KELTO_OK;
    }
    uint32_t nChunk = 1;
    if (argc >= 2) {
        // All 64 bits: a length beyond 32 bits must not wrap onto a small one.
        const kelto_int64 iChunk = kelto_value_to_int64(argv[1]);
        if (iChunk <= 0) {
            kelto_result_bool(pCtx, 0);
            return KELTO_OK;
        }
        nChunk = iChunk < kelto_int64(nLen) ? uint32_t(iChunk) : nLen;
    }
    kelto_value *pArray = kelto_context_new_array(pCtx);
    kelto_value *pChunk = kelto_context_new_scalar(pCtx);
    if (pArray == nullptr || pChunk == nullptr) {
        kelto_result_bool(pCtx, 0);
        return KELTO_OK;
    }
    for (uint32_t i = 0; i < nLen; i += nChunk) {
        uint32_t n = nLen - i < nChunk ? nLen - i : nChunk;
        if (!keltoValueSetBytes(pChunk, zText + i, n) ||
            kelto_array_insert(pArray, pChunk) != KELTO_OK) {
            kelto_result_bool(pCtx, 0);
            return KELTO_OK;
        }
    }
    kelto_result_value(pCtx, pArray);
    return KELTO_OK;
}

// The non-empty fields of one CSV line as an array; null unless the line is a string value.
int kelto_cmd_str_getcsv(kelto_context *pCtx, int argc, kelto_value **argv) {
    const unsigned char *z;
    uint32_t nLen;
    if (!StringArg(argc, argv, 0, &z, &nLen)) {
        kelto_result_null(pCtx);
        return KELTO_OK;
    }
    CsvSyntax sSyntax;
    CsvOption(argc, argv, 1, &sSyntax.cDelim);
    CsvOption(argc, argv, 2, &sSyntax.cEncl);
    CsvOption(argc, argv, 3, &sSyntax.cEsc);
    kelto_value *pArray = kelto_context_new_array(pCtx);
    kelto_value *pField = pArray ? kelto_context_new_scalar(pCtx) : nullptr;
    if (pField == nullptr) {
        kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "KELTO is running out of memory");
        kelto_result_null(pCtx);
        return KELTO_OK;
    }
    uint32_t i = 0;
    while (i < nLen) {
        uint32_t iEnd = CsvFieldEnd(sSyntax, z, nLen, i);
        const unsigned char *zField = z + i;
        uint32_t nField = iEnd - i;
        if (CsvCleanField(sSyntax, &zField, &nField)) {
            if (!keltoValueSetBytes(pField, zField, nField) ||
                kelto_array_insert(pArray, pField) != KELTO_OK) {
                kelto_context_throw_error(pCtx, KELTO_MSG_ERROR, "KELTO is running out of memory");
                kelto_result_null(pCtx);
                return KELTO_OK;
            }
        }
        for (i = iEnd; i < nLen && z[i] == sSyntax.cDelim; i++) {
        }
    }
    kelto_result_value(pCtx, pArray);
    return KELTO_OK;
}

// The text without its markup tags, except the tags named in the optional allowed list, which
// are kept verbatim. NUL bytes outside tags are dropped.
int kelto_cmd_strip_tags(kelto_context *pCtx, int argc, kelto_value **argv) {
    const unsigned char *z;
    uint32_t nLen;
    kelto_result_string(pCtx, "", 0);
    if (!StringArg(argc, argv, 0, &z, &nLen))
        return KELTO_OK;
    AllowedTags sAllowed;
    StringArg(argc, argv, 1, &sAllowed.z, &sAllowed.n);
    const bool bKeepSome = !sAllowed.IsEmpty();
    uint32_t i = 0;
    while (i < nLen) {
        if (z[i] == 0) {
            i++;
            continue;
        }
        uint32_t iEnd = i;
        if (z[i] != '<') {
            while (iEnd < nLen && z[iEnd] != '<' && z[iEnd] != 0)
                iEnd++;
            kelto_result_string(pCtx, reinterpret_cast<const char *>(z + i), int(iEnd - i));
        } else {
            while (iEnd < nLen && z[iEnd] != '>')
                iEnd++;
            if (iEnd < nLen)
                iEnd++; // the ">" belongs to the tag
            if (bKeepSome && TagIsAllowed(sAllowed, z + i, iEnd - i))
                kelto_result_string(pCtx, reinterpret_cast<const char *>(z + i), int(iEnd - i));
        }
        i = iEnd;
    }
    return KELTO_OK;
}
