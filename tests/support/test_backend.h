// Memory backends for value and array tests: an allocator that can be told to fail, a snapshot
// of a backend's blocks and free pool cells to prove that everything came back, and a fixture
// that makes values over such a backend.
#ifndef KELTO_TESTS_SUPPORT_TEST_BACKEND_H
#define KELTO_TESTS_SUPPORT_TEST_BACKEND_H

#include "memory/mem_backend.h"
#include "values/hashmap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>

// Raw methods over the OS allocator that refuse every request once sAllowed reaches 0
// (a negative sAllowed never refuses). With bOnce only that one request is refused and the
// ones after it succeed again; bRefused tells whether a request was refused. nRefused counts
// the refusals and nLive the blocks handed out and not freed yet, whatever the setting.
struct FailingAlloc {
    static inline int sAllowed = -1;
    static inline bool bOnce = false;
    static inline bool bRefused = false;
    static inline long nRefused = 0;
    static inline long nLive = 0;
    static bool Take() {
        if (sAllowed == 0) {
            bRefused = true;
            nRefused++;
            if (bOnce)
                sAllowed = -1;
            return false;
        }
        if (sAllowed > 0)
            sAllowed--;
        return true;
    }
    static void *Alloc(unsigned int n) {
        void *p = Take() ? sOSAllocMethods.xAlloc(n) : nullptr;
        nLive += p != nullptr;
        return p;
    }
    static void *Realloc(void *p, unsigned int n) {
        void *pNew = Take() ? sOSAllocMethods.xRealloc(p, n) : nullptr;
        nLive += p == nullptr && pNew != nullptr;
        return pNew;
    }
    static void Free(void *p) {
        nLive -= p != nullptr;
        sOSAllocMethods.xFree(p);
    }
    static unsigned int ChunkSize(void *p) { return sOSAllocMethods.xChunkSize(p); }
    static inline const OvMemMethods kMethods = {
        Alloc, Realloc, Free, ChunkSize, nullptr, nullptr, nullptr,
    };
};

// Live OS blocks and the length of every pool free list.
struct BackendUsage {
    uint32_t nBlock;
    std::array<uint32_t, kOvPoolLists> aFree;
    bool operator==(const BackendUsage &) const = default;
};

inline BackendUsage UsageOf(const OvMemBackend &b) {
    BackendUsage u{b.nBlock, {}};
    for (int i = 0; i < kOvPoolLists; i++) {
        // A free cell's header holds the link to the next free cell.
        for (void *p = b.apPool[i]; p; std::memcpy(&p, p, sizeof(p)))
            u.aFree[i]++;
    }
    return u;
}

// A backend over the failing allocator, released at the end of the test.
struct TestBackend {
    OvMemBackend sMem;
    TestBackend() {
        FailingAlloc::sAllowed = -1;
        OvMemBackendInit(&sMem, &FailingAlloc::kMethods);
    }
    ~TestBackend() {
        FailingAlloc::sAllowed = -1;
        OvMemBackendRelease(&sMem);
    }
    TestBackend(const TestBackend &) = delete;
    TestBackend &operator=(const TestBackend &) = delete;
    OvMemBackend *get() { return &sMem; }
    // Makes one pool cell of each size the values and arrays use, so that later snapshots are
    // not disturbed by the pool cutting its first chunk.
    void WarmPool() {
        for (uint32_t n : {uint32_t(sizeof(kelto_hashmap)), uint32_t(sizeof(kelto_hashmap_node))}) {
            OvMemBackendPoolFree(&sMem, OvMemBackendPoolAlloc(&sMem, n));
        }
    }
};

// A test over values made on a TestBackend: each New or Str value is released with the fixture.
class ValueFixture : public ::testing::Test {
  protected:
    ~ValueFixture() override {
        for (kelto_value &v : vals)
            keltoMemObjRelease(&v);
    }
    kelto_value *New() {
        vals.emplace_back();
        keltoMemObjInit(&vals.back(), mem.get());
        return &vals.back();
    }
    kelto_value *Str(const std::string &s) {
        kelto_value *v = New();
        kelto_value_string(v, s.data(), int(s.size()));
        return v;
    }
    // The text form (converting the value in place).
    static std::string Text(kelto_value *v) {
        int n = -1;
        const char *z = kelto_value_to_string(v, &n);
        EXPECT_EQ(std::strlen(z), size_t(n)); // NUL-terminated, NUL not counted
        return std::string(z, size_t(n));
    }

    TestBackend mem;
    std::deque<kelto_value> vals; // its elements keep their addresses as it grows
};

#endif
