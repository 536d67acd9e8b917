// The linear hash engine's file check: a read-only walk over every structure of a file (engine
// header, bucket map and its pages, every bucket's data and slave pages with their cell chains
// and free blocks, every overflow chain, the free page list) that reports each inconsistency
// with the page and the offset where it lies, and counts what it found. It reads pages only
// through the source it is given, checks every number it reads before following it, and so
// stays within the file however damaged the file is.
#ifndef KELTO_ENGINES_LHASH_CHECK_H
#define KELTO_ENGINES_LHASH_CHECK_H

#include "memory/mem_backend.h"

#include <stdint.h>

// The file to check, read one page at a time. xRead fills zOut with the iPageSize bytes of page
// iPage (always a page below nFileBytes / iPageSize) and returns KELTO_OK or the failure.
struct LhCheckSource {
    int (*xRead)(void *pCtx, uint64_t iPage, unsigned char *zOut);
    void *pCtx;
    uint32_t iPageSize; // from the database header: 512 to 65536
    uint64_t nFileBytes;
};

// Receives one inconsistency: the page, the byte offset in it, and a line of text.
using LhCheckReport = void (*)(void *pCtx, uint64_t iPage, uint32_t iOfft, const char *zText);

// What the walk met. Pages are counted once, under the first structure that reached them.
struct LhCheckStats {
    uint64_t nPage;      // whole pages of the file, page 0 included
    uint64_t iSplit;     // S and M of the engine header
    uint64_t iMaxSplit;  //
    uint64_t nBucket;    // map records
    uint64_t nMapPage;   // page 1 and the further map pages
    uint64_t nDataPage;  // master and slave pages
    uint64_t nSlavePage; //
    uint64_t nOverflowPage;
    uint64_t nFreePage;
    uint64_t nRecord;
    uint64_t nOverflowRecord; // records whose key and data live in overflow pages
    uint64_t nKeyBytes;
    uint64_t nDataBytes;
    uint64_t nCellBytes; // bytes the cells take in the data pages
    uint64_t nFault;
};

// Walks the file and reports every inconsistency found (nothing for a sound file). KELTO_OK when
// the walk got through (the faults are counted in pStats), or the failure that stopped it: a
// read of the source, or memory (working memory comes from pMem and is given back).
[[nodiscard]] int lhCheckFile(OvMemBackend *pMem, const LhCheckSource &sSource,
                              LhCheckReport xReport, void *pReportCtx, LhCheckStats *pStats);

#endif
