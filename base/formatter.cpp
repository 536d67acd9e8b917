// The printf-style formatter behind OvBlobFormat: literal runs and converted fields go to the
// target blob as separate chunks; each field is built in a fixed local buffer.
#include "base/formatter.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

namespace {

// Conversion kinds, one per row of aFmt.
inline constexpr uint32_t FMT_RADIX = 1;     // integers in the row's base
inline constexpr uint32_t FMT_FLOAT = 2;     // fixed-point double
inline constexpr uint32_t FMT_EXP = 3;       // double with exponent
inline constexpr uint32_t FMT_GENERIC = 4;   // fixed or exponent, whichever is shorter
inline constexpr uint32_t FMT_SIZE = 5;      // store the bytes produced so far
inline constexpr uint32_t FMT_STRING = 6;    // NUL-terminated or counted text
inline constexpr uint32_t FMT_PERCENT = 7;   // a literal "%"
inline constexpr uint32_t FMT_CHAR = 8;      // one character, repeated
inline constexpr uint32_t FMT_OVSTRING = 13; // an OvString

inline constexpr uint32_t FMT_FLAG_SIGNED = 0x01;

// One conversion character. zDigits is the digit set of a radix row and the exponent letter of
// a floating row; zPrefix is the alternate-form prefix stored in reverse order ("x0" prints
// "0x"), put in front of the digits one character at a time.
struct FormatInfo {
    char cFmt;
    uint8_t iBase;
    uint32_t iFlags;
    uint32_t eKind;
    const char *zDigits;
    const char *zPrefix;
};

constexpr char zDecimal[] = "0123456789";
constexpr char zHexLower[] = "0123456789abcdef";
constexpr char zHexUpper[] = "0123456789ABCDEF";

// The conversion table. Every character occurs once; a lookup takes the first matching row.
constexpr FormatInfo aFmt[] = {
    {'d', 10, FMT_FLAG_SIGNED, FMT_RADIX, zDecimal, nullptr},
    {'s', 0, 0, FMT_STRING, nullptr, nullptr},
    {'c', 0, 0, FMT_CHAR, nullptr, nullptr},
    {'x', 16, 0, FMT_RADIX, zHexLower, "x0"},
    {'X', 16, 0, FMT_RADIX, zHexUpper, "X0"},
    {'z', 0, 0, FMT_OVSTRING, nullptr, nullptr},
    {'B', 2, 0, FMT_RADIX, "01", "b0"},
    {'o', 8, 0, FMT_RADIX, "01234567", "0"},
    {'u', 10, 0, FMT_RADIX, zDecimal, nullptr},
    {'f', 0, FMT_FLAG_SIGNED, FMT_FLOAT, nullptr, nullptr},
    {'e', 0, FMT_FLAG_SIGNED, FMT_EXP, "e", nullptr},
    {'E', 0, FMT_FLAG_SIGNED, FMT_EXP, "E", nullptr},
    {'g', 0, FMT_FLAG_SIGNED, FMT_GENERIC, "e", nullptr},
    {'G', 0, FMT_FLAG_SIGNED, FMT_GENERIC, "E", nullptr},
    {'i', 10, FMT_FLAG_SIGNED, FMT_RADIX, zDecimal, nullptr},
    {'n', 0, 0, FMT_SIZE, nullptr, nullptr},
    {'%', 0, 0, FMT_PERCENT, nullptr, nullptr},
    {'p', 10, 0, FMT_RADIX, zDecimal, nullptr},
};
inline constexpr int kFmtRows = sizeof(aFmt) / sizeof(aFmt[0]);
static_assert(kFmtRows == 18);

// Row index of every 7-bit character (-1: not a conversion), derived from aFmt so that a lookup
// gives the same row as scanning the table in order.
struct FormatIndex {
    int8_t aRow[128];
};
constexpr FormatIndex MakeFormatIndex() {
    FormatIndex idx{};
    for (int c = 0; c < 128; c++)
        idx.aRow[c] = -1;
    for (int i = kFmtRows - 1; i >= 0; i--)
        idx.aRow[static_cast<unsigned char>(aFmt[i].cFmt)] = int8_t(i);
    return idx;
}
constexpr FormatIndex sFmtIndex = MakeFormatIndex();

const FormatInfo *LookupFormat(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 128 || sFmtIndex.aRow[u] < 0)
        return nullptr;
    return &aFmt[sFmtIndex.aRow[u]];
}

// Limits that keep every field inside the local buffer: a radix field is at most the width
// (1014) plus a two-character alternate prefix; a fixed-form float at most sign, 994 digits and
// a point; an exponent form at most 992 bytes; zero padding grows a float only up to the width.
inline constexpr int kBufSize = 1024;
inline constexpr int kMaxWidth = 1014;
inline constexpr int kMaxPrecision = 984;
inline constexpr int kMaxFixedDigits = 993;
inline constexpr int kSignificantDigits = 16;
static_assert(kMaxWidth + 2 < kBufSize);
static_assert(1 + (kMaxFixedDigits + 1) + 1 < kBufSize);
static_assert(1 + 1 + 1 + kMaxPrecision + 5 < kBufSize);

inline constexpr uint32_t kBlankChunk = 50;
constexpr char zBlanks[] = "                                                  ";
static_assert(sizeof(zBlanks) == kBlankChunk + 1);

enum class LengthMod { None, Long, LongLong };

// One parsed directive. Invariants: 0 <= nWidth <= kMaxWidth; nPrecision is -1 (not given) or
// 0..INT32_MAX (each conversion applies its own limit).
struct Directive {
    bool bLeft = false;
    bool bPlus = false;
    bool bBlank = false;
    bool bAlt = false;
    bool bZero = false;
    int nWidth = 0;
    int64_t nPrecision = -1;
    LengthMod eLength = LengthMod::None;
};

int LimitPrecision(int64_t nPrecision) {
    return nPrecision > kMaxPrecision ? kMaxPrecision : int(nPrecision);
}

[[nodiscard]] bool Emit(FormatState *pState, const char *zText, uint32_t nByte) {
    if (nByte == 0)
        return true;
    return FormatConsumer(zText, nByte, pState) == KELTO_OK;
}

[[nodiscard]] bool EmitBlanks(FormatState *pState, uint32_t nByte) {
    while (nByte > 0) {
        uint32_t n = nByte < kBlankChunk ? nByte : kBlankChunk;
        if (!Emit(pState, zBlanks, n))
            return false;
        nByte -= n;
    }
    return true;
}

// Writes one field justified in the directive's width.
[[nodiscard]] bool EmitField(FormatState *pState, const Directive &d, const char *zText,
                             uint32_t nByte) {
    uint32_t nPad = uint32_t(d.nWidth) > nByte ? uint32_t(d.nWidth) - nByte : 0;
    if (!d.bLeft && !EmitBlanks(pState, nPad))
        return false;
    if (!Emit(pState, zText, nByte))
        return false;
    return !d.bLeft || EmitBlanks(pState, nPad);
}

// Writes the digits of v in base kBase backwards, ending just before p; at least one digit.
// Values that fit 32 bits use the cheaper 32-bit division.
template <unsigned kBase> char *PutDigits(char *p, uint64_t v, const char *zDigits) {
    while (v > 0xFFFFFFFFu) {
        *--p = zDigits[v % kBase];
        v /= kBase;
    }
    uint32_t w = uint32_t(v);
    do {
        *--p = zDigits[w % kBase];
        w /= kBase;
    } while (w);
    return p;
}

// Builds an integer field backwards, ending at pEnd; returns its first byte. uMagnitude is the
// absolute value, cSign the sign prefix or 0.
char *ConvertRadix(char *pEnd, uint64_t uMagnitude, char cSign, const FormatInfo &info,
                   const Directive &d) {
    int nPrecision = d.nPrecision < 0 ? -1 : LimitPrecision(d.nPrecision);
    int nSign = cSign ? 1 : 0;
    // Zero padding fills the width with leading zeros, even when left-justified.
    if (d.bZero && nPrecision < d.nWidth - nSign)
        nPrecision = d.nWidth - nSign;
    char *p;
    switch (info.iBase) {
    case 16: p = PutDigits<16>(pEnd, uMagnitude, info.zDigits); break;
    case 8: p = PutDigits<8>(pEnd, uMagnitude, info.zDigits); break;
    case 2: p = PutDigits<2>(pEnd, uMagnitude, info.zDigits); break;
    default: p = PutDigits<10>(pEnd, uMagnitude, info.zDigits); break;
    }
    if (nPrecision > 0) {
        char *pFirst = pEnd - nPrecision;
        while (p > pFirst)
            *--p = '0';
    }
    if (cSign)
        *--p = cSign;
    if (d.bAlt && uMagnitude != 0 && info.zPrefix && *p != info.zPrefix[0]) {
        for (const char *z = info.zPrefix; *z; z++)
            *--p = *z;
    }
    return p;
}

// Hands out the decimal digits of a mantissa in [0, 10): the integer part, then the fraction
// times ten. Past the first 16 digits every position is '0'.
struct DigitSource {
    double rValue;
    int nDigit = 0;
    char Next() {
        if (nDigit++ >= kSignificantDigits)
            return '0';
        int iDigit = int(rValue);
        if (iDigit > 9)
            iDigit = 9; // guards the character set; the mantissa stays below 10
        rValue = (rValue - iDigit) * 10.0;
        return char('0' + iDigit);
    }
};

// Removes trailing zeros and then a trailing point; the caller has written a point.
char *TrimZeros(char *pEnd) {
    while (pEnd[-1] == '0')
        pEnd--;
    if (pEnd[-1] == '.')
        pEnd--;
    return pEnd;
}

constexpr char zNotANumber[] = "NaN";

// Converts a double into zBuf (kBufSize bytes); returns the field's length.
uint32_t ConvertFloat(char *zBuf, double rValue, const FormatInfo &info, const Directive &d) {
    if (isnan(rValue)) {
        memcpy(zBuf, zNotANumber, 3);
        return 3;
    }
    int nPrecision = d.nPrecision < 0 ? 6 : LimitPrecision(d.nPrecision);
    char cSign = 0;
    if (rValue < 0) {
        rValue = -rValue;
        cSign = '-';
    } else if (d.bPlus) {
        cSign = '+';
    } else if (d.bBlank) {
        cSign = ' ';
    }
    if (info.eKind == FMT_GENERIC && nPrecision > 0)
        nPrecision--;
    double rRounder = 0.5;
    for (int i = nPrecision; i > 0 && rRounder != 0.0; i--)
        rRounder *= 0.1;
    if (info.eKind == FMT_FLOAT)
        rValue += rRounder;

    // Normalise to a mantissa in [1, 10) and a decimal exponent.
    int iExp = 0;
    if (rValue > 0) {
        while (rValue >= 1e8 && iExp <= 350) {
            rValue *= 1e-8;
            iExp += 8;
        }
        while (rValue >= 10.0 && iExp <= 350) {
            rValue *= 0.1;
            iExp++;
        }
        while (rValue < 1e-8 && iExp >= -350) {
            rValue *= 1e8;
            iExp -= 8;
        }
        while (rValue < 1.0 && iExp >= -350) {
            rValue *= 10.0;
            iExp--;
        }
        if (iExp > 350 || iExp < -350) { // infinite (or out of any double's range)
            memcpy(zBuf, zNotANumber, 3);
            return 3;
        }
    }
    if (info.eKind != FMT_FLOAT) {
        rValue += rRounder;
        if (rValue >= 10.0) {
            rValue *= 0.1;
            iExp++;
        }
    }

    bool bFixed = info.eKind == FMT_FLOAT;
    bool bTrim = false;
    if (info.eKind == FMT_GENERIC) {
        bTrim = !d.bAlt;
        if (iExp >= -4 && iExp <= nPrecision) {
            nPrecision -= iExp;
            bFixed = true;
        }
    }
    if (bFixed && iExp + nPrecision > kMaxFixedDigits)
        bFixed = false;
    bool bPoint = nPrecision > 0 || d.bAlt;

    DigitSource digits{rValue};
    char *p = zBuf;
    if (cSign)
        *p++ = cSign;
    if (bFixed) {
        if (iExp < 0) {
            *p++ = '0';
        } else {
            for (int i = iExp; i >= 0; i--)
                *p++ = digits.Next();
        }
        if (bPoint)
            *p++ = '.';
        // Zeros between the point and the first significant digit use up the precision.
        for (int i = -iExp - 1; i > 0 && nPrecision > 0; i--, nPrecision--)
            *p++ = '0';
        for (; nPrecision > 0; nPrecision--)
            *p++ = digits.Next();
        if (bTrim && bPoint)
            p = TrimZeros(p);
    } else {
        *p++ = digits.Next();
        if (bPoint)
            *p++ = '.';
        for (; nPrecision > 0; nPrecision--)
            *p++ = digits.Next();
        if (bTrim && bPoint)
            p = TrimZeros(p);
        if (iExp != 0 || info.eKind == FMT_EXP) {
            // "f" has no letter of its own; it reaches this form only for huge fixed fields.
            *p++ = info.zDigits ? info.zDigits[0] : 'e';
            if (iExp < 0) {
                *p++ = '-';
                iExp = -iExp;
            } else {
                *p++ = '+';
            }
            if (iExp >= 100) {
                *p++ = char('0' + iExp / 100);
                iExp %= 100;
            }
            *p++ = char('0' + iExp / 10);
            *p++ = char('0' + iExp % 10);
        }
    }

    uint32_t nByte = uint32_t(p - zBuf);
    if (d.bZero && !d.bLeft && nByte < uint32_t(d.nWidth)) {
        // Zeros go after the sign (or at the front) until the field fills the width.
        uint32_t nPad = uint32_t(d.nWidth) - nByte;
        uint32_t iAt = cSign ? 1 : 0;
        memmove(zBuf + iAt + nPad, zBuf + iAt, nByte - iAt);
        memset(zBuf + iAt, '0', nPad);
        nByte = uint32_t(d.nWidth);
    }
    return nByte;
}

// Absolute value of an int argument, saturated to INT32_MAX.
int64_t AbsArg(int v) {
    return v < 0 ? -int64_t(v) : int64_t(v);
}

} // namespace

int FormatConsumer(const void *pText, uint32_t nByte, FormatState *pState) {
    int rc = OvBlobAppend(pState->pTarget, pText, nByte);
    // The total counts every byte handed over, also those a full blob refused; it wraps rather
    // than overflows on absurdly long output.
    pState->nTotal = int32_t(uint32_t(pState->nTotal) + nByte);
    pState->rc = rc;
    return rc;
}

int InternFormat(FormatState *pState, const char *zFormat, va_list ap) {
    if (zFormat == nullptr)
        return KELTO_OK;
    char zBuf[kBufSize];
    const char *z = zFormat;
    for (;;) {
        const char *zPercent = strchr(z, '%');
        size_t nLiteral = zPercent ? size_t(zPercent - z) : strlen(z);
        if (!Emit(pState, z, uint32_t(nLiteral)))
            return KELTO_ABORT;
        if (zPercent == nullptr)
            return KELTO_OK;
        z = zPercent + 1;
        if (*z == 0)
            return Emit(pState, "%", 1) ? KELTO_FORMAT : KELTO_ABORT;

        Directive d;
        for (;; z++) {
            switch (*z) {
            case '-': d.bLeft = true; continue;
            case '+': d.bPlus = true; continue;
            case ' ': d.bBlank = true; continue;
            case '#': d.bAlt = true; continue;
            case '0': d.bZero = true; continue;
            default: break;
            }
            break;
        }

        int64_t nWidth = 0;
        if (*z == '*') {
            int w = va_arg(ap, int);
            if (w < 0)
                d.bLeft = true;
            nWidth = AbsArg(w);
            z++;
        } else {
            for (; *z >= '0' && *z <= '9'; z++) {
                if (nWidth <= kMaxWidth)
                    nWidth = nWidth * 10 + (*z - '0');
            }
        }
        d.nWidth = nWidth > kMaxWidth ? kMaxWidth : int(nWidth);

        if (*z == '.') {
            z++;
            int64_t nPrecision = 0;
            if (*z == '*') {
                nPrecision = AbsArg(va_arg(ap, int));
                z++;
            } else {
                for (; *z >= '0' && *z <= '9'; z++) {
                    if (nPrecision <= INT32_MAX)
                        nPrecision = nPrecision * 10 + (*z - '0');
                }
            }
            d.nPrecision = nPrecision > INT32_MAX ? INT32_MAX : nPrecision;
        }

        if (*z == 'l') {
            z++;
            d.eLength = LengthMod::Long;
            if (*z == 'l') {
                z++;
                d.eLength = LengthMod::LongLong;
            }
        } else if (*z == 'q') {
            z++;
            d.eLength = LengthMod::LongLong;
        }

        if (*z == 0) {
            // The text ended inside the directive.
            return EmitField(pState, d, "?", 1) ? KELTO_OK : KELTO_ABORT;
        }
        const FormatInfo *pInfo = LookupFormat(*z++);
        if (pInfo == nullptr) {
            if (!EmitField(pState, d, "?", 1))
                return KELTO_ABORT;
            continue;
        }

        const char *zText = zBuf;
        uint32_t nByte = 0;
        switch (pInfo->eKind) {
        case FMT_RADIX: {
            uint64_t uValue;
            char cSign = 0;
            if (pInfo->cFmt == 'p') {
                uValue = uint64_t(reinterpret_cast<uintptr_t>(va_arg(ap, void *)));
            } else if (pInfo->iFlags & FMT_FLAG_SIGNED) {
                int64_t iValue;
                switch (d.eLength) {
                case LengthMod::None: iValue = va_arg(ap, int); break;
                case LengthMod::Long: iValue = va_arg(ap, long); break;
                default: iValue = va_arg(ap, long long); break;
                }
                // Negate in unsigned arithmetic: the most negative value has no positive twin.
                uValue = iValue < 0 ? 0 - uint64_t(iValue) : uint64_t(iValue);
                if (iValue < 0) {
                    cSign = '-';
                } else if (d.bPlus) {
                    cSign = '+';
                } else if (d.bBlank) {
                    cSign = ' ';
                }
            } else {
                switch (d.eLength) {
                case LengthMod::None: uValue = va_arg(ap, unsigned); break;
                case LengthMod::Long: uValue = va_arg(ap, unsigned long); break;
                default: uValue = va_arg(ap, unsigned long long); break;
                }
            }
            char *pEnd = zBuf + kBufSize;
            zText = ConvertRadix(pEnd, uValue, cSign, *pInfo, d);
            nByte = uint32_t(pEnd - zText);
            break;
        }
        case FMT_FLOAT:
        case FMT_EXP:
        case FMT_GENERIC: nByte = ConvertFloat(zBuf, va_arg(ap, double), *pInfo, d); break;
        case FMT_STRING: {
            const char *zArg = va_arg(ap, const char *);
            if (zArg == nullptr) {
                zText = " ";
                nByte = 1;
            } else {
                zText = zArg;
                nByte = d.nPrecision < 0 ? uint32_t(strlen(zArg)) : uint32_t(d.nPrecision);
            }
            break;
        }
        case FMT_OVSTRING: {
            const OvString *pString = va_arg(ap, const OvString *);
            if (pString == nullptr || pString->zString == nullptr) {
                zText = " ";
                nByte = 1;
            } else {
                zText = pString->zString;
                nByte = pString->nByte;
            }
            break;
        }
        case FMT_CHAR: {
            char c = char(va_arg(ap, int));
            nByte = d.nPrecision < 0 ? 1 : uint32_t(LimitPrecision(d.nPrecision));
            memset(zBuf, c, nByte);
            break;
        }
        case FMT_SIZE: {
            int *pnTotal = va_arg(ap, int *);
            if (pnTotal)
                *pnTotal = pState->nTotal;
            continue;
        }
        default: // FMT_PERCENT
            zText = "%";
            nByte = 1;
            break;
        }
        if (!EmitField(pState, d, zText, nByte))
            return KELTO_ABORT;
    }
}

int OvBlobFormatV(OvBlob *pBlob, const char *zFormat, va_list ap) {
    FormatState state{0, KELTO_OK, pBlob};
    // A failure stops the output: the count returned shows how far it came.
    (void)InternFormat(&state, zFormat, ap);
    return state.nTotal;
}

int OvBlobFormatAllV(OvBlob *pBlob, const char *zFormat, va_list ap) {
    FormatState state{0, KELTO_OK, pBlob};
    const int rc = InternFormat(&state, zFormat, ap);
    return rc == KELTO_ABORT || state.rc != KELTO_OK ? KELTO_NOMEM : KELTO_OK;
}

int OvBlobFormatAll(OvBlob *pBlob, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    const int rc = OvBlobFormatAllV(pBlob, zFormat, ap);
    va_end(ap);
    return rc;
}

int OvBlobFormat(OvBlob *pBlob, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    int nTotal = OvBlobFormatV(pBlob, zFormat, ap);
    va_end(ap);
    return nTotal;
}

void OvLogLine(OvBlob *pLog, const char *zMsg) {
    // A line cut short is still a line: the results carry nothing the caller could act on.
    if (zMsg)
        (void)OvBlobAppend(pLog, zMsg, OvStrlen(zMsg));
    (void)OvBlobAppend(pLog, "\n", 1);
}

void OvLogLineFormatV(OvBlob *pLog, const char *zFormat, va_list ap) {
    // As in OvLogLine: a log that cannot grow loses (part of) the line.
    (void)OvBlobFormatV(pLog, zFormat, ap);
    (void)OvBlobAppend(pLog, "\n", 1);
}
