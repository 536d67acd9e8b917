// Text to number and text to boolean, as the in-place value conversions read strings: decimal,
// hexadecimal, binary and octal integers, reals with 15 significant digits, boolean words.
#include "values/value.h"

namespace {

bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int HexDigit(unsigned char c) {
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A text cursor over [p, end).
struct TextSpan {
    const unsigned char *p;
    const unsigned char *end;
    TextSpan(const char *zText, uint32_t nByte)
        : p(reinterpret_cast<const unsigned char *>(zText)), end(p + nByte) {}
    bool AtEnd() const { return p >= end; }
    bool Is(unsigned char c) const { return p < end && *p == c; }
    void SkipSpace() {
        while (p < end && IsSpace(*p))
            p++;
    }
    void SkipZeros() {
        while (p < end && *p == '0')
            p++;
    }
};

// Digits of one base after the prefix: at most nMax of them, value * base + digit in unsigned
// 64-bit arithmetic (the result is the bit pattern), stopping at the first non-digit.
kelto_int64 ReadRadix(TextSpan t, uint32_t nBase, uint32_t nMax) {
    uint64_t v = 0;
    for (uint32_t n = 0; n < nMax && !t.AtEnd(); n++, t.p++) {
        int d = HexDigit(*t.p);
        if (d < 0 || uint32_t(d) >= nBase)
            break;
        v = v * nBase + uint32_t(d);
    }
    return kelto_int64(v);
}

// The powers of ten the real conversion scales by, one per bit of the exponent.
constexpr long double kPow10Bits[] = {1e1L, 1e2L, 1e4L, 1e8L, 1e16L, 1e32L, 1e64L, 1e128L, 1e256L};
constexpr int kMaxScale = (1 << 9) - 1; // the table's reach; past it only 0 or infinity remain
constexpr int kRealDigits = 15;

long double ScaleByPow10(long double v, kelto_int64 iScale) {
    if (v == 0 || iScale == 0)
        return v;
    const bool bDown = iScale < 0;
    kelto_int64 n = bDown ? -iScale : iScale;
    if (n > kMaxScale)
        n = kMaxScale;
    for (int i = 0; n; i++, n >>= 1) {
        if (n & 1)
            v = bDown ? v / kPow10Bits[i] : v * kPow10Bits[i];
    }
    return v;
}

bool EqualsNoCase(const unsigned char *z, uint32_t n, const char *zWord) {
    for (uint32_t i = 0; i < n; i++) {
        unsigned char c = z[i];
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        if (zWord[i] == 0 || c != static_cast<unsigned char>(zWord[i]))
            return false;
    }
    return zWord[n] == 0;
}

} // namespace

int OvStrToInt64(const char *zText, uint32_t nByte, kelto_int64 *pOut) {
    static constexpr char zMax[] = "9223372036854775807";
    static constexpr char zMinAbs[] = "9223372036854775808";
    constexpr uint32_t nLimit = sizeof(zMax) - 1;
    TextSpan t(zText, nByte);
    t.SkipSpace();
    bool bNeg = false;
    if (t.Is('-') || t.Is('+')) {
        bNeg = *t.p == '-';
        t.p++;
    }
    t.SkipZeros();
    // Nineteen digits fit unless they exceed the limit; then only eighteen are taken.
    uint32_t nMax = nLimit;
    if (uint32_t(t.end - t.p) >= nLimit && memcmp(t.p, bNeg ? zMinAbs : zMax, nLimit) > 0) {
        nMax = nLimit - 1;
    }
    uint64_t v = 0; // at most 2^63, so unsigned arithmetic cannot overflow
    for (uint32_t n = 0; n < nMax && !t.AtEnd() && IsDigit(*t.p); n++, t.p++) {
        v = v * 10 + (*t.p - '0');
    }
    t.SkipSpace();
    if (bNeg)
        v = 0 - v;
    *pOut = kelto_int64(v);
    return t.AtEnd() ? KELTO_OK : KELTO_SYNTAX;
}

kelto_int64 OvTextToInteger(const char *zText, uint32_t nByte) {
    if (nByte == 0)
        return 0;
    if (zText[0] != '0') {
        kelto_int64 v;
        (void)OvStrToInt64(zText, nByte, &v); // a prefix counts; the status does not
        return v;
    }
    if (nByte == 1)
        return 0;
    TextSpan t(zText, nByte);
    const char c = zText[1];
    if (c == 'x' || c == 'X' || c == 'b' || c == 'B') {
        const bool bHex = c == 'x' || c == 'X';
        if (nByte > 2)
            t.p += 2; // "0x" alone reads as 0 either way
        t.SkipZeros();
        return bHex ? ReadRadix(t, 16, 16) : ReadRadix(t, 2, 63);
    }
    t.SkipZeros();
    if (t.AtEnd() || *t.p < '1' || *t.p > '7')
        return 0; // "08", "09" and "000" are 0
    return ReadRadix(t, 8, 21);
}

kelto_int64 OvRealToInt64(double r) {
    // Truncation toward zero inside the 64-bit range; NaN and everything outside it (2^63
    // included) give the smallest integer.
    if (r >= -9223372036854775808.0 && r < 9223372036854775808.0)
        return kelto_int64(r);
    return INT64_MIN;
}

double OvTextToReal(const char *zText, uint32_t nByte) {
    TextSpan t(zText, nByte);
    t.SkipSpace();
    if (t.AtEnd())
        return 0.0;
    bool bNeg = false;
    if (t.Is('-') || t.Is('+')) {
        bNeg = *t.p == '-';
        t.p++;
        if (t.AtEnd())
            return 0.0;
    }
    // Up to 15 significant digits make the mantissa; iScale is the power of ten it stands for.
    // Leading zeros are not significant, integer digits past the budget still count tens, and
    // fraction digits past it are dropped.
    long double v = 0;
    kelto_int64 iScale = 0;
    int nBudget = kRealDigits;
    for (; !t.AtEnd() && IsDigit(*t.p); t.p++) {
        if (nBudget == 0) {
            iScale++;
        } else if (v != 0 || *t.p != '0') {
            v = v * 10 + (*t.p - '0');
            nBudget--;
        }
    }
    if (t.Is('.') || t.Is(',')) {
        t.p++;
        for (; !t.AtEnd() && IsDigit(*t.p); t.p++) {
            if (nBudget == 0)
                continue;
            iScale--;
            if (v != 0 || *t.p != '0') {
                v = v * 10 + (*t.p - '0');
                nBudget--;
            }
        }
    }
    if (bNeg && v != 0)
        v = -v;
    if (t.Is('e') || t.Is('E')) {
        t.p++;
        bool bNegExp = false;
        if (t.Is('-') || t.Is('+')) {
            bNegExp = *t.p == '-';
            t.p++;
        }
        int iExp = 0;
        for (; !t.AtEnd() && IsDigit(*t.p) && iExp < 308; t.p++)
            iExp = iExp * 10 + (*t.p - '0');
        if (bNegExp) {
            if (iExp >= 308)
                iExp = 307;
            iScale -= iExp;
        } else {
            if (iExp >= 309)
                iExp = 308;
            iScale += iExp;
        }
    }
    return double(ScaleByPow10(v, iScale));
}

int OvTextToBool(const char *zText, uint32_t nByte) {
    const unsigned char *z = reinterpret_cast<const unsigned char *>(zText);
    if (nByte == 0)
        return 0;
    if (EqualsNoCase(z, nByte, "true") || EqualsNoCase(z, nByte, "on") ||
        EqualsNoCase(z, nByte, "yes")) {
        return 1;
    }
    if (EqualsNoCase(z, nByte, "false"))
        return 0;
    for (uint32_t i = 0; i < nByte; i++) {
        if (z[i] != '0')
            return 1;
    }
    return 0;
}

int OvTextIsNumeric(const char *zText, uint32_t nByte) {
    TextSpan t(zText, nByte);
    t.SkipSpace(); // white space is ASCII, so bytes of 0xC0 and above are never skipped
    if (t.Is('+') || t.Is('-'))
        t.p++;
    return !t.AtEnd() && IsDigit(*t.p);
}
