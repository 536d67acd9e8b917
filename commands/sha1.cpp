// The SHA-1 message digest (FIPS 180-1): the block function and the standard initial state.
#include "commands/utility_commands.h"

#include <bit>

namespace {

// Five chaining words, a to e, shared by SHA1Init and keltoSHA1.
constexpr uint32_t aSha1Init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Most significant byte first, the reverse of MD5's word order: 01 02 03 04 gives 0x01020304.
inline uint32_t Be32(const unsigned char *z) {
    return uint32_t(z[0]) << 24 | uint32_t(z[1]) << 16 | uint32_t(z[2]) << 8 | uint32_t(z[3]);
}

} // namespace

void SHA1Transform(uint32_t aState[5], const unsigned char aBlock[64]) {
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = Be32(aBlock + 4 * t);
    // Must run upwards once the first 16 words are loaded, since later words build on earlier
    // results: w[16] comes from w[13], w[8], w[2] and w[0].
    for (int t = 16; t < 80; t++)
        w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = aState[0], b = aState[1], c = aState[2], d = aState[3], e = aState[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        switch (t / 20) {
        case 0:
            f = (b & c) | (~b & d);
            k = 0x5a827999;
            break;
        case 1:
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
            break;
        case 2:
            // Bitwise majority: a result bit is set when at least two of b, c and d have it set.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
            break;
        default:
            f = b ^ c ^ d;
            k = 0xca62c1d6;
            break;
        }
        // Computed first because it needs all five old words; the moves then run from e up to a so
        // each source is read before it is overwritten.
        uint32_t tmp = std::rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = tmp;
    }
    aState[0] += a;
    aState[1] += b;
    aState[2] += c;
    aState[3] += d;
    aState[4] += e;
}

void SHA1Init(SHA1Context *pCtx) {
    pCtx->Init(aSha1Init);
}

void keltoSHA1(const void *pData, uint32_t nLen, unsigned char aDigest[20]) {
    SHA1Context::Digest(aSha1Init, pData, nLen, aDigest);
}
