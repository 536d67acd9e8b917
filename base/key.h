// OvKey, the tagged key of a table entry and of an array element: a 64-bit integer or a byte
// string, with the few operations both owners need (set, compare, release).
#ifndef KELTO_BASE_KEY_H
#define KELTO_BASE_KEY_H

#include "base/assert.h"
#include "base/blob.h"

#include <string.h>

inline constexpr uint32_t KELTO_KEY_INT = 1;
inline constexpr uint32_t KELTO_KEY_BYTES = 2;

// Invariants: iType is KELTO_KEY_INT (iKey is live) or KELTO_KEY_BYTES (sBytes is live: bytes
// owned by the key's holder, possibly none). A key holding bytes is given back with
// OvKeyRelease.
struct OvKey {
    uint32_t iType;
    union {
        kelto_int64 iKey;
        OvBlob sBytes;
    };
};

inline bool OvKeyIsBytes(const OvKey *p) {
    KELTO_ASSERT(p->iType == KELTO_KEY_INT || p->iType == KELTO_KEY_BYTES);
    return p->iType == KELTO_KEY_BYTES;
}

// The key becomes the integer iKey. It must hold no bytes.
inline void OvKeySetInt(OvKey *p, kelto_int64 iKey) {
    p->iType = KELTO_KEY_INT;
    p->iKey = iKey;
}

// The key becomes a copy of the n bytes at z, from pMem: KELTO_OK, or KELTO_NOMEM with the key
// holding no bytes (it is still a byte key, to be released as one). It must hold no bytes.
[[nodiscard]] inline int OvKeySetBytes(OvKey *p, OvMemBackend *pMem, const void *z, uint32_t n) {
    p->iType = KELTO_KEY_BYTES;
    OvBlobInit(&p->sBytes, pMem);
    return n > 0 ? OvBlobAppend(&p->sBytes, z, n) : KELTO_OK;
}

inline bool OvKeyEqualsInt(const OvKey *p, kelto_int64 iKey) {
    return !OvKeyIsBytes(p) && p->iKey == iKey;
}

inline bool OvKeyEqualsBytes(const OvKey *p, const void *z, uint32_t n) {
    return OvKeyIsBytes(p) && p->sBytes.nByte == n &&
           (n == 0 || memcmp(p->sBytes.pData, z, n) == 0);
}

// Gives back the bytes of a byte key; an integer key holds nothing.
inline void OvKeyRelease(OvKey *p) {
    if (OvKeyIsBytes(p))
        OvBlobRelease(&p->sBytes);
}

#endif
