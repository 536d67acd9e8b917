// Byte and string primitives: length, zeroing, comparison, copies, hashing, big-endian packing.
#include "base/bytes.h"

#include <ctype.h>
#include <string.h>

uint32_t OvStrlen(const char *zText) {
    return uint32_t(strlen(zText));
}

void OvZero(void *pDest, uint32_t nByte) {
    if (pDest && nByte)
        memset(pDest, 0, nByte);
}

int OvMemcmp(const void *pLeft, const void *pRight, uint32_t nByte) {
    // Zero bytes always compare equal, so an empty counted string with a null pointer equals
    // any other empty one.
    if (nByte == 0)
        return 0;
    if (pLeft == nullptr)
        return pRight == nullptr ? 0 : -1;
    if (pRight == nullptr)
        return 1;
    const unsigned char *zL = static_cast<const unsigned char *>(pLeft);
    const unsigned char *zR = static_cast<const unsigned char *>(pRight);
    for (uint32_t i = 0; i < nByte; i++) {
        if (zL[i] != zR[i])
            return int(zL[i]) - int(zR[i]);
    }
    return 0;
}

uint32_t OvMemcpy(const void *pSrc, void *pDest, uint32_t nByte) {
    if (pSrc == nullptr || pDest == nullptr)
        return 0;
    if (pSrc == pDest)
        return nByte;
    const unsigned char *zS = static_cast<const unsigned char *>(pSrc);
    unsigned char *zD = static_cast<unsigned char *>(pDest);
    for (uint32_t i = 0; i < nByte; i++)
        zD[i] = zS[i]; // forward, byte by byte
    return nByte;
}

namespace {
int FoldByte(unsigned char c) {
    if (c >= 0xC0)
        return c;
    return isupper(c) ? tolower(c) : c;
}
} // namespace

int OvStrnicmp(const char *zLeft, const char *zRight, uint32_t nByte) {
    if (zLeft == nullptr || zLeft[0] == 0)
        return (zRight && zRight[0]) ? -1 : 0;
    if (zRight == nullptr || zRight[0] == 0)
        return 1;
    if (nByte == 0)
        return 0;
    const unsigned char *zL = reinterpret_cast<const unsigned char *>(zLeft);
    const unsigned char *zR = reinterpret_cast<const unsigned char *>(zRight);
    for (uint32_t i = 0; i < nByte; i++) {
        int a = FoldByte(zL[i]);
        int b = FoldByte(zR[i]);
        if (a != b)
            return a - b;
        if (a == 0)
            return 0; // both texts ended together
    }
    return 0;
}

uint32_t Ovstrcpy(char *zDest, uint32_t nDestSize, const char *zSrc, uint32_t nByte) {
    if (zDest == nullptr || nDestSize == 0)
        return 0;
    if (zSrc == nullptr)
        nByte = 0;
    else if (nByte == 0)
        nByte = OvStrlen(zSrc);
    uint32_t n = 0;
    while (n < nByte && n < nDestSize - 1) {
        zDest[n] = zSrc[n];
        n++;
    }
    zDest[n] = 0;
    return n;
}

uint32_t OvBinHash(const void *pData, uint32_t nByte) {
    const unsigned char *z = static_cast<const unsigned char *>(pData);
    uint32_t h = 5381;
    for (uint32_t i = 0; i < nByte; i++)
        h = h * 33 + z[i];
    return h;
}
