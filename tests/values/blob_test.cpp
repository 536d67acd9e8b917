// Growth of blobs and sets.
#include "values/blob.h"

#include <gtest/gtest.h>

// Appends 3 bytes and then 20 to one blob; the total of 23 passes the first capacity of 16, so the
// second append must enlarge the storage.
TEST(Blob, GrowsFromEmptyByTheDoublingRule) {
    OvMemBackend backend;
    OvMemBackendInit(&backend, &sOSAllocMethods);
    OvBlob blob;
    OvBlobInit(&blob, &backend);
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, "abc", 3));
    EXPECT_EQ(16u, blob.nCapacity);
    char buf[20] = {};
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, buf, 20));
    EXPECT_EQ(68u, blob.nCapacity);
    EXPECT_EQ(23u, blob.nByte);
    OvBlobRelease(&blob);
    OvMemBackendRelease(&backend);
}
