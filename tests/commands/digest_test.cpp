// The digest and encoding routines against the published vectors: MD5 (RFC 1321), SHA-1
// (FIPS 180), CRC-32, Base64 (RFC 4648) both ways, and classic Soundex codes.
#include "commands/utility_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

template <size_t N> std::string Hex(const unsigned char (&a)[N]) {
    std::string s;
    char z[3];
    for (unsigned char c : a) {
        snprintf(z, sizeof(z), "%02x", c);
        s += z;
    }
    return s;
}

std::string Md5(const std::string &s) {
    unsigned char a[16];
    keltoMD5(s.data(), uint32_t(s.size()), a);
    return Hex(a);
}

std::string Sha1(const std::string &s) {
    unsigned char a[20];
    keltoSHA1(s.data(), uint32_t(s.size()), a);
    return Hex(a);
}

// Bytes (i * 7 + 3) mod 256, so every length crosses the padding boundaries with new content.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 7 + 3) % 256);
    return s;
}

struct DigestCase {
    std::string text;
    const char *zMd5;
    const char *zSha1;
    uint32_t iCrc;
};

const std::vector<DigestCase> &DigestCases() {
    static const std::vector<DigestCase> v = {
        // RFC 1321 test suite (with the SHA-1 and CRC-32 of the same texts).
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709", 0},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8",
         0xe8b7be43},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         891568578},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
         "c12252ceda8be8994d5fa0290a47231c1d16aae3", 0x20159d7f},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
         "32d10c7b8cf96570ca04ce37f2a19d84240d3a89", 0x4c2750bd},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f", "761c457bf73b14d27e9e9265c46f4b4dda11f940",
         0x1fc2e6d2},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732",
         0x7ca94a72},
        // FIPS 180 two-block vector.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         0x171a3f5f},
        // Lengths around the 56- and 64-byte padding boundaries and several blocks.
        {Pattern(55), "52c0e574e1198de5fe3f8f11440dcb1b",
         "ddf57317ef34bfee3b6df83d359098930eb278bc", 0x30c94412},
        {Pattern(56), "46c9907fc908ee68b1e7b8e71286a518",
         "a0d492bb0fc889d0eca3bc137066ab6f4f74f369", 0xcb5e10b8},
        {Pattern(63), "a62f6d59e837867693f042f5b8f5a236",
         "c55856749bef509bdfe6bfebfc7bf4e793e82132", 0xb7350c2a},
        {Pattern(64), "7160b8fb5e9e4023d549c3971fbaeead",
         "bede92be29c3874e1b54ddc77988d606fc857a8e", 0xcbd9ecf0},
        {Pattern(65), "70bd662e7aefbda85a0f7244167b7897",
         "b05a80522b053d6dc7e0a517d0e70212c7dad11f", 0x6d195777},
        {Pattern(119), "e84905d4214f4d1ca56c2cdcc152b143",
         "504e27376a6e0f0dba8295b85cb25dc4dfa17d23", 0xfd968703},
        {Pattern(120), "e3eb5a6c8669ea01a8c185b8abc8a5dc",
         "82134b02fb3f702491be9bed581eeab59334acb2", 0x3a47ad39},
        {Pattern(1000), "10046f077f2082ac19676b8079f1cb1a",
         "4231a8a50a10fa9758db8ec71fdef855b751048a", 0x17bc2a46},
    };
    return v;
}

TEST(DigestTest, KnownVectors) {
    for (const DigestCase &c : DigestCases()) {
        SCOPED_TRACE(testing::Message() << "length " << c.text.size() << ": " << c.text);
        EXPECT_EQ(c.zMd5, Md5(c.text));
        EXPECT_EQ(c.zSha1, Sha1(c.text));
        EXPECT_EQ(c.iCrc, keltoCrc32(0, c.text.data(), uint32_t(c.text.size())));
    }
    EXPECT_EQ(0xCBF43926u, keltoCrc32(0, "123456789", 9));
}

// Feeding the same bytes in pieces of every size from 1 to 130 gives the one-shot digest, so
// the block buffering is right whichever way a piece straddles a block.
TEST(DigestTest, PiecewiseUpdatesMatchOneShot) {
    const std::string text = Pattern(1000);
    for (size_t nPiece = 1; nPiece <= 130; nPiece++) {
        SCOPED_TRACE(testing::Message() << "pieces of " << nPiece);
        MD5Context md5;
        SHA1Context sha1;
        MD5Init(&md5);
        SHA1Init(&sha1);
        uint32_t crc = 0;
        for (size_t i = 0; i < text.size(); i += nPiece) {
            uint32_t n = uint32_t(std::min(nPiece, text.size() - i));
            md5.Update(text.data() + i, n);
            sha1.Update(text.data() + i, n);
            crc = keltoCrc32(crc, text.data() + i, n);
            md5.Update(text.data(), 0); // an empty piece changes nothing
        }
        unsigned char a16[16], a20[20];
        md5.Final(a16);
        sha1.Final(a20);
        EXPECT_EQ("10046f077f2082ac19676b8079f1cb1a", Hex(a16));
        EXPECT_EQ("4231a8a50a10fa9758db8ec71fdef855b751048a", Hex(a20));
        EXPECT_EQ(0x17bc2a46u, crc);
    }
}

TEST(DigestTest, OneMillionLetterA) {
    const std::string text(1000000, 'a');
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", Sha1(text));
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", Md5(text));
    SHA1Context sha1;
    SHA1Init(&sha1);
    for (int k = 0; k < 1000; k++)
        sha1.Update(text.data(), 1000);
    unsigned char a20[20];
    sha1.Final(a20);
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", Hex(a20));
}

TEST(DigestTest, Crc32TableIsTheReflectedPolynomial) {
    EXPECT_EQ(0x00000000u, crc32_table.a[0]);
    EXPECT_EQ(0x77073096u, crc32_table.a[1]);
    EXPECT_EQ(0xEE0E612Cu, crc32_table.a[2]);
    EXPECT_EQ(0x990951BAu, crc32_table.a[3]);
    EXPECT_EQ(0xEDB88320u, crc32_table.a[128]);
}

// ------------------------------------------------------------------ Base64

int AppendTo(const void *pData, uint32_t nLen, void *pUserData) {
    static_cast<std::string *>(pUserData)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}

std::string Encode(const std::string &s) {
    std::string out;
    EXPECT_EQ(KELTO_OK, keltoBase64Encode(s.data(), uint32_t(s.size()), AppendTo, &out));
    return out;
}

std::string Decode(const std::string &s, int rc = KELTO_OK) {
    std::string out;
    EXPECT_EQ(rc, keltoBase64Decode(s.data(), uint32_t(s.size()), AppendTo, &out)) << s;
    return out;
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
    const std::pair<const char *, const char *> kVectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[zPlain, zCoded] : kVectors) {
        EXPECT_EQ(zCoded, Encode(zPlain));
        if (*zPlain) {
            EXPECT_EQ(zPlain, Decode(zCoded));
        }
    }
}

TEST(Base64Test, EveryByteValueRoundTripsThroughLongInput) {
    std::string all;
    for (int k = 0; k < 3 * 256 + 1; k++) // several output chunks, a final single byte
        all += char(k & 0xFF);
    std::string coded = Encode(all);
    EXPECT_EQ(4 * ((all.size() + 2) / 3), coded.size());
    EXPECT_EQ(coded.npos, coded.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    EXPECT_EQ(all, Decode(coded));
    EXPECT_EQ("+/+/", Encode("\xfb\xff\xbf"));
}

TEST(Base64Test, DecodingOddInput) {
    EXPECT_EQ("", Decode("==", KELTO_EMPTY));
    EXPECT_EQ("", Decode("", KELTO_EMPTY));
    EXPECT_EQ("f", Decode("Zg"));                    // padding is optional
    EXPECT_EQ("fo", Decode("Zm8"));                  // a final group of three gives two bytes
    EXPECT_EQ("", Decode("Z"));                      // a lone character carries no whole byte
    EXPECT_EQ("foo", Decode("Zm9vY"));               // nor does a lone final one after whole groups
    EXPECT_EQ(std::string(3, '\0'), Decode("!!!!")); // outside the alphabet counts as 0
    EXPECT_EQ(std::string("\0\0\0", 3), Decode("A=AA")); // only trailing "=" are dropped
    // Bytes of 0x80 and above are outside the alphabet too, not their low 7 bits ("a").
    EXPECT_EQ(std::string(3, '\0'), Decode("\xe1\xe1\xe1\xe1"));
}

int RefuseSecondChunk(const void *, uint32_t, void *pUserData) {
    return ++*static_cast<int *>(pUserData) >= 2 ? KELTO_ABORT : KELTO_OK;
}

TEST(Base64Test, ConsumerRefusalStopsTheProducer) {
    std::string big(3000, 'x');
    int nCall = 0;
    EXPECT_EQ(KELTO_ABORT,
              keltoBase64Encode(big.data(), uint32_t(big.size()), RefuseSecondChunk, &nCall));
    EXPECT_EQ(2, nCall);
    std::string coded = Encode(big);
    nCall = 0;
    EXPECT_EQ(KELTO_ABORT,
              keltoBase64Decode(coded.data(), uint32_t(coded.size()), RefuseSecondChunk, &nCall));
    EXPECT_EQ(2, nCall);
}

// ------------------------------------------------------------------ Soundex

std::string Soundex(const std::string &s) {
    char z[KELTO_SOUNDEX_MAX];
    uint32_t n = keltoSoundex(s.data(), uint32_t(s.size()), z);
    return std::string(z, n);
}

TEST(SoundexTest, ClassicNames) {
    const std::pair<const char *, const char *> kNames[] = {
        {"Robert", "R163"},   {"Rupert", "R163"},
        {"Ashcraft", "A226"}, {"Tymczak", "T522"},
        {"Pfister", "P236"},  {"Honeyman", "H555"},
        {"robert", "R163"},   {"Lee", "L000"},
        {"A", "A000"},        {"Washington", "W252"},
        {"Jackson", "J250"},  {"  12 o'Hara", "O600"}, // the walk skips to the first letter
    };
    for (const auto &[zName, zCode] : kNames)
        EXPECT_EQ(zCode, Soundex(zName)) << zName;
}

TEST(SoundexTest, TextWithoutLettersAndNonAscii) {
    EXPECT_EQ("?000", Soundex(""));
    EXPECT_EQ("?000", Soundex("1234"));
    EXPECT_EQ("?000", Soundex("12\x80\xbf")); // stray continuation bytes are no letter
    // A non-ASCII first letter is kept whole; later non-ASCII letters separate codes like
    // vowels instead of reading their low 7 bits (0xC3 would otherwise count as "C").
    EXPECT_EQ("\xc3\x89"
              "540",
              Soundex("\xc3\x89mile"));
    EXPECT_EQ("M460", Soundex("M\xc3\xbcller"));
    EXPECT_EQ("\xc3"
              "000",
              Soundex("\xc3"));
    EXPECT_EQ("\xf0\x9f\x98\x80"
              "000",
              Soundex("\xf0\x9f\x98\x80\x80\x80"));
}

} // namespace
