// The utility commands (digests, encodings, text helpers, random values, date, time and the
// operating system's name) and the digest and encoding routines behind them.
#ifndef KELTO_COMMANDS_UTILITY_COMMANDS_H
#define KELTO_COMMANDS_UTILITY_COMMANDS_H

#include "kelto.h"
#include "values/value.h"

#include <stdint.h>
#include <string.h>

// ------------------------------------------------------------------ commands

[[nodiscard]] int kelto_cmd_md5(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_sha1(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_crc32(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_soundex(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_base64_encode(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_base64_decode(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_date(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_time(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_rand(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_getrandmax(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_rand_str(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_size_format(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_os(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_str_split(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_str_getcsv(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_strip_tags(kelto_context *pCtx, int argc, kelto_value **argv);

// The text form of argument iArg and its length: a string's bytes as they are (no terminator is
// needed), any other value converted in place. Null and 0 when there is no such argument, or
// when the text could not be made whole (out of memory): a cut text would give a wrong answer.
// Shared by the commands that read their arguments as text.
inline const char *keltoArgText(int argc, kelto_value **argv, int iArg, uint32_t *pnLen) {
    *pnLen = 0;
    if (iArg >= argc || argv[iArg] == nullptr)
        return nullptr;
    kelto_value *pArg = argv[iArg];
    if (!kelto_value_is_string(pArg) && keltoMemObjToString(pArg) != KELTO_OK)
        return nullptr;
    *pnLen = OvBlobLength(&pArg->sBlob);
    const char *z = reinterpret_cast<const char *>(OvBlobData(&pArg->sBlob));
    return z ? z : "";
}

// Character classes of the text commands, fixed to ASCII whatever the host's locale: bytes of
// 0x80 and above are never letters, digits or white space here.
inline bool keltoIsAsciiLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool keltoIsAsciiAlnum(unsigned char c) {
    return keltoIsAsciiLetter(c) || (c >= '0' && c <= '9');
}
// Space, tab, newline, vertical tab, form feed, carriage return.
inline bool keltoIsAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// ------------------------------------------------------------------ 64-byte block digests

// Block functions: fold one 64-byte block into the chaining state.
void MD5Transform(uint32_t aState[4], const unsigned char aBlock[64]);
void SHA1Transform(uint32_t aState[5], const unsigned char aBlock[64]);

// The framing that MD5 and SHA-1 share: input is gathered into whole 64-byte blocks for
// xBlock; the end appends 0x80, zeros up to 56 bytes in the last block and the message length
// in bits as a 64-bit number, then the state words are the digest. MD5 stores the length and
// the words little-endian, SHA-1 big-endian.
// Invariants: nBuffered == nByte % 64 is the count of bytes waiting in aBuf; aState holds the
// chaining value of every whole block seen so far.
template <int NWords, void (*xBlock)(uint32_t *, const unsigned char *), bool BigEndian>
struct OvBlockDigest {
    static constexpr int kDigestSize = 4 * NWords;

    uint32_t aState[NWords];
    uint64_t nByte;
    unsigned char aBuf[64];

    // Starts a message from the algorithm's initial chaining value.
    void Init(const uint32_t (&aInit)[NWords]) {
        memcpy(aState, aInit, sizeof(aState));
        nByte = 0;
    }

    // The digest of nLen bytes in one go.
    static void Digest(const uint32_t (&aInit)[NWords], const void *pData, uint32_t nLen,
                       unsigned char aDigest[kDigestSize]) {
        OvBlockDigest sCtx;
        sCtx.Init(aInit);
        sCtx.Update(pData, nLen);
        sCtx.Final(aDigest);
    }

    void Update(const void *pData, uint32_t nLen) {
        const unsigned char *z = static_cast<const unsigned char *>(pData);
        uint32_t nBuffered = uint32_t(nByte % 64);
        nByte += nLen;
        if (nBuffered) {
            uint32_t nTake = 64 - nBuffered;
            if (nTake > nLen) {
                memcpy(aBuf + nBuffered, z, nLen);
                return;
            }
            memcpy(aBuf + nBuffered, z, nTake);
            xBlock(aState, aBuf);
            z += nTake;
            nLen -= nTake;
        }
        for (; nLen >= 64; z += 64, nLen -= 64)
            xBlock(aState, z);
        if (nLen)
            memcpy(aBuf, z, nLen);
    }

    void Final(unsigned char aDigest[kDigestSize]) {
        uint64_t nBits = nByte * 8;
        uint32_t nBuffered = uint32_t(nByte % 64);
        aBuf[nBuffered++] = 0x80;
        if (nBuffered > 56) {
            memset(aBuf + nBuffered, 0, 64 - nBuffered);
            xBlock(aState, aBuf);
            nBuffered = 0;
        }
        memset(aBuf + nBuffered, 0, 56 - nBuffered);
        for (int k = 0; k < 8; k++)
            aBuf[56 + k] = BigEndian ? (unsigned char)(nBits >> (56 - 8 * k))
                                     : (unsigned char)(nBits >> (8 * k));
        xBlock(aState, aBuf);
        for (int w = 0; w < NWords; w++)
            for (int k = 0; k < 4; k++)
                aDigest[4 * w + k] = BigEndian ? (unsigned char)(aState[w] >> (24 - 8 * k))
                                               : (unsigned char)(aState[w] >> (8 * k));
    }
};

using MD5Context = OvBlockDigest<4, MD5Transform, false>;
using SHA1Context = OvBlockDigest<5, SHA1Transform, true>;

void MD5Init(MD5Context *pCtx);
void SHA1Init(SHA1Context *pCtx);
// One-shot digests of nLen bytes.
void keltoMD5(const void *pData, uint32_t nLen, unsigned char aDigest[16]);
void keltoSHA1(const void *pData, uint32_t nLen, unsigned char aDigest[20]);

// ------------------------------------------------------------------ CRC-32

// The reflected CRC-32 table of the polynomial 0xEDB88320.
struct OvCrc32Table {
    uint32_t a[256];
};
constexpr OvCrc32Table keltoMakeCrc32Table() {
    OvCrc32Table t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.a[n] = c;
    }
    return t;
}
inline constexpr OvCrc32Table crc32_table = keltoMakeCrc32Table();

// CRC-32 of nLen bytes continuing from iPrev, the CRC of the bytes before them (0 to start):
// keltoCrc32(keltoCrc32(0, a), b) is the CRC of a followed by b.
uint32_t keltoCrc32(uint32_t iPrev, const void *pData, uint32_t nLen);

// ------------------------------------------------------------------ Base64 and Soundex

// Receives produced bytes; a non-zero return stops the producer, which returns it.
typedef int (*OvByteConsumer)(const void *pData, uint32_t nLen, void *pUserData);

// RFC 4648 Base64 with "=" padding and no line breaks, handed out one group of 4 characters at
// a time. Returns KELTO_OK or the consumer's refusal.
[[nodiscard]] int keltoBase64Encode(const void *pData, uint32_t nLen, OvByteConsumer xConsumer,
                                    void *pUserData);
// Decodes after dropping trailing "=": 4 characters give 3 bytes, a final 3 give 2, a final 2
// give 1, a final lone character nothing; characters outside the alphabet count as 0. Decoded
// bytes are handed out as they are produced. KELTO_EMPTY when nothing but "=" was given (and
// for an empty text), else KELTO_OK or the consumer's refusal.
[[nodiscard]] int keltoBase64Decode(const char *zText, uint32_t nLen, OvByteConsumer xConsumer,
                                    void *pUserData);

// The Soundex code of a text: a first letter and three digits, written to zOut (not
// NUL-terminated); returns the byte count (4, or up to 7 when the first letter is a UTF-8
// sequence, which is copied whole). "?000" when the text has no letter.
inline constexpr uint32_t KELTO_SOUNDEX_MAX = 7;
uint32_t keltoSoundex(const char *zText, uint32_t nLen, char zOut[KELTO_SOUNDEX_MAX]);

// ------------------------------------------------------------------ system helpers

// Reads up to three dot-separated decimal numbers from the start of a release text such as
// "6.8.0-45-generic" into aOut (missing ones are 0, each number is capped at 999999999).
void keltoParseRelease(const char *zRelease, unsigned int aOut[3]);

#endif
