// Tokenizer: token kinds and boundaries for numbers, quoted strings, words and separators, and
// reads that stay inside the text.
#include "core/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Tok {
    uint32_t nType;
    std::string text;
    bool operator==(const Tok &o) const { return nType == o.nType && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Tok &t) {
    const char *zType = t.nType == KELTO_TK_INTEGER  ? "INT"
                        : t.nType == KELTO_TK_REAL   ? "REAL"
                        : t.nType == KELTO_TK_STRING ? "STR"
                                                     : "SEP";
    os << zType << "{";
    for (unsigned char c : t.text) {
        if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            os << buf;
        } else {
            os << c;
        }
    }
    return os << "}";
}

Tok I(std::string s) {
    return {KELTO_TK_INTEGER, std::move(s)};
}
Tok R(std::string s) {
    return {KELTO_TK_REAL, std::move(s)};
}
Tok S(std::string s) {
    return {KELTO_TK_STRING, std::move(s)};
}
Tok Sep(std::string s) {
    return {KELTO_TK_SEPARATOR, std::move(s)};
}

// Tokenizes a private heap copy of exactly text.size() bytes (no terminator after it), so that
// AddressSanitizer reports any read past the end. Every token must lie inside the copy.
std::vector<Tok> tokenize(const std::string &text) {
    const size_t n = text.size();
    std::unique_ptr<char[]> copy(new char[n ? n : 1]);
    memcpy(copy.get(), text.data(), n);
    const char *zBegin = copy.get();
    KeltoInput in = {zBegin, zBegin, zBegin + n};
    std::vector<Tok> out;
    KeltoToken tok;
    int rc;
    while ((rc = keltoTokenizeInput(&in, &tok)) == KELTO_OK) {
        EXPECT_GE(tok.sText.zString, zBegin);
        EXPECT_LE(tok.sText.zString + tok.sText.nByte, zBegin + n);
        EXPECT_LE(in.zText, in.zEnd);
        out.push_back({tok.nType, std::string(tok.sText.zString, tok.sText.nByte)});
        if (out.size() > n + 1) {
            ADD_FAILURE() << "tokenizer does not advance";
            break;
        }
    }
    EXPECT_EQ(rc, KELTO_EOF);
    // Once at the end it stays there.
    EXPECT_EQ(keltoTokenizeInput(&in, &tok), KELTO_EOF);
    return out;
}

struct Case {
    std::string text;
    std::vector<Tok> tokens;
};

std::string bytes(const char *z, size_t n) {
    return std::string(z, n);
}

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        // Separators and command shape.
        {"ECHO 1; ECHO 2", {S("ECHO"), I("1"), Sep(";"), S("ECHO"), I("2")}},
        {";;;", {Sep(";;;")}},
        {"a;;b", {S("a"), Sep(";;"), S("b")}},
        {"1;2", {I("1"), Sep(";"), I("2")}},
        {"ECHO a\nECHO b", {S("ECHO"), S("a"), S("ECHO"), S("b")}},
        {"", {}},
        {" \t\n\v\f\r ", {}},
        // Numbers.
        {"12", {I("12")}},
        {"12abc", {I("12"), S("abc")}},
        {"0x1F", {I("0x1F")}},
        {"0X1fg", {I("0X1f"), S("g")}},
        {"0x", {I("0x")}},
        {"12x5", {I("12x5")}},
        {"0b101", {I("0b101")}},
        {"0B102", {I("0B10"), I("2")}},
        {"0b", {I("0b")}},
        {"017 08", {I("017"), I("08")}},
        {"1.5", {R("1.5")}},
        {"1.", {R("1.")}},
        {"1.50.2", {R("1.50"), S(".2")}},
        {"1.e5", {R("1.e5")}},
        {"1.5e-3x", {R("1.5e-3"), S("x")}},
        {"1e3", {R("1e3")}},
        {"1E+3", {R("1E+3")}},
        {"1e", {R("1e")}},
        {"1e+", {R("1e"), S("+")}},
        {"1e-x", {R("1e"), S("-x")}},
        {"1.0e+", {R("1.0e"), S("+")}},
        {"1x.5", {I("1x"), S(".5")}},
        // Signs and points start words: numbers only start with a digit.
        {"-5 +5 .5", {S("-5"), S("+5"), S(".5")}},
        // Quoted strings.
        {"'ECHO' hi", {S("ECHO"), S("hi")}},
        {"\"a b\" c", {S("a b"), S("c")}},
        {"'a;b'", {S("a;b")}},
        {"'x'y", {S("x"), S("y")}},
        {"''", {S("")}},
        {"'it\\'s'", {S("it\\'s")}},
        {"'\\''", {S("\\'")}},
        {"\"say 'hi'\"", {S("say 'hi'")}},
        {"'unterminated rest", {S("unterminated rest")}},
        {"'ends with backslash\\", {S("ends with backslash\\")}},
        {"'", {S("")}},
        {"\"", {S("")}},
        // Words.
        {"ab'cd a1 x\"y", {S("ab'cd"), S("a1"), S("x\"y")}},
        {"abc;def", {S("abc"), Sep(";"), S("def")}},
        // NUL bytes are ordinary bytes; bytes of 0x80 and above never split a word.
        {bytes("a\0b c", 5), {S(bytes("a\0b", 3)), S("c")}},
        {bytes("\0", 1), {S(bytes("\0", 1))}},
        {"caf\xC3\xA9 x", {S("caf\xC3\xA9"), S("x")}},
        {"\xA0x\x85y \x80", {S("\xA0x\x85y"), S("\x80")}},
        {"\xFF;\xFE", {S("\xFF"), Sep(";"), S("\xFE")}},
    };
    return all;
}

TEST(Tokenizer, TokenKindsAndBoundaries) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(tokenize(c.text), c.tokens);
    }
}

// Every prefix of every case ends the text somewhere inside a token: the heap copies have no
// byte after the end, so a read past it is reported by AddressSanitizer.
TEST(Tokenizer, NeverReadsPastTheEnd) {
    for (const Case &c : cases()) {
        for (size_t n = 0; n <= c.text.size(); n++) {
            SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, n)));
            tokenize(c.text.substr(0, n));
        }
    }
}

TEST(Tokenizer, CursorMovesPastTheClosingQuote) {
    const std::string text = "'ab' c";
    KeltoInput in = {text.data(), text.data(), text.data() + text.size()};
    KeltoToken tok;
    ASSERT_EQ(keltoTokenizeInput(&in, &tok), KELTO_OK);
    EXPECT_EQ(tok.sText.zString, text.data() + 1);
    EXPECT_EQ(tok.sText.nByte, 2u);
    EXPECT_EQ(in.zText, text.data() + 4);
}

} // namespace
