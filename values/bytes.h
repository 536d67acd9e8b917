// Byte and string primitives shared by every layer: counted strings, comparisons and copies,
// the byte-string hash and the big-endian integer packers of the on-disk formats.
#ifndef KELTO_VALUES_BYTES_H
#define KELTO_VALUES_BYTES_H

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

void OvBigEndianPack16(unsigned char *z, uint16_t iValue);
void OvBigEndianPack32(unsigned char *z, uint32_t iValue);
void OvBigEndianPack64(unsigned char *z, uint64_t iValue);
void OvBigEndianUnpack16(const unsigned char *z, uint16_t *pValue);
void OvBigEndianUnpack32(const unsigned char *z, uint32_t *pValue);
void OvBigEndianUnpack64(const unsigned char *z, uint64_t *pValue);

#endif
