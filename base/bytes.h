// Byte and string primitives shared by every layer: counted strings, comparisons and copies,
// the byte-string hash and the big-endian integer packers of the on-disk formats.
#ifndef KELTO_BASE_BYTES_H
#define KELTO_BASE_BYTES_H

#include "kelto.h"

#include <stdint.h>

// A pointer and a byte count; the bytes are not NUL-terminated. Printed by the formatter's %z.
struct OvString {
    const char *zString;
    uint32_t nByte;
};

uint32_t OvStrlen(const char *zText);
void OvZero(void *pDest, uint32_t nByte);
int OvMemcmp(const void *pLeft, const void *pRight, uint32_t nByte);
uint32_t OvMemcpy(const void *pSrc, void *pDest, uint32_t nByte);
int OvStrnicmp(const char *zLeft, const char *zRight, uint32_t nByte);
uint32_t Ovstrcpy(char *zDest, uint32_t nDestSize, const char *zSrc, uint32_t nByte);

// h = 5381, then h = h * 33 + byte for every byte, in wrapping 32-bit arithmetic.
uint32_t OvBinHash(const void *pData, uint32_t nByte);

// Big-endian integers in byte strings (the file formats' byte order). Inline: the file engine
// reads and writes them on every page access.
inline uint16_t OvBigEndianGet16(const unsigned char *z) {
    return uint16_t((z[0] << 8) | z[1]);
}
inline uint32_t OvBigEndianGet32(const unsigned char *z) {
    return (uint32_t(z[0]) << 24) | (uint32_t(z[1]) << 16) | (uint32_t(z[2]) << 8) | z[3];
}
inline uint64_t OvBigEndianGet64(const unsigned char *z) {
    return (uint64_t(OvBigEndianGet32(z)) << 32) | OvBigEndianGet32(z + 4);
}
inline void OvBigEndianPack16(unsigned char *z, uint16_t iValue) {
    z[0] = uint8_t(iValue >> 8);
    z[1] = uint8_t(iValue);
}
inline void OvBigEndianPack32(unsigned char *z, uint32_t iValue) {
    OvBigEndianPack16(z, uint16_t(iValue >> 16));
    OvBigEndianPack16(z + 2, uint16_t(iValue));
}
inline void OvBigEndianPack64(unsigned char *z, uint64_t iValue) {
    OvBigEndianPack32(z, uint32_t(iValue >> 32));
    OvBigEndianPack32(z + 4, uint32_t(iValue));
}
inline void OvBigEndianUnpack16(const unsigned char *z, uint16_t *pValue) {
    *pValue = OvBigEndianGet16(z);
}
inline void OvBigEndianUnpack32(const unsigned char *z, uint32_t *pValue) {
    *pValue = OvBigEndianGet32(z);
}
inline void OvBigEndianUnpack64(const unsigned char *z, uint64_t *pValue) {
    *pValue = OvBigEndianGet64(z);
}

#endif
