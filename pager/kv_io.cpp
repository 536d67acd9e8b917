// The page services the pager hands to every engine instance (kelto_kv_io), as far as they do
// not involve cached pages: page size, temporary page, callbacks and the error service.
#include "pager/pager.h"

namespace {

Pager *PagerOf(void *pHandle) {
    return static_cast<Pager *>(pHandle);
}

int keltoKvIoPageSize(void *pHandle) {
    return PagerOf(pHandle)->iPageSize;
}

int keltoKvIoReadOnly(void *) {
    return 0; // databases are always opened for reading and writing
}

unsigned char *keltoKvIoTempPage(void *pHandle) {
    return PagerOf(pHandle)->zTmpPage;
}

void keltoKvIoPageUnpin(void *pHandle, void (*xUnpin)(void *)) {
    PagerOf(pHandle)->xPageUnpin = xUnpin;
}

void keltoKvIoPageReload(void *pHandle, void (*xReload)(void *)) {
    PagerOf(pHandle)->xPageReload = xReload;
}

} // namespace

int keltoKvIoErr(void *pPager, const char *zMsg) {
    return keltoGenError(PagerOf(pPager)->pDb, zMsg);
}

void keltoKvIoInit(kelto_kv_io *pIo, Pager *pPager, const kelto_kv_methods *pMethods) {
    memset(pIo, 0, sizeof(*pIo));
    pIo->pHandle = pPager;
    pIo->pMethods = pMethods;
    // The page slots (xPageGet to xPageUnref) belong to the page cache of databases on disk;
    // an in-memory database has no pages and leaves them empty.
    pIo->xPageSize = keltoKvIoPageSize;
    pIo->xReadOnly = keltoKvIoReadOnly;
    pIo->xTempPage = keltoKvIoTempPage;
    pIo->xPageUnpin = keltoKvIoPageUnpin;
    pIo->xPageReload = keltoKvIoPageReload;
    pIo->xErr = keltoKvIoErr;
}
