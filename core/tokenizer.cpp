// The command tokenizer: splits command text into numbers, strings and ";" separators. Tokens
// point into the caller's text; nothing is copied and no byte at or past the end is read.
#include "core/command.h"

namespace {

// Space, tab, newline, vertical tab, form feed and carriage return. Bytes of 0x80 and above
// are never white space, so UTF-8 sequences stay inside their word.
constexpr bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool isHexDigit(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool isBinDigit(unsigned char c) {
    return c == '0' || c == '1';
}

// A read cursor over [z, zEnd): every access is bounded by zEnd.
struct Scanner {
    const char *z;
    const char *zEnd;

    bool atEnd() const { return z >= zEnd; }
    // The byte at the cursor, or 0 at the end (callers test atEnd() where 0 would be a match).
    unsigned char peek() const { return atEnd() ? 0 : static_cast<unsigned char>(*z); }
    bool peekIs(char c) const { return !atEnd() && *z == c; }
    bool peekIsAny(char a, char b) const { return !atEnd() && (*z == a || *z == b); }

    template <typename Pred> void skipWhile(Pred pred) {
        while (!atEnd() && pred(static_cast<unsigned char>(*z)))
            z++;
    }

    // "e"/"E" already at the cursor: consume it, a sign only when a digit follows the sign,
    // then the exponent digits.
    void skipExponent() {
        z++;
        if (peekIsAny('+', '-') && z + 1 < zEnd && isDigit(static_cast<unsigned char>(z[1])))
            z++;
        skipWhile(isDigit);
    }
};

// A number starting with a decimal digit; the type says integer or real.
uint32_t scanNumber(Scanner &s) {
    s.skipWhile(isDigit);
    if (s.peekIs('.')) {
        s.z++;
        s.skipWhile(isDigit);
        if (s.peekIsAny('e', 'E'))
            s.skipExponent();
        return KELTO_TK_REAL;
    }
    if (s.peekIsAny('e', 'E')) {
        s.skipExponent();
        return KELTO_TK_REAL;
    }
    if (s.peekIsAny('x', 'X')) {
        s.z++;
        s.skipWhile(isHexDigit);
    } else if (s.peekIsAny('b', 'B')) {
        s.z++;
        s.skipWhile(isBinDigit);
    }
    return KELTO_TK_INTEGER;
}

// The cursor stands just after an opening quote. The text runs to the first equal quote that
// does not follow a backslash, or to the end; the cursor ends past the closing quote.
OvString scanQuoted(Scanner &s, char cQuote) {
    const char *zStart = s.z;
    while (!s.atEnd()) {
        if (*s.z == cQuote && s.z[-1] != '\\') {
            OvString sText = {zStart, uint32_t(s.z - zStart)};
            s.z++;
            return sText;
        }
        s.z++;
    }
    return OvString{zStart, uint32_t(s.z - zStart)};
}

} // namespace

int keltoTokenizeInput(KeltoInput *pIn, KeltoToken *pToken) {
    Scanner s{pIn->zText, pIn->zEnd};
    s.skipWhile(isBlank);
    if (s.atEnd()) {
        pIn->zText = s.zEnd;
        return KELTO_EOF;
    }
    const char *zStart = s.z;
    const unsigned char c = s.peek();
    if (c == ';') {
        s.skipWhile([](unsigned char b) { return b == ';'; });
        pToken->nType = KELTO_TK_SEPARATOR;
        pToken->sText = {zStart, uint32_t(s.z - zStart)};
    } else if (isDigit(c)) {
        pToken->nType = scanNumber(s);
        pToken->sText = {zStart, uint32_t(s.z - zStart)};
    } else if (c == '"' || c == '\'') {
        s.z++;
        pToken->nType = KELTO_TK_STRING;
        pToken->sText = scanQuoted(s, char(c));
    } else {
        s.skipWhile([](unsigned char b) { return !isBlank(b) && b != ';'; });
        pToken->nType = KELTO_TK_STRING;
        pToken->sText = {zStart, uint32_t(s.z - zStart)};
    }
    pIn->zText = s.z;
    return KELTO_OK;
}
