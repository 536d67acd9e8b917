// Byte and string primitives: hash, comparisons, copies and the big-endian packers.
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int Sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(Bytes, BinHashIsTimes33PlusEachUnsignedByte) {
    struct Case {
        const char *zData;
        uint32_t nByte;
        uint32_t iHash;
    };
    const Case kCases[] = {
        {"", 0, 5381},
        {"a", 1, 177670},
        {"ab", 2, 5863208},
        {"\xff", 1, 177828}, // bytes count as unsigned
        {"hello", 5, 261238937},
        {"The quick brown fox jumps over the lazy dog", 43, 885799134}, // wraps around
        {"a\0b", 3, 193482728},                                         // NUL is a byte too
    };
    for (const Case &c : kCases)
        EXPECT_EQ(c.iHash, OvBinHash(c.zData, c.nByte)) << c.zData;
    EXPECT_EQ(5381u, OvBinHash(nullptr, 0));
}

TEST(Bytes, StrnicmpFoldsAsciiCaseOnly) {
    struct Case {
        const char *zLeft;
        const char *zRight;
        uint32_t n;
        int iSign;
    };
    const Case kCases[] = {
        {"ABC", "abd", 3, -1},    {"ABC", "abd", 2, 0},
        {"", "", 5, 0},           {"", "x", 1, -1},
        {nullptr, nullptr, 1, 0}, {nullptr, "x", 1, -1},
        {nullptr, "", 1, 0},      {"x", "", 1, 1},
        {"x", nullptr, 1, 1},     {"abc", "xyz", 0, 0},
        {"HeLLo", "hello", 5, 0}, {"ab", "abc", 5, -1},
        {"abc", "AB", 5, 1},      {"abc", "ABC", 99, 0},
        {"Z", "a", 1, 1},        // 'z' > 'a' once folded
        {"\xC0", "\xE0", 1, -1}, // bytes from 0xC0 up are not folded
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << (c.zLeft ? c.zLeft : "(null)") << " / "
                                        << (c.zRight ? c.zRight : "(null)") << " n " << c.n);
        EXPECT_EQ(c.iSign, Sign(OvStrnicmp(c.zLeft, c.zRight, c.n)));
    }
    EXPECT_EQ(-1, OvStrnicmp("", "x", 1));
    EXPECT_EQ('c' - 'd', OvStrnicmp("ABC", "abd", 3));
}

TEST(Bytes, StrcpyCopiesAtMostSizeMinusOneAndTerminates) {
    struct Case {
        uint32_t nSize;
        const char *zSrc;
        uint32_t n;
        const char *zExpect;
    };
    const Case kCases[] = {
        {4, "hello", 0, "hel"}, {10, "hello", 0, "hello"}, {6, "hello", 0, "hello"},
        {10, "hello", 2, "he"}, {1, "hello", 0, ""},       {10, "", 0, ""},
        {10, nullptr, 3, ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.nSize << " " << (c.zSrc ? c.zSrc : "(null)"));
        char buf[12];
        memset(buf, '#', sizeof(buf));
        uint32_t nExpect = uint32_t(strlen(c.zExpect));
        EXPECT_EQ(nExpect, Ovstrcpy(buf, c.nSize, c.zSrc, c.n));
        EXPECT_STREQ(c.zExpect, buf);
        EXPECT_EQ('#', buf[nExpect + 1]) << "wrote past the NUL";
    }
    char untouched = '#';
    EXPECT_EQ(0u, Ovstrcpy(&untouched, 0, "hello", 0));
    EXPECT_EQ('#', untouched);
}

TEST(Bytes, MemcmpAndMemcpyNullRules) {
    struct CmpCase {
        const void *pLeft;
        const void *pRight;
        uint32_t n;
        int iResult;
    };
    const CmpCase kCmp[] = {
        {"abc", "abc", 3, 0},     {"abc", "abd", 3, 'c' - 'd'}, {"\x80", "\x01", 1, 0x7F},
        {nullptr, nullptr, 3, 0}, {nullptr, "a", 1, -1},        {"a", nullptr, 1, 1},
        {"a", "b", 0, 0},         {nullptr, "a", 0, 0}, // nothing to compare: equal
    };
    for (const CmpCase &c : kCmp)
        EXPECT_EQ(c.iResult, OvMemcmp(c.pLeft, c.pRight, c.n));

    char dest[8] = "-------";
    EXPECT_EQ(0u, OvMemcpy(nullptr, dest, 3));
    EXPECT_EQ(0u, OvMemcpy("abc", nullptr, 3));
    EXPECT_STREQ("-------", dest);
    EXPECT_EQ(3u, OvMemcpy("abc", dest, 3));
    EXPECT_STREQ("abc----", dest);
    EXPECT_EQ(7u, OvMemcpy(dest, dest, 7));
    EXPECT_STREQ("abc----", dest);
    // Forward, byte by byte: an overlapping copy one byte up repeats the first byte.
    EXPECT_EQ(5u, OvMemcpy(dest, dest + 1, 5));
    EXPECT_STREQ("aaaaaa-", dest);
}

TEST(Bytes, BigEndianPackersRoundTrip) {
    const uint64_t kValues[] = {0,
                                1,
                                0xFF,
                                0x0102030405060708ull,
                                0x8000000000000000ull,
                                0xFFFFFFFFFFFFFFFFull,
                                0x00000000DEADBEEFull};
    for (uint64_t v : kValues) {
        SCOPED_TRACE(v);
        unsigned char z[8];
        OvBigEndianPack64(z, v);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(uint8_t(v >> (56 - 8 * i)), z[i]) << "byte " << i;
        uint64_t v64 = 0;
        OvBigEndianUnpack64(z, &v64);
        EXPECT_EQ(v, v64);

        OvBigEndianPack32(z, uint32_t(v));
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(uint8_t(v >> (24 - 8 * i)), z[i]) << "byte " << i;
        uint32_t v32 = 0;
        OvBigEndianUnpack32(z, &v32);
        EXPECT_EQ(uint32_t(v), v32);

        OvBigEndianPack16(z, uint16_t(v));
        EXPECT_EQ(uint8_t(v >> 8), z[0]);
        EXPECT_EQ(uint8_t(v), z[1]);
        uint16_t v16 = 0;
        OvBigEndianUnpack16(z, &v16);
        EXPECT_EQ(uint16_t(v), v16);
    }
    const unsigned char kDisk[4] = {0x12, 0x34, 0x56, 0x78};
    uint32_t v = 0;
    OvBigEndianUnpack32(kDisk, &v);
    EXPECT_EQ(0x12345678u, v);
}

} // namespace
