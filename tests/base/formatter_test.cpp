// The text formatter: directives and their limits, output into fixed and failing blobs, and
// agreement with the C library's snprintf where the two are meant to agree.
#include "base/formatter.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct FormatRun {
    std::string text;
    int nTotal;
    int rc;
};

// A growing blob over a backend of its own, both released at the end of the scope.
struct ScratchBlob {
    OvMemBackend backend;
    OvBlob blob;
    explicit ScratchBlob(const OvMemMethods *pMethods = &sOSAllocMethods) {
        OvMemBackendInit(&backend, pMethods);
        OvBlobInit(&blob, &backend);
    }
    ~ScratchBlob() {
        OvBlobRelease(&blob);
        OvMemBackendRelease(&backend);
    }
    ScratchBlob(const ScratchBlob &) = delete;
    ScratchBlob &operator=(const ScratchBlob &) = delete;
    std::string Text() const {
        return std::string(reinterpret_cast<const char *>(blob.pData), blob.nByte);
    }
};

FormatRun FormatV(const char *zFormat, va_list ap) {
    ScratchBlob out;
    FormatState state{0, KELTO_OK, &out.blob};
    int rc = InternFormat(&state, zFormat, ap);
    return FormatRun{out.Text(), state.nTotal, rc};
}

FormatRun Format(const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    FormatRun run = FormatV(zFormat, ap);
    va_end(ap);
    return run;
}

// The text OvBlobFormat produces; its return value must count exactly those bytes.
std::string Fmt(const char *zFormat, ...) {
    ScratchBlob out;
    va_list ap;
    va_start(ap, zFormat);
    int nTotal = OvBlobFormatV(&out.blob, zFormat, ap);
    va_end(ap);
    std::string text = out.Text();
    EXPECT_EQ(int(text.size()), nTotal) << zFormat;
    return text;
}

std::string C(const char *zFormat, ...) {
    char zBuf[2048];
    va_list ap;
    va_start(ap, zFormat);
    int n = vsnprintf(zBuf, sizeof(zBuf), zFormat, ap);
    va_end(ap);
    return std::string(zBuf, size_t(n));
}

int Intern(FormatState *pState, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    int rc = InternFormat(pState, zFormat, ap);
    va_end(ap);
    return rc;
}

template <typename T> struct Case {
    const char *zFormat;
    T value;
    std::string expected;
};

// Each case's format with its value gives the expected text.
template <typename T, size_t N> void ExpectTexts(const Case<T> (&aCase)[N]) {
    for (const Case<T> &c : aCase)
        EXPECT_EQ(c.expected, Fmt(c.zFormat, c.value)) << c.zFormat;
}

// Every format with every value prints what the C library prints.
template <typename T, size_t nFormat, size_t nValue>
void ExpectAgreement(const char *const (&aFormat)[nFormat], const T (&aValue)[nValue]) {
    for (const char *zFormat : aFormat) {
        for (const T &v : aValue) {
            EXPECT_EQ(C(zFormat, v), Fmt(zFormat, v)) << zFormat << " " << v;
        }
    }
}

TEST(Formatter, DirectivesWithoutArguments) {
    const struct {
        const char *zFormat;
        const char *zExpected;
        int rc;
    } aCase[] = {
        {"", "", KELTO_OK},
        {"plain text", "plain text", KELTO_OK},
        {"%%", "%", KELTO_OK},
        {"a%%b%%", "a%b%", KELTO_OK},
        {"%5%", "    %", KELTO_OK},
        {"%y", "?", KELTO_OK},
        {"%yes", "?es", KELTO_OK},
        {"%5y", "    ?", KELTO_OK},
        {"%-3y|", "?  |", KELTO_OK},
        {"%hd", "?d", KELTO_OK}, // "h" is no length modifier here
        {"abc%", "abc%", KELTO_FORMAT},
        {"%", "%", KELTO_FORMAT},
        // The end of the text inside a directive prints "?" (with the width) and ends cleanly.
        {"ab%-", "ab?", KELTO_OK},
        {"%5", "    ?", KELTO_OK},
        {"%-3", "?  ", KELTO_OK},
        {"%.", "?", KELTO_OK},
        {"%ll", "?", KELTO_OK},
        {"%q", "?", KELTO_OK},
    };
    for (const auto &c : aCase) {
        FormatRun run = Format(c.zFormat);
        EXPECT_EQ(c.zExpected, run.text) << c.zFormat;
        EXPECT_EQ(c.rc, run.rc) << c.zFormat;
        EXPECT_EQ(int(run.text.size()), run.nTotal) << c.zFormat;
    }
}

TEST(Formatter, IntegerDirectives) {
    const Case<int> aCase[] = {
        {"%5d", 42, "   42"},
        {"%-5d|", 42, "42   |"},
        {"%05d", -42, "-0042"},
        {"%+d", 7, "+7"},
        {"% d", 7, " 7"},
        {"%+ d", 7, "+7"},
        {"%.3d", 5, "005"},
        {"%d", 0, "0"},
        {"%i", -7, "-7"},
        {"%d", INT_MIN, "-2147483648"},
        {"%x", 255, "ff"},
        {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},
        {"%#x", 0, "0"},
        {"%#o", 8, "010"},
        {"%#o", 0, "0"},
        {"%#.3o", 8, "010"}, // no second leading zero
        {"%#B", 5, "0b101"},
        {"%B", 0, "0"},
        {"%B", -1, std::string(32, '1')},
        {"%u", -1, "4294967295"},
        {"%x", -1, "ffffffff"},
        {"%+u", 5, "5"}, // unsigned rows never get a sign
        {"%3c", 'x', "  x"},
        {"%-3c|", 'x', "x  |"},
        {"%.3c", 'x', "xxx"},
        {"%.0c", 'x', ""},
        {"%3.0c|", 'x', "   |"},
        // Deliberate differences from the C library:
        {"%-05d", 42, "00042"},          // zero padding wins over left-justify (C: "42   ")
        {"%05.3d", 42, "00042"},         // zero padding also with a precision (C: "  042")
        {"%.0d", 0, "0"},                // always at least one digit (C: "")
        {"%#010x", 255, "0x00000000ff"}, // the 0x comes on top of the width (C: "0x000000ff")
    };
    ExpectTexts(aCase);
}

TEST(Formatter, LengthModifiersRead64BitArguments) {
    const Case<long long> aSigned[] = {
        {"%qd", LLONG_MIN, "-9223372036854775808"},
        {"%lld", LLONG_MIN, "-9223372036854775808"},
        {"%lld", LLONG_MAX, "9223372036854775807"},
        {"%qd", 1LL << 40, "1099511627776"},
        {"%+qd", 0, "+0"},
        {"%qi", -1, "-1"},
    };
    ExpectTexts(aSigned);
    // Unsigned conversions print the true unsigned 64-bit value.
    const Case<unsigned long long> aUnsigned[] = {
        {"%llu", ULLONG_MAX, "18446744073709551615"},
        {"%qu", 1ULL << 63, "9223372036854775808"},
        {"%llx", ULLONG_MAX, "ffffffffffffffff"},
        {"%#qX", 0x123456789ABCDEF0ULL, "0X123456789ABCDEF0"},
        {"%#llo", ULLONG_MAX, "01777777777777777777777"},
        {"%llB", 1ULL << 63, "1" + std::string(63, '0')},
    };
    ExpectTexts(aUnsigned);
    // The argument after a 64-bit one is read from the right place.
    EXPECT_EQ("1099511627776|7", Fmt("%qd|%d", 1LL << 40, 7));
    EXPECT_EQ("-5|5", Fmt("%ld|%d", -5L, 5));
    // "l" reads a long: its full unsigned value, whatever the width of long.
    EXPECT_EQ(std::to_string(ULONG_MAX), Fmt("%lu", ULONG_MAX));
    EXPECT_EQ("80000000", Fmt("%lx", 0x80000000UL));
    EXPECT_EQ(std::to_string(LONG_MIN), Fmt("%ld", LONG_MIN));
}

TEST(Formatter, PointerPrintsAsDecimal) {
    int iLocal = 0;
    EXPECT_EQ(std::to_string(reinterpret_cast<uintptr_t>(&iLocal)), Fmt("%p", &iLocal));
    EXPECT_EQ("0|1", Fmt("%p|%d", static_cast<void *>(nullptr), 1));
}

TEST(Formatter, StringDirectives) {
    const Case<const char *> aCase[] = {
        {"%s", "abc", "abc"},          {"%s", nullptr, " "}, // C: "(null)"
        {"%3s|", nullptr, "   |"},     {"%.3s", "abcdef", "abc"},
        {"%.0s", "abcdef", ""},        {"%8.3s|", "abcdef", "     abc|"},
        {"%-8s|", "abc", "abc     |"}, {"%s", "", ""},
        {"%05s", "ab", "   ab"}, // zero padding is for numbers only
    };
    ExpectTexts(aCase);
    // "%.*s" prints exactly the count, NUL bytes included; a negative count is taken as positive.
    EXPECT_EQ("abc", Fmt("%.*s", 3, "abcdef"));
    EXPECT_EQ("abc", Fmt("%.*s", -3, "abcdef")); // C: the whole text
    EXPECT_EQ(std::string("a\0b", 3), Fmt("%.*s", 3, "a\0b"));
    EXPECT_EQ("ab    |", Fmt("%*s|", -6, "ab"));
    EXPECT_EQ("    ab|", Fmt("%*s|", 6, "ab"));
    // Strings go straight from the argument, so they are not bound by the field buffer.
    std::string sLong(5000, 'q');
    EXPECT_EQ(sLong, Fmt("%s", sLong.c_str()));
}

TEST(Formatter, OvStringDirective) {
    OvString abc{"abc", 2};
    OvString nullText{nullptr, 5};
    OvString empty{"xyz", 0};
    const Case<const OvString *> aCase[] = {
        {"%z", &abc, "ab"},        {"%5z|", &abc, "   ab|"},
        {"%-5z|", &abc, "ab   |"}, {"%.1z", &abc, "ab"}, // precision is ignored
        {"%z", nullptr, " "},      {"%z", &nullText, " "},
        {"[%z]", &empty, "[]"},    {"kt%z", &abc, "ktab"},
    };
    ExpectTexts(aCase);
}

TEST(Formatter, SizeDirectiveStoresBytesSoFar) {
    int n1 = -1, n2 = -1;
    EXPECT_EQ("abcdefgh", Fmt("abc%nde%5n%s", &n1, &n2, "fgh"));
    EXPECT_EQ(3, n1);
    EXPECT_EQ(5, n2); // the width is ignored and nothing printed
    EXPECT_EQ("x", Fmt("x%n", static_cast<int *>(nullptr)));
}

TEST(Formatter, FloatDirectives) {
    const Case<double> aCase[] = {
        {"%f", 0.0, "0.000000"},
        {"%.2f", 3.14159, "3.14"},
        {"%e", 0.0, "0.000000e+00"},
        {"%g", 100000.0, "100000"},
        {"%g", 1000000.0, "1e+06"},
        {"%g", 1.0, "1"},
        {"%#g", 1.0, "1.00000"},
        {"%#.0f", 3.0, "3."},
        {"%g", 0.0001, "0.0001"},
        {"%g", 0.00001, "1e-05"},
        {"%G", 0.00001, "1E-05"},
        {"%E", 12345.678, "1.234568E+04"},
        {"%e", 1e100, "1.000000e+100"},
        {"%g", 5e-324, "4.94066e-324"},
        {"%f", -0.0, "0.000000"},
        {"%08.2f", -3.14159, "-0003.14"},
        {"%-8.2f|", -3.14159, "-3.14   |"},
        {"%+.1f", 2.0, "+2.0"},
        {"% .1f", 2.0, " 2.0"},
        {"%.0g", 123.0, "1e+02"},
        // Infinite values and NaN print "NaN", without sign and without zero padding.
        {"%f", INFINITY, "NaN"},
        {"%e", -INFINITY, "NaN"},
        {"%g", NAN, "NaN"},
        {"%+f", -NAN, "NaN"},
        {"%05f", NAN, "  NaN"},
        // Only 16 significant digits are generated (C: "0.10000000000000000555").
        {"%.20f", 0.1, "0.10000000000000000000"},
        // Halves round up (C rounds the exact binary value, half to even: "2").
        {"%.0f", 2.5, "3"},
    };
    ExpectTexts(aCase);
}

TEST(Formatter, WidthAndPrecisionLimits) {
    EXPECT_EQ(std::string(1013, ' ') + "1", Fmt("%2000d", 1));
    EXPECT_EQ(std::string(1013, ' ') + "1", Fmt("%*d", 5000, 1));
    EXPECT_EQ("1" + std::string(1013, ' '), Fmt("%*d", INT_MIN, 1));
    EXPECT_EQ(std::string(983, '0') + "1", Fmt("%.2000d", 1));
    EXPECT_EQ(std::string(984, 'x'), Fmt("%.5000c", 'x'));
    EXPECT_EQ(std::string(1014, ' '), Fmt("%99999999999999999999s", ""));

    // Fields at the edge of the local buffer: every byte is accounted for.
    const struct {
        const char *zFormat;
        long long iValue;
        size_t nLength;
    } aInt[] = {
        {"%01014lld", LLONG_MIN, 1014}, {"%+01014d", 1, 1014},    {"%-01014d", -1, 1014},
        {"%#01014llx", -1, 1016},       {"%#01014llB", -1, 1016}, {"%#01014llo", -1, 1014},
        {"%#.984llo", -1, 984},         {"%#.984llB", -1, 986},   {"%#.9999X", 1, 986},
    };
    for (const auto &c : aInt) {
        std::string s =
            strchr(c.zFormat, 'l') ? Fmt(c.zFormat, c.iValue) : Fmt(c.zFormat, int(c.iValue));
        EXPECT_EQ(c.nLength, s.size()) << c.zFormat;
    }
    const struct {
        const char *zFormat;
        double rValue;
        size_t nLength;
    } aFloat[] = {
        {"%.984f", -1e9, 996}, // the longest fixed form: 10 + 984 digits
        {"%01014.984f", -1e9, 1014},     {"%.984f", 1e-300, 986},
        {"%.984f", -DBL_MAX, 992}, // too long for the fixed form: exponent form
        {"%01014.984f", -DBL_MAX, 1014}, {"%-1014.984e", -DBL_MAX, 1014},
        {"%.9999e", -DBL_MAX, 992},      {"%#.984g", -1e-4, 990},
        {"%#.984g", -DBL_MAX, 986},      {"%#.984g", -1e-5, 990},
        {"%#01014.984G", 5e-324, 1014},  {"%.984f", 0.0, 986},
        {"%1014f", 1.0, 1014},
    };
    for (const auto &c : aFloat) {
        EXPECT_EQ(c.nLength, Fmt(c.zFormat, c.rValue).size()) << c.zFormat;
    }
    std::string sHuge = Fmt("%.984f", 1e10);
    EXPECT_EQ("1." + std::string(984, '0') + "e+10", sHuge);
}

// A fixed blob takes what fits; the chunk it refuses ends the run, and the total still counts
// every byte handed to it.
TEST(Formatter, FixedBlobCutsOutputAndAborts) {
    char aStorage[64];
    OvBlob blob;
    OvBlobInitStatic(&blob, aStorage, 8);
    FormatState state{0, KELTO_OK, &blob};
    EXPECT_EQ(KELTO_ABORT, Intern(&state, "hello %s!", "world"));
    EXPECT_EQ(12, state.nTotal); // "hello ", "world" (cut to 2), "!" (refused)
    EXPECT_EQ(KELTO_NOROOM, state.rc);
    EXPECT_EQ("hello wo", std::string(aStorage, blob.nByte));

    // Blanks go out in chunks of at most 50: the second chunk is refused and counted.
    OvBlobInitStatic(&blob, aStorage, 50);
    state = FormatState{0, KELTO_OK, &blob};
    EXPECT_EQ(KELTO_ABORT, Intern(&state, "%120d", 1));
    EXPECT_EQ(100, state.nTotal);
    EXPECT_EQ(std::string(50, ' '), std::string(aStorage, blob.nByte));

    // Output that fits exactly succeeds; anything more is refused.
    OvBlobInitStatic(&blob, aStorage, 5);
    EXPECT_EQ(5, OvBlobFormat(&blob, "%s", "hello"));
    EXPECT_EQ(1, OvBlobFormat(&blob, "x"));
    EXPECT_EQ(5u, blob.nByte);
    // A refused "%" or "?" is an abort, even where the text would end the run otherwise.
    state = FormatState{0, KELTO_OK, &blob};
    EXPECT_EQ(KELTO_ABORT, Intern(&state, "%"));
    EXPECT_EQ(KELTO_ABORT, Intern(&state, "%y"));
    EXPECT_EQ(KELTO_ABORT, Intern(&state, "%5"));
}

void *FailAlloc(unsigned int) {
    return nullptr;
}
void *FailRealloc(void *, unsigned int) {
    return nullptr;
}
void NoFree(void *) {}
const OvMemMethods sFailingMethods = {FailAlloc, FailRealloc, NoFree, nullptr,
                                      nullptr,   nullptr,     nullptr};

TEST(Formatter, OutOfMemoryAborts) {
    ScratchBlob out(&sFailingMethods);
    EXPECT_EQ(3, OvBlobFormat(&out.blob, "abc%d", 1234)); // the literal fails; the run stops there
    EXPECT_EQ(3, OvBlobFormat(&out.blob, "abc"));
    EXPECT_EQ(0u, out.blob.nByte);
}

// Where the directive sets overlap, the output must match the C library. Integers, strings and
// characters agree on every combination below (the deliberate differences are tested above).
TEST(Formatter, AgreesWithSnprintfOnIntegers) {
    const char *aFormat[] = {
        "%d",     "%i",    "%5d",     "%-5d|", "%+d",   "% d",    "%05d",  "%+06d", "% 06d",
        "%.3d",   "%8.3d", "%-8.3d|", "%+.2d", "%x",    "%X",     "%#x",   "%#X",   "%8x",
        "%-#8x|", "%.4x",  "%o",      "%#o",   "%#5o",  "%.5o",   "%u",    "%10u",  "%-10u|",
        "%010u",  "%12d",  "%-12i|",  "%012d", "%.10d", "%+.10d", "%#.6x", "[%3d]", "%+5d",
    };
    const int aValue[] = {0,    1,     -1,     7,       42,      -42,    255,
                          4096, 65535, 123456, -987654, INT_MAX, INT_MIN};
    ExpectAgreement(aFormat, aValue);
    const char *a64[] = {"%lld", "%+lld", "%25lld", "%-25lld|", "%025lld",
                         "%llx", "%#llX", "%llo",   "%llu"};
    const long long a64Value[] = {0, 1, -1, 1LL << 40, -(1LL << 50), LLONG_MAX, LLONG_MIN};
    ExpectAgreement(a64, a64Value);
}

TEST(Formatter, AgreesWithSnprintfOnStringsAndCharacters) {
    // A precision on "%s" is an exact byte count here, a maximum in C: the two agree when the
    // text is at least that long, so the precise formats only meet texts of 4 bytes or more.
    const char *aFormat[] = {"%s", "%10s", "%-10s|", "%3s", "<%s>", "%.0s|"};
    const char *aPrecise[] = {"%.2s", "%10.2s", "%-10.2s|", "%.4s", "%2.4s"};
    const char *aValue[] = {"hello", "hello world!", "-Error- unknown", "abcd"};
    ExpectAgreement(aFormat, aValue);
    ExpectAgreement(aPrecise, aValue);
    for (const char *zFormat : aFormat)
        EXPECT_EQ(C(zFormat, ""), Fmt(zFormat, "")) << zFormat;
    const char *aChar[] = {"%c", "%3c", "%-3c|", "%c%c"};
    for (const char *zFormat : aChar) {
        for (int v : {'a', 'Z', ' ', '%'}) {
            EXPECT_EQ(C(zFormat, v, v), Fmt(zFormat, v, v)) << zFormat << " " << v;
        }
    }
    EXPECT_EQ(C("%s: -Error- %s", "GET", "missing key"),
              Fmt("%s: -Error- %s", "GET", "missing key"));
    EXPECT_EQ(C("%d) %.*s\n", 3, 4, "abcdef"), Fmt("%d) %.*s\n", 3, 4, "abcdef"));
}

// The formatter generates at most 16 significant digits by repeated multiplication, and rounds
// by adding half a unit of the last place (halves go up). snprintf works on the exact binary
// value with round-half-even. The two agree when the value has few significant digits and the
// digit after the last printed one is not a 5 followed only by zeros, which holds for every
// value and precision below (values like 2.5 under "%.0f" or 0.125 under "%.2f" would not).
TEST(Formatter, AgreesWithSnprintfOnFloats) {
    const char *aFormat[] = {
        "%f",       "%.0f",    "%.1f",    "%.2f",  "%.3f", "%10.2f", "%-10.2f|", "%+f",
        "% f",      "%010.2f", "%+09.1f", "%e",    "%.0e", "%.2e",   "%E",       "%12.3e",
        "%-12.3E|", "%+e",     "%013.2e", "%g",    "%.1g", "%.3g",   "%.10g",    "%G",
        "%12g",     "%-12g|",  "%+g",     "%012g", "%#g",  "%#.3g",  "%#.0f",    "%.15g",
    };
    const double aValue[] = {0.0,    1.0,    -1.0,      3.14159, -2.71828, 100.0,    0.001,
                             1e-5,   1e10,   1.7e-7,    65536.0, 123.456,  -98.7654, 6.02e23,
                             1e-300, 0.3333, 1234.5678, 42.0,    -0.75,    7e-3};
    for (const char *zFormat : aFormat) {
        for (double v : aValue) {
            // Large and tiny magnitudes have more than 16 significant digits in fixed form.
            bool bFixed = strchr(zFormat, 'f') != nullptr;
            if (bFixed && (std::fabs(v) > 1e15 || (v != 0 && std::fabs(v) < 1e-10)))
                continue;
            EXPECT_EQ(C(zFormat, v), Fmt(zFormat, v)) << zFormat << " " << v;
        }
    }
}

} // namespace
