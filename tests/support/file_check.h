// The linear hash engine's file check run over a database image held in memory, for the fault
// sweeps: the faults it finds, one "page P offset O: what" line each, or "" for a sound image.
#ifndef KELTO_TESTS_SUPPORT_FILE_CHECK_H
#define KELTO_TESTS_SUPPORT_FILE_CHECK_H

#include "core/library.h"
#include "engines/lhash_check.h"

#include <string.h>

#include <string>

namespace file_check {

struct Image {
    const std::string *pBytes;
    uint32_t iPageSize;
};

inline int ReadPage(void *pCtx, uint64_t iPage, unsigned char *zOut) {
    const auto *p = static_cast<const Image *>(pCtx);
    memcpy(zOut, p->pBytes->data() + iPage * p->iPageSize, p->iPageSize);
    return KELTO_OK;
}

inline void Collect(void *pCtx, uint64_t iPage, uint32_t iOfst, const char *zText) {
    *static_cast<std::string *>(pCtx) +=
        "page " + std::to_string(iPage) + " offset " + std::to_string(iOfst) + ": " + zText + "\n";
}

// The library must be initialised (its allocator lends the check its working memory).
inline std::string Check(const std::string &zBytes, uint32_t iPageSize) {
    OvMemBackend sMem = {};
    if (OvMemBackendInitFromParent(&sMem, keltoLibBackend()) != KELTO_OK)
        return "the check got no memory\n";
    Image sImage = {&zBytes, iPageSize};
    const LhCheckSource src = {ReadPage, &sImage, iPageSize, zBytes.size()};
    std::string zFaults;
    LhCheckStats sStats = {};
    const int rc = lhCheckFile(&sMem, src, Collect, &zFaults, &sStats);
    OvMemBackendRelease(&sMem);
    if (rc != KELTO_OK)
        zFaults += "the check stopped: " + std::to_string(rc) + "\n";
    return zFaults;
}

} // namespace file_check

#endif
