// The value object: text to number and boolean rules, text forms, setters and the copy rule.
#include "values/value.h"

#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Pins down how a value changes between null, boolean, integer, real and string, and who owns its
// string bytes. Conversions work in place: reading a value as another type also turns it into that
// type, so the order of the calls within a test matters and most table loops take a fresh value
// for each case. The fixture supplies the values and the memory backend, whose block counts show
// when string storage is taken and given back. Tests that make allocations fail do so through a
// static counter, which outlives the single call.
constexpr kelto_int64 kMin = std::numeric_limits<kelto_int64>::min();
constexpr kelto_int64 kMax = std::numeric_limits<kelto_int64>::max();

using ValueTest = ValueFixture;

struct IntCase {
    const char *zText;
    kelto_int64 iWant;
};

// The prefix picks the radix, and reading stops at the first byte that is no digit of it or when
// the digit budget is spent. "0x10000000000000001" has 17 hex digits; the first 16 are a 1 and
// fifteen zeros, which is 16^15, or 2^60. Sixteen F digits fill all 64 bits and so read as -1. In
// decimal, a digit that would pass the range is left out: "9223372036854775808" loses its final 8.
TEST_F(ValueTest, StringToIntegerFollowsTheRadixPrefix) {
    const IntCase aCase[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"0x000000000000000000001F", 31},              // leading zeros do not use the 16 digits
        {"0x10000000000000001", kelto_int64(1) << 60}, // only 16 digits are read
        {"0x1FZ", 31},
        {"0x", 0},
        {"0xZ", 0},
        {"0b101", 5},
        {"0b0011x", 3},
        {"010", 8},
        {"0777", 511},
        {"0128", 10}, // stops at the first non-octal digit
        {"08", 0},
        {"09", 0},
        {"000", 0},
        {"0", 0},
        {"01777777777777777777777", (kelto_int64(1) << 61) - 1}, // 21 octal digits
        {" 7", 7},
        {"-7", -7},
        {"+7", 7},
        {"7.9", 7},
        {"12abc", 12},
        {"", 0},
        {"abc", 0},
        {" 0x1F", 0}, // not starting with "0": decimal, which stops at the "x"
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", 922337203685477580},
    };
    for (const IntCase &c : aCase) {
        kelto_value *v = Str(c.zText);
        EXPECT_EQ(c.iWant, kelto_value_to_int64(v)) << '"' << c.zText << '"';
        EXPECT_TRUE(kelto_value_is_int(v));
    }
    // 64 binary ones: only 63 significant digits are read.
    EXPECT_EQ(kMax, kelto_value_to_int64(Str("0b" + std::string(64, '1'))));
}

// The output gets the number read so far even when the result is KELTO_SYNTAX. Twenty nines stop
// after eighteen, because nineteen would already exceed kMax. White space on either side counts as
// used, and so does an empty text.
TEST(OvStrToInt64, ReportsWhetherEveryByteWasUsed) {
    struct Case {
        const char *zText;
        kelto_int64 iWant;
        int rc;
    } aCase[] = {
        {"42", 42, KELTO_OK},
        {" \t42 \r\n", 42, KELTO_OK},
        {"-0", 0, KELTO_OK},
        {"", 0, KELTO_OK},
        {"12abc", 12, KELTO_SYNTAX},
        {"9223372036854775807", kMax, KELTO_OK},
        {"000000009223372036854775807", kMax, KELTO_OK},
        {"-9223372036854775808", kMin, KELTO_OK},
        {"9223372036854775808", 922337203685477580, KELTO_SYNTAX},
        {"-9223372036854775809", -922337203685477580, KELTO_SYNTAX},
        {"99999999999999999999", 999999999999999999, KELTO_SYNTAX},
        {"1234567890123456789", 1234567890123456789, KELTO_OK},
    };
    for (const Case &c : aCase) {
        // No case expects -1, so an output left unwritten would show up.
        kelto_int64 v = -1;
        EXPECT_EQ(c.rc, OvStrToInt64(c.zText, uint32_t(std::strlen(c.zText)), &v)) << c.zText;
        EXPECT_EQ(c.iWant, v) << c.zText;
    }
}

// For "1234567890123456789" the first 15 digits give 123456789012345 and the other four only scale
// it by 10^4, hence 1.23456789012345e18; with "e-4" behind it the two scalings cancel. Exponents
// out of range are clamped, to 308 above and -307 below, instead of giving infinity or zero.
TEST_F(ValueTest, StringToRealUsesFifteenSignificantDigits) {
    struct Case {
        const char *zText;
        double rWant;
    } aCase[] = {
        {"1.5", 1.5},
        {"3,25", 3.25},
        {"1,5", 1.5},
        {".5", 0.5},
        {"-2.5", -2.5},
        {"  +4", 4.0},
        {"1e3", 1000.0},
        {"1.5E+2", 150.0},
        {"2.5e-2", 0.025},
        {"1e", 1.0},
        {"abc", 0.0},
        {"12abc", 12.0},
        {"1.5 e3", 1.5}, // the exponent must follow the digits
        {"", 0.0},
        {"   ", 0.0},
        {"-", 0.0},
        {"1e400", 1e308},
        {"1e-400", 1e-307},
        // Digits past the budget: integer ones keep their weight, fraction ones are dropped.
        {"1234567890123456789", 1.23456789012345e18},
        {"123456789012345.678", 123456789012345.0},
        {"1234567890123456789e-4", 1.23456789012345e14},
        // Leading zeros are not significant and use none of the budget.
        {"0.000000000000000001234", 1.234e-18},
        {"00000000000000000012", 12.0},
    };
    for (const auto &c : aCase) {
        const double r = kelto_value_to_double(Str(c.zText));
        EXPECT_DOUBLE_EQ(c.rWant, r) << '"' << c.zText << '"';
    }
}

TEST_F(ValueTest, ConversionsOfNonStrings) {
    kelto_value *v = New();
    // A real too large for 64 bits becomes kMin whatever its sign; one in range is cut toward
    // zero, so -3.9 gives -3.
    kelto_value_double(v, 1e300);
    EXPECT_EQ(kMin, kelto_value_to_int64(v));
    kelto_value_double(v, -3.9);
    EXPECT_EQ(-3, kelto_value_to_int64(v));
    // 9223372036854775808.0 is 2^63, one more than kMax and so the smallest positive real that no
    // longer fits.
    for (double r : {std::nan(""), 9223372036854775808.0, -1e19, HUGE_VAL}) {
        kelto_value_double(v, r);
        EXPECT_EQ(kMin, kelto_value_to_int64(v)) << r;
    }
    kelto_value_bool(v, 7);
    EXPECT_EQ(1, kelto_value_to_int64(v));
    kelto_value_null(v);
    EXPECT_EQ(0, kelto_value_to_int64(v));
    kelto_value_int64(v, 0x100000002LL);
    EXPECT_EQ(2, kelto_value_to_int(v)); // the low 32 bits
    kelto_value_int(v, -5);
    EXPECT_EQ(-5, kelto_value_to_int64(v)); // sign-extended
    EXPECT_EQ(-5.0, kelto_value_to_double(v));
    // The conversion leaves a real even for the whole number -5, whereas the setter
    // kelto_value_double would store -5.0 as an integer.
    EXPECT_TRUE(kelto_value_is_float(v));
    kelto_value_null(v);
    EXPECT_EQ(0.0, kelto_value_to_double(v));
}

// A real is stored as an integer when it is whole and strictly inside the 64-bit range. -2^63
// would fit an integer but still stays real, so both ends are excluded. Negative zero becomes
// plain 0.
TEST_F(ValueTest, DoubleSetterKeepsExactIntegersAsIntegers) {
    struct Case {
        double r;
        bool bInt;
    } aCase[] = {
        {3.0, true},
        {-7.0, true},
        {0.0, true},
        {-0.0, true},
        {0.5, false},
        {2.5, false},
        {1e300, false},
        {9223372036854775808.0, false},
        {-9223372036854775808.0, false},
        {std::nan(""), false},
    };
    for (const Case &c : aCase) {
        kelto_value *v = New();
        kelto_value_double(v, c.r);
        EXPECT_EQ(c.bInt, kelto_value_is_int(v) == 1) << c.r;
        EXPECT_EQ(!c.bInt, kelto_value_is_float(v) == 1) << c.r;
        // The cast is made only for the integer cases, since casting NaN or 1e300 to a 64-bit
        // integer is undefined.
        if (c.bInt) {
            EXPECT_EQ(kelto_int64(c.r), kelto_value_to_int64(v));
        }
    }
}

// A text is false when it is empty, all zeros, or "false" in any letter case; other texts are
// true, even "no", "off" and "0.0". The whole text must match, so the trailing space in "false "
// makes it true.
TEST_F(ValueTest, StringToBoolean) {
    struct Case {
        const char *zText;
        int bWant;
    } aCase[] = {
        {"Yes", 1}, {"no", 1}, {"000", 0}, {"FALSE", 0}, {"true", 1},  {"ON", 1},     {"off", 1},
        {"0.0", 1}, {"0", 0},  {"00", 0},  {"", 0},      {"truex", 1}, {"false ", 1}, {"tru", 1},
    };
    for (const auto &c : aCase) {
        kelto_value *v = Str(c.zText);
        EXPECT_EQ(c.bWant, kelto_value_to_bool(v)) << '"' << c.zText << '"';
        EXPECT_TRUE(kelto_value_is_bool(v));
    }
    kelto_value *v = New();
    // 0.1 is tested as a real: going through an integer first would cut it to 0 and give false.
    kelto_value_double(v, 0.1);
    EXPECT_EQ(1, kelto_value_to_bool(v));
    kelto_value_int(v, 0);
    EXPECT_EQ(0, kelto_value_to_bool(v));
    kelto_value_null(v);
    EXPECT_EQ(0, kelto_value_to_bool(v));
}

TEST_F(ValueTest, TextForms) {
    kelto_value *v = New();
    kelto_value_int(v, -12);
    EXPECT_EQ("-12", Text(v));
    EXPECT_TRUE(kelto_value_is_string(v));
    // Text has just turned v into a string, so each setter from here on also has to replace a
    // string, not append to it.
    kelto_value_int64(v, kMin);
    EXPECT_EQ("-9223372036854775808", Text(v));
    kelto_value_bool(v, 1);
    EXPECT_EQ("true", Text(v));
    kelto_value_bool(v, 0);
    EXPECT_EQ("false", Text(v));
    kelto_value_double(v, 0.1);
    EXPECT_EQ("0.1", Text(v));
    kelto_value_double(v, 1e20); // whole, but past the 64-bit range: stays real
    EXPECT_EQ("1e+20", Text(v));
    // Reals are written with at most 15 significant digits, which rounds the last 6 of two thirds
    // up to 7.
    kelto_value_double(v, 2.0 / 3);
    EXPECT_EQ("0.666666666666667", Text(v));

    kelto_value *n = New();
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int nLen = -1;
    EXPECT_STREQ("", kelto_value_to_string(n, &nLen));
    EXPECT_EQ(0, nLen);
    EXPECT_TRUE(kelto_value_is_string(n));
    EXPECT_EQ(nullptr, n->sBlob.pData); // the empty text allocates nothing
}

TEST_F(ValueTest, ConversionReplacesTheOldRepresentation) {
    kelto_value *v = Str("0x10");
    EXPECT_EQ(16, kelto_value_to_int(v));
    // The string bytes are dropped with the conversion, so the text that follows is made from the
    // number: "16", not the original "0x10".
    EXPECT_EQ(0u, v->sBlob.nByte);
    EXPECT_EQ("16", Text(v));
    kelto_value *r = Str("2.50");
    EXPECT_EQ(2.5, kelto_value_to_double(r));
    EXPECT_EQ("2.5", Text(r));
}

TEST_F(ValueTest, StringSetterAppends) {
    kelto_value *v = New();
    kelto_value_string(v, "ab", 2);
    // The length limits what is taken: only "cd" of the four bytes is appended.
    kelto_value_string(v, "cdef", 2);
    EXPECT_EQ("abcd", Text(v));
    // Empties the text but keeps the type, so the next append starts a new string.
    kelto_value_reset_string_cursor(v);
    EXPECT_TRUE(kelto_value_is_string(v));
    // A negative length means up to the terminating zero.
    kelto_value_string(v, "x", -1);
    EXPECT_EQ("x", Text(v));
    // A null text or a length of 0 appends nothing and leaves the string as it was.
    kelto_value_string(v, nullptr, 5);
    kelto_value_string(v, "y", 0);
    EXPECT_EQ("x", Text(v));

    // A non-string is replaced by an empty string first.
    kelto_value *i = New();
    kelto_value_int(i, 5);
    kelto_value_string(i, nullptr, -1);
    EXPECT_TRUE(kelto_value_is_string(i));
    EXPECT_EQ("", Text(i));

    // A string extended with its own text, across a growth of its storage.
    kelto_value *s = Str("0123456789abcdef");
    // The text doubles three times, 16 to 32 to 64 to 128 bytes. z points into the storage being
    // extended, so a growth must not lose the old bytes before they are copied.
    for (int k = 0; k < 3; k++) {
        int n;
        const char *z = kelto_value_to_string(s, &n);
        kelto_value_string(s, z, n);
    }
    EXPECT_EQ(128u, s->sBlob.nByte);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", Text(s).substr(96));

    kelto_value *f = New();
    kelto_value_string_format(f, "%d-%s", 42, "z");
    // Formatted text is appended like plain text, which gives "42-z!" and not "!".
    kelto_value_string_format(f, "!");
    EXPECT_EQ("42-z!", Text(f));
}

TEST_F(ValueTest, BorrowedBytesAreCopiedNotWritten) {
    char zBorrowed[] = "abc";
    kelto_value *v = New();
    // Type and blob are set by hand to build a string over bytes the value does not own.
    v->iFlags = KELTO_VAL_STRING;
    OvBlobInitReadOnly(&v->sBlob, mem.get(), zBorrowed, 3);
    EXPECT_EQ("abc", Text(v)); // the terminator needs storage of the value's own
    EXPECT_NE(static_cast<void *>(zBorrowed), v->sBlob.pData);
    kelto_value_string(v, "d", 1);
    EXPECT_EQ("abcd", Text(v));
    // Neither the terminator nor the appended "d" may reach the caller's array.
    EXPECT_STREQ("abc", zBorrowed);
}

// A text is numeric when a digit follows optional white space and one optional sign; what comes
// after that digit is ignored. ".5" therefore fails although it converts to the real 0.5, and "-
// 5" fails because of the space after the sign.
TEST_F(ValueTest, Predicates) {
    struct Case {
        const char *zText;
        int bNumeric;
    } aCase[] = {
        {"12abc", 1}, {" -5", 1}, {"3.x", 1}, {"+0", 1},  {".5", 0},
        {"+", 0},     {"abc", 0}, {"", 0},    {"- 5", 0},
    };
    for (const auto &c : aCase) {
        kelto_value *v = Str(c.zText);
        EXPECT_EQ(c.bNumeric, kelto_value_is_numeric(v)) << '"' << c.zText << '"';
        EXPECT_TRUE(kelto_value_is_string(v)); // the test changes nothing
    }
    kelto_value *v = New();
    EXPECT_EQ(1, kelto_value_is_scalar(v));
    EXPECT_EQ(1, kelto_value_is_null(v));
    // A new value is null, which counts as a scalar but not as a number.
    EXPECT_EQ(0, kelto_value_is_numeric(v));
    kelto_value_bool(v, 0);
    EXPECT_EQ(1, kelto_value_is_numeric(v));
    kelto_value_double(v, 0.5);
    EXPECT_EQ(1, kelto_value_is_numeric(v));
    EXPECT_EQ(1, kelto_value_is_scalar(v));
    EXPECT_EQ(0, kelto_value_is_int(v));
}

TEST_F(ValueTest, StoreCopiesStringsIntoTheDestinationsStorage) {
    kelto_value *src = Str("hello");
    kelto_value *dst = New();
    ASSERT_EQ(KELTO_OK, keltoMemObjStore(src, dst));
    // Changing the source afterwards shows that the two values share no bytes.
    kelto_value_string(src, "!", 1);
    EXPECT_EQ("hello", Text(dst));
    EXPECT_EQ("hello!", Text(src));

    // A scalar over a string frees the string bytes.
    kelto_value *i = New();
    kelto_value_int(i, 9);
    // Taken after i exists, so that the store into dst is the only thing that can change the block
    // count.
    const BackendUsage before = UsageOf(*mem.get());
    ASSERT_EQ(KELTO_OK, keltoMemObjStore(i, dst));
    EXPECT_TRUE(kelto_value_is_int(dst));
    EXPECT_EQ(nullptr, dst->sBlob.pData);
    EXPECT_EQ(before.nBlock - 1, UsageOf(*mem.get()).nBlock);

    // Storing a value into itself must keep its text: releasing the destination first would
    // destroy the source.
    ASSERT_EQ(KELTO_OK, keltoMemObjStore(src, src));
    EXPECT_EQ("hello!", Text(src));

    // Out of memory while copying the bytes is reported.
    kelto_value *big = Str(std::string(100, 'x'));
    // Set only once big has its bytes. dst holds an integer without storage at this point, so the
    // copy of 100 bytes has to allocate.
    FailingAlloc::sAllowed = 0;
    EXPECT_EQ(KELTO_NOMEM, keltoMemObjStore(big, dst));
    // Lifts the limit again, because the counter is static and would go on refusing allocations.
    FailingAlloc::sAllowed = -1;
}

TEST_F(ValueTest, ReleaseFreesOwnedBytes) {
    // Taken before the string is made, so that the usage after the release can be compared as a
    // whole.
    const BackendUsage before = UsageOf(*mem.get());
    kelto_value *v = Str(std::string(40, 'q'));
    EXPECT_EQ(before.nBlock + 1, UsageOf(*mem.get()).nBlock);
    kelto_value_release(v);
    // Release empties the value but leaves the object itself usable, as a null.
    EXPECT_TRUE(kelto_value_is_null(v));
    EXPECT_EQ(0u, v->sBlob.nCapacity);
    EXPECT_EQ(before, UsageOf(*mem.get()));
}

} // namespace
