// The default raw allocation methods: the process heap (the C heap on POSIX systems, the Win32
// process heap on Windows), with the usable size stored in a header in front of each block.
#include "memory/mem_backend.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace {

// The size word takes 4 bytes; the header is 8 so that callers keep 8-byte alignment.
constexpr uint32_t kSizeHeader = 8;

void *HeapGet(uint32_t nTotal) {
#ifdef _WIN32
    return HeapAlloc(GetProcessHeap(), 0, nTotal);
#else
    return malloc(nTotal);
#endif
}

void *HeapResize(void *p, uint32_t nTotal) {
#ifdef _WIN32
    return HeapReAlloc(GetProcessHeap(), 0, p, nTotal);
#else
    return realloc(p, nTotal);
#endif
}

void HeapPut(void *p) {
#ifdef _WIN32
    HeapFree(GetProcessHeap(), 0, p);
#else
    free(p);
#endif
}

unsigned char *Base(void *p) {
    return static_cast<unsigned char *>(p) - kSizeHeader;
}

void *MemOSAlloc(unsigned int nByte) {
    if (nByte > 0xFFFFFFFFu - kSizeHeader)
        return nullptr;
    unsigned char *z = static_cast<unsigned char *>(HeapGet(nByte + kSizeHeader));
    if (z == nullptr)
        return nullptr;
    memcpy(z, &nByte, sizeof(nByte));
    return z + kSizeHeader;
}

unsigned int MemOSChunkSize(void *p) {
    unsigned int n;
    memcpy(&n, Base(p), sizeof(n));
    return n;
}

void *MemOSRealloc(void *p, unsigned int nByte) {
    if (p == nullptr)
        return MemOSAlloc(nByte);
    if (MemOSChunkSize(p) >= nByte)
        return p; // allocations never shrink
    if (nByte > 0xFFFFFFFFu - kSizeHeader)
        return nullptr;
    unsigned char *z = static_cast<unsigned char *>(HeapResize(Base(p), nByte + kSizeHeader));
    if (z == nullptr)
        return nullptr;
    memcpy(z, &nByte, sizeof(nByte));
    return z + kSizeHeader;
}

void MemOSFree(void *p) {
    if (p)
        HeapPut(Base(p));
}

} // namespace

const OvMemMethods sOSAllocMethods = {
    MemOSAlloc, MemOSRealloc, MemOSFree, MemOSChunkSize, nullptr, nullptr, nullptr,
};
