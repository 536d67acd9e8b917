// OvBlob, the growable byte buffer, and OvSet, the growable array of fixed-size items. Both
// take their storage from a memory backend and report failures as result codes.
#ifndef KELTO_BASE_BLOB_H
#define KELTO_BASE_BLOB_H

#include "memory/mem_backend.h"
#include "base/bytes.h"

inline constexpr uint32_t OVBLOB_FIXED = 0x01;  // capacity never grows; appends are cut
inline constexpr uint32_t OVBLOB_STATIC = 0x02; // caller's storage: fixed and never freed
inline constexpr uint32_t OVBLOB_RDONLY = 0x04; // borrowed bytes: copied before first growth

// Invariants: length <= capacity (for a read-only blob capacity is the borrowed length);
// data is null while capacity is 0; the content carries no NUL unless a caller appended one.
// pAllocator must be set before the first growth.
struct OvBlob {
    OvMemBackend *pAllocator;
    unsigned char *pData;
    uint32_t nByte;
    uint32_t nCapacity;
    uint32_t iFlags;
};

void OvBlobInit(OvBlob *pBlob, OvMemBackend *pAllocator);
// Borrow nByte read-only bytes; they are copied into own storage before the first growth.
void OvBlobInitReadOnly(OvBlob *pBlob, OvMemBackend *pAllocator, const void *pData, uint32_t nByte);
// Use caller storage of nCapacity bytes; never grown, never freed.
void OvBlobInitStatic(OvBlob *pBlob, void *pStorage, uint32_t nCapacity);

// Make room for *pnByte more bytes after the content. A fixed blob may shorten *pnByte to the
// free room (KELTO_NOROOM when there is none). Inline appenders copy exactly the granted count.
[[nodiscard]] int BlobPrepareGrow(OvBlob *pBlob, uint32_t *pnByte);
[[nodiscard]] int OvBlobAppend(OvBlob *pBlob, const void *pData, uint32_t nByte);
// Append a NUL after the content without counting it in the length.
[[nodiscard]] int OvBlobNullTerminate(OvBlob *pBlob);
void OvBlobReset(OvBlob *pBlob);
void OvBlobRelease(OvBlob *pBlob);

inline unsigned char *OvBlobData(const OvBlob *p) {
    return p->pData;
}
inline uint32_t OvBlobLength(const OvBlob *p) {
    return p->nByte;
}

// Releases a blob when the scope ends (temporary buffers on every path).
struct OvBlobGuard {
    OvBlob sBlob;
    explicit OvBlobGuard(OvMemBackend *pAllocator) { OvBlobInit(&sBlob, pAllocator); }
    ~OvBlobGuard() { OvBlobRelease(&sBlob); }
    OvBlobGuard(const OvBlobGuard &) = delete;
    OvBlobGuard &operator=(const OvBlobGuard &) = delete;
    OvBlob *Get() { return &sBlob; }
};

// Invariants: nUsed <= nCapacity; items are nItemSize bytes each, back to back from pBase.
// A set without allocator works over caller storage and refuses to grow (KELTO_LOCKED).
struct OvSet {
    OvMemBackend *pAllocator;
    void *pBase;
    uint32_t nUsed;
    uint32_t nCapacity;
    uint32_t nItemSize;
    uint32_t nCursor;
    void *pUserData;
};

void OvSetInit(OvSet *pSet, OvMemBackend *pAllocator, uint32_t nItemSize);
[[nodiscard]] int OvSetPut(OvSet *pSet, const void *pItem);
void OvSetRelease(OvSet *pSet);
inline void *OvSetBasePtr(const OvSet *p) {
    return p->pBase;
}
inline uint32_t OvSetUsed(const OvSet *p) {
    return p->nUsed;
}
inline void *OvSetAt(const OvSet *p, uint32_t i) {
    return static_cast<unsigned char *>(p->pBase) + size_t(i) * p->nItemSize;
}

#endif
