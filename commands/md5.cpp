// The MD5 message digest (RFC 1321): the block function and the standard initial state.
#include "commands/utility_commands.h"

#include <bit>

namespace {

// The chaining words in the order a, b, c, d. MD5Init and the one-shot keltoMD5 both start from
// them, so the two ways of hashing begin in the same state.
constexpr uint32_t aMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Builds the word byte by byte, so host byte order and alignment do not matter: 01 02 03 04 gives
// 0x04030201. The casts come before the shifts because a promoted int could overflow at the top
// byte.
inline uint32_t Le32(const unsigned char *z) {
    return uint32_t(z[0]) | uint32_t(z[1]) << 8 | uint32_t(z[2]) << 16 | uint32_t(z[3]) << 24;
}

// Per step: the message word, the shift and the additive constant floor(2^32 * |sin(i + 1)|).
struct Md5Step {
    uint8_t iWord;
    uint8_t nShift;
    uint32_t iConst;
};

// Row i belongs to step i, so the order is fixed. The word index is i, 5i + 1, 3i + 5 and 7i in
// the four rounds, modulo 16: row 17 has 86 mod 16 = 6.
constexpr Md5Step aMd5Steps[64] = {
    {0, 7, 0xd76aa478},  {1, 12, 0xe8c7b756},  {2, 17, 0x242070db},  {3, 22, 0xc1bdceee},
    {4, 7, 0xf57c0faf},  {5, 12, 0x4787c62a},  {6, 17, 0xa8304613},  {7, 22, 0xfd469501},
    {8, 7, 0x698098d8},  {9, 12, 0x8b44f7af},  {10, 17, 0xffff5bb1}, {11, 22, 0x895cd7be},
    {12, 7, 0x6b901122}, {13, 12, 0xfd987193}, {14, 17, 0xa679438e}, {15, 22, 0x49b40821},
    {1, 5, 0xf61e2562},  {6, 9, 0xc040b340},   {11, 14, 0x265e5a51}, {0, 20, 0xe9b6c7aa},
    {5, 5, 0xd62f105d},  {10, 9, 0x02441453},  {15, 14, 0xd8a1e681}, {4, 20, 0xe7d3fbc8},
    {9, 5, 0x21e1cde6},  {14, 9, 0xc33707d6},  {3, 14, 0xf4d50d87},  {8, 20, 0x455a14ed},
    {13, 5, 0xa9e3e905}, {2, 9, 0xfcefa3f8},   {7, 14, 0x676f02d9},  {12, 20, 0x8d2a4c8a},
    {5, 4, 0xfffa3942},  {8, 11, 0x8771f681},  {11, 16, 0x6d9d6122}, {14, 23, 0xfde5380c},
    {1, 4, 0xa4beea44},  {4, 11, 0x4bdecfa9},  {7, 16, 0xf6bb4b60},  {10, 23, 0xbebfbc70},
    {13, 4, 0x289b7ec6}, {0, 11, 0xeaa127fa},  {3, 16, 0xd4ef3085},  {6, 23, 0x04881d05},
    {9, 4, 0xd9d4d039},  {12, 11, 0xe6db99e5}, {15, 16, 0x1fa27cf8}, {2, 23, 0xc4ac5665},
    {0, 6, 0xf4292244},  {7, 10, 0x432aff97},  {14, 15, 0xab9423a7}, {5, 21, 0xfc93a039},
    {12, 6, 0x655b59c3}, {3, 10, 0x8f0ccc92},  {10, 15, 0xffeff47d}, {1, 21, 0x85845dd1},
    {8, 6, 0x6fa87e4f},  {15, 10, 0xfe2ce6e0}, {6, 15, 0xa3014314},  {13, 21, 0x4e0811a1},
    {4, 6, 0xf7537e82},  {11, 10, 0xbd3af235}, {2, 15, 0x2ad7d2bb},  {9, 21, 0xeb86d391},
};

} // namespace

// Folds exactly one 64-byte block into aState in place; it does no padding or length handling
// itself.
void MD5Transform(uint32_t aState[4], const unsigned char aBlock[64]) {
    uint32_t x[16];
    for (int k = 0; k < 16; k++)
        x[k] = Le32(aBlock + 4 * k);
    uint32_t a = aState[0], b = aState[1], c = aState[2], d = aState[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); break;
        case 1: f = (d & b) | (~d & c); break;
        case 2: f = b ^ c ^ d; break;
        default: f = c ^ (b | ~d); break;
        }
        const Md5Step &s = aMd5Steps[i];
        // Saves the old d, which becomes the next a. That assignment comes last because the sum
        // for b still needs the old a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + std::rotl(a + f + s.iConst + x[s.iWord], s.nShift);
        a = t;
    }
    // Adding to the incoming state, modulo 2^32, chains this block to those before it.
    aState[0] += a;
    aState[1] += b;
    aState[2] += c;
    aState[3] += d;
}

void MD5Init(MD5Context *pCtx) {
    pCtx->Init(aMd5Init);
}

void keltoMD5(const void *pData, uint32_t nLen, unsigned char aDigest[16]) {
    MD5Context::Digest(aMd5Init, pData, nLen, aDigest);
}
