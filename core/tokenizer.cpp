// The command tokenizer: splits command text into numbers, strings and ";" separators. Tokens
// point into the caller's text; nothing is copied and no byte at or past the end is read.
#include "core/command.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Space, tab, newline, vertical tab, form feed and carriage return (tab to carriage return
// are the five codes 0x09 to 0x0D). Bytes of 0x80 and above are never white space, so UTF-8
// sequences stay inside their word.
constexpr bool isBlank(unsigned char c) {
    return c == ' ' || unsigned(c - '\t') <= unsigned('\r' - '\t');
}
// A byte that ends a bare word: white space or the separator.
constexpr bool EndsWord(unsigned char c) {
    return isBlank(c) || c == ';';
}
constexpr bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool IsHexDigit(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsBinDigit(unsigned char c) {
    return c == '0' || c == '1';
}

constexpr uint64_t kEveryByte = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

uint64_t Load8(const char *z) {
    uint64_t w;
    memcpy(&w, z, sizeof w);
    return w;
}

// Non-zero exactly when one of the eight bytes of w may end a word: a byte up to ' ' (which
// covers all white space, and a few control codes that do not end a word) or ';'. A byte below
// 0x80 is below ' ' + 1 exactly when subtracting ' ' + 1 sets its high bit; ~w leaves out the
// bytes of 0x80 and above, which never end a word. Borrows between bytes only reach bytes
// above one that already matched, so whether the result is zero is exact in any byte order.
constexpr uint64_t WordEndBits(uint64_t w) {
    const uint64_t below = (w - kEveryByte * 0x21) & ~w & kHighBits;
    const uint64_t x = w ^ (kEveryByte * ';');
    const uint64_t separator = (x - kEveryByte) & ~x & kHighBits;
    return below | separator;
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at z may end a word: a byte up to ' ' or ';'. Unlike
// WordEndBits, every bit stands for its own byte.
inline uint32_t WordEndMask16(const char *z) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z));
    const __m128i vLow = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v);
    const __m128i vSeparator = _mm_cmpeq_epi8(v, _mm_set1_epi8(';'));
    return uint32_t(_mm_movemask_epi8(_mm_or_si128(vLow, vSeparator)));
}
#endif

// A read cursor over [z, zEnd) in the text [zBegin, zEnd): every access is bounded by zBegin
// and zEnd.
struct Scanner {
    const char *z;
    const char *zEnd;
    const char *zBegin;

    bool AtEnd() const { return z >= zEnd; }
    // The byte at the cursor, or 0 at the end (callers test AtEnd() where 0 would be a match).
    unsigned char Peek() const { return AtEnd() ? 0 : static_cast<unsigned char>(*z); }
    bool PeekIs(char c) const { return !AtEnd() && *z == c; }
    bool PeekIsAny(char a, char b) const { return !AtEnd() && (*z == a || *z == b); }

    template <typename Pred> void SkipWhile(Pred pred) {
        while (!AtEnd() && pred(static_cast<unsigned char>(*z)))
            z++;
    }

    // Moves to the first byte that ends a bare word, or to the end. Words are mostly long runs
    // of printable bytes (keys, values), so many bytes are tested at once.
    void SkipWord() {
#if defined(__SSE2__)
        while (zEnd - z >= 32) {
            if (StopAtWordEnd(z, WordEndMask16(z) | WordEndMask16(z + 16) << 16))
                return;
            z += 32;
        }
        if (zEnd - z >= 16) {
            if (StopAtWordEnd(z, WordEndMask16(z)))
                return;
            z += 16;
        }
        // Fewer than sixteen bytes remain. When the text has sixteen before its end, its last
        // sixteen bytes are tested, without those before the cursor.
        if (zEnd - zBegin >= 16) {
            const uint32_t m = WordEndMask16(zEnd - 16) >> (16 - (zEnd - z));
            if (!StopAtWordEnd(z, m))
                z = zEnd;
            return;
        }
#endif
        // Groups of sixteen and then eight bytes at once while that many remain; a group that
        // may hold an end is then scanned byte by byte.
        for (;;) {
            while (zEnd - z >= 16 && (WordEndBits(Load8(z)) | WordEndBits(Load8(z + 8))) == 0)
                z += 16;
            if (zEnd - z >= 8 && WordEndBits(Load8(z)) == 0)
                z += 8;
            const char *zStop = zEnd - z >= 8 ? z + 8 : zEnd;
            while (z < zStop && !EndsWord(static_cast<unsigned char>(*z)))
                z++;
            if (z < zStop || z == zEnd)
                return;
        }
    }

    // Bit i of m set when zGroup[i] may end a word: moves to the first that does (true), or
    // stays (false). A control code below ' ' is such a candidate that does not.
    bool StopAtWordEnd(const char *zGroup, uint32_t m) {
        for (; m; m &= m - 1) {
            const char *p = zGroup + std::countr_zero(m);
            if (EndsWord(static_cast<unsigned char>(*p))) {
                z = p;
                return true;
            }
        }
        return false;
    }

    // "e"/"E" already at the cursor: consume it, a sign only when a digit follows the sign,
    // then the exponent digits.
    void SkipExponent() {
        z++;
        if (PeekIsAny('+', '-') && z + 1 < zEnd && IsDigit(static_cast<unsigned char>(z[1])))
            z++;
        SkipWhile(IsDigit);
    }
};

// A number starting with a decimal digit; the type says integer or real.
uint32_t ScanNumber(Scanner &s) {
    s.SkipWhile(IsDigit);
    if (s.PeekIs('.')) {
        s.z++;
        s.SkipWhile(IsDigit);
        if (s.PeekIsAny('e', 'E'))
            s.SkipExponent();
        return KELTO_TK_REAL;
    }
    if (s.PeekIsAny('e', 'E')) {
        s.SkipExponent();
        return KELTO_TK_REAL;
    }
    if (s.PeekIsAny('x', 'X')) {
        s.z++;
        s.SkipWhile(IsHexDigit);
    } else if (s.PeekIsAny('b', 'B')) {
        s.z++;
        s.SkipWhile(IsBinDigit);
    }
    return KELTO_TK_INTEGER;
}

// The cursor stands just after an opening quote. The text runs to the first equal quote that
// does not follow a backslash, or to the end; the cursor ends past the closing quote. The byte
// before a candidate is never before the opening quote, which is not a backslash.
OvString ScanQuoted(Scanner &s, char cQuote) {
    const char *zStart = s.z;
    while (!s.AtEnd()) {
        const void *pHit = memchr(s.z, cQuote, size_t(s.zEnd - s.z));
        if (pHit == nullptr)
            break;
        s.z = static_cast<const char *>(pHit);
        if (s.z[-1] != '\\') {
            OvString sText = {zStart, uint32_t(s.z - zStart)};
            s.z++;
            return sText;
        }
        s.z++;
    }
    s.z = s.zEnd;
    return OvString{zStart, uint32_t(s.z - zStart)};
}

// The next token of [s.z, s.zEnd) into *pToken, the cursor moved past it; false when only
// white space remains (the cursor then stands at the end).
inline bool NextToken(Scanner &s, KeltoToken *pToken) {
    s.SkipWhile(isBlank);
    if (s.AtEnd())
        return false;
    const char *zStart = s.z;
    const unsigned char c = s.Peek();
    if (c == ';') {
        s.SkipWhile([](unsigned char b) { return b == ';'; });
        pToken->nType = KELTO_TK_SEPARATOR;
        pToken->sText = {zStart, uint32_t(s.z - zStart)};
    } else if (IsDigit(c)) {
        pToken->nType = ScanNumber(s);
        pToken->sText = {zStart, uint32_t(s.z - zStart)};
    } else if (c == '"' || c == '\'') {
        s.z++;
        pToken->nType = KELTO_TK_STRING;
        pToken->sText = ScanQuoted(s, char(c));
    } else {
        s.SkipWord();
        pToken->nType = KELTO_TK_STRING;
        pToken->sText = {zStart, uint32_t(s.z - zStart)};
    }
    return true;
}

} // namespace

uint32_t keltoTokenizeMany(KeltoInput *pIn, KeltoToken *aToken, uint32_t nRoom) {
    // The one caller of the scanning code, so that it all inlines here with the cursor in
    // registers.
    Scanner s{pIn->zText, pIn->zEnd, pIn->zInput};
    uint32_t n = 0;
    while (n < nRoom && NextToken(s, &aToken[n]))
        n++;
    pIn->zText = s.z;
    return n;
}

int keltoTokenizeInput(KeltoInput *pIn, KeltoToken *pToken) {
    return keltoTokenizeMany(pIn, pToken, 1) == 1 ? KELTO_OK : KELTO_EOF;
}
