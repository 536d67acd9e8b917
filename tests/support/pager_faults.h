// Faults that tests inject into the pager behind an open handle, the one place outside pager/
// that reaches its private fields: an in-memory database taken for a file (the table store then
// keeps its tables in records), the engine's method table replaced, the engine instance taken
// away (an install that failed). Each returns what it replaced, for the test to put back.
#ifndef KELTO_TESTS_SUPPORT_PAGER_FAULTS_H
#define KELTO_TESTS_SUPPORT_PAGER_FAULTS_H

#include "pager/pager_internal.h"

// bFile true: the pager answers as a file database; false: as the in-memory one it is.
inline void TestPagerTakeForFile(Pager *pPager, bool bFile) {
    pPager->bMem = bFile ? 0 : 1;
}

// The engine instance's method table replaced by pMethods (which must outlive its use).
inline const kelto_kv_methods *TestPagerSwapMethods(Pager *pPager,
                                                    const kelto_kv_methods *pMethods) {
    const kelto_kv_methods *pOld = pPager->pIo->pMethods;
    pPager->pIo->pMethods = pMethods;
    return pOld;
}

// The engine instance replaced by pEngine (null: none installed).
inline kelto_kv_engine *TestPagerSwapEngine(Pager *pPager, kelto_kv_engine *pEngine) {
    kelto_kv_engine *pOld = pPager->pEngine;
    pPager->pEngine = pEngine;
    return pOld;
}

#endif
