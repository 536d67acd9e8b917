// Arrays: appends, lookups, walks and the cursor, growth of the buckets, reference counting and
// the JSON text of nested arrays.
#include "values/hashmap.h"

#include "tests/support/chain_stats.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks the array API built on kelto_hashmap, from the public calls down to the bucket table and
// reference count inside the map. The helpers build arrays and read them back in two ways: Json()
// encodes into a separate blob and leaves the value an array, while Text() on an array turns that
// value into its JSON string. A test that still needs the array afterwards must therefore use
// Json(). Memory tests take a backend usage snapshot, do their work and expect the same usage
// again, so temporaries that own bytes have to be released in between.
class ArrayTest : public ValueFixture {
  protected:
    // The value takes over the reference the new map starts with, so nRef is 1 here and becomes 2
    // with the first shared copy.
    kelto_value *NewArray() {
        kelto_value *v = New();
        kelto_hashmap *pMap = keltoHashmapNew(mem.get());
        EXPECT_NE(nullptr, pMap);
        keltoMemObjSetArray(v, pMap);
        return v;
    }
    kelto_value *Int(kelto_int64 i) {
        kelto_value *v = New();
        kelto_value_int64(v, i);
        return v;
    }
    // ASSERT_EQ needs a void function and leaves only this helper when it fails; the calling test
    // goes on.
    void Append(kelto_value *pArray, kelto_value *pElem) {
        ASSERT_EQ(KELTO_OK, kelto_array_insert(pArray, pElem));
    }
    // Appends a string through a temporary value that is released again.
    void AppendText(kelto_value *pArray, const std::string &s) {
        kelto_value v;
        keltoMemObjInit(&v, mem.get());
        kelto_value_string(&v, s.data(), int(s.size()));
        Append(pArray, &v);
        // The insert made its own copy of the bytes, so the temporary can go at once. Left alive,
        // its string would still count in the tests that compare backend usage.
        keltoMemObjRelease(&v);
    }
    // The JSON text without changing the array value.
    static std::string Json(kelto_value *v) {
        // The output blob uses the allocator of the value being printed, and the guard must
        // outlive the std::string copy made from its bytes.
        OvBlobGuard out(v->sBlob.pAllocator);
        EXPECT_EQ(KELTO_OK, VmJsonEncode(v, out.Get()));
        return std::string(reinterpret_cast<char *>(out.sBlob.pData), out.sBlob.nByte);
    }
    static std::vector<std::string> Walk(kelto_value *pArray) {
        std::vector<std::string> seen;
        EXPECT_EQ(KELTO_OK, kelto_array_walk(
                                pArray,
                                [](kelto_value *e, void *p) {
                                    // The walk takes a plain function pointer, so the lambda
                                    // captures nothing and reaches the vector through the user
                                    // pointer. Returning 0 keeps the walk going.
                                    static_cast<std::vector<std::string> *>(p)->push_back(Text(e));
                                    return 0;
                                },
                                &seen));
        return seen;
    }
};

TEST_F(ArrayTest, AppendFetchWalk) {
    kelto_value *a = NewArray();
    for (const char *z : {"a", "b", "c"})
        Append(a, Str(z));
    EXPECT_EQ(3u, kelto_array_count(a));
    ASSERT_NE(nullptr, kelto_array_fetch(a, 1));
    EXPECT_EQ("b", Text(kelto_array_fetch(a, 1)));
    // Index 3 is one past the last of three elements.
    EXPECT_EQ(nullptr, kelto_array_fetch(a, 3));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Walk(a));
    // An empty array has no buckets yet, so this lookup must cope with a table of size zero.
    EXPECT_EQ(nullptr, kelto_array_fetch(NewArray(), 0));
}

TEST_F(ArrayTest, ElementsAreCopies) {
    kelto_value *a = NewArray();
    kelto_value *s = Str("abc");
    Append(a, s);
    // Overwriting and then releasing the source shows that the stored element shares nothing with
    // it.
    kelto_value_string(s, "def", 3);
    kelto_value_release(s);
    EXPECT_EQ("abc", Text(kelto_array_fetch(a, 0)));
    Append(a, nullptr); // a null element
    EXPECT_TRUE(kelto_value_is_null(kelto_array_fetch(a, 1)));
    EXPECT_EQ("[\"abc\",null]", Json(a));
}

TEST_F(ArrayTest, CursorWalksInOrderThenStops) {
    kelto_value *a = NewArray();
    EXPECT_EQ(nullptr, kelto_array_next_elem(a));
    for (kelto_int64 i : {10, 20, 30})
        Append(a, Int(i));
    // The first append put the cursor on the first element.
    EXPECT_EQ(10, kelto_value_to_int64(kelto_array_next_elem(a)));
    // The read above moved the cursor on to 20; without the reset the loop would start there
    // instead of at 10.
    EXPECT_EQ(KELTO_OK, kelto_array_reset(a));
    for (kelto_int64 i : {10, 20, 30}) {
        kelto_value *e = kelto_array_next_elem(a);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(i, kelto_value_to_int64(e));
    }
    EXPECT_EQ(nullptr, kelto_array_next_elem(a));
    Append(a, Int(40)); // appends do not move a cursor that ran off the end
    EXPECT_EQ(nullptr, kelto_array_next_elem(a));
}

TEST_F(ArrayTest, WalkStopsWhenTheCallbackAsks) {
    kelto_value *a = NewArray();
    for (kelto_int64 i : {1, 2, 3})
        Append(a, Int(i));
    int nCalls = 0;
    auto xStopAtTwo = [](kelto_value *e, void *p) {
        ++*static_cast<int *>(p);
        return kelto_value_to_int(e) == 2 ? 1 : 0;
    };
    // A nonzero return from the callback ends the walk with KELTO_ABORT. The element 2 is the
    // second one, so the callback runs twice and never sees 3.
    EXPECT_EQ(KELTO_ABORT, kelto_array_walk(a, xStopAtTwo, &nCalls));
    EXPECT_EQ(2, nCalls);
    EXPECT_EQ(KELTO_CORRUPT, kelto_array_walk(a, nullptr, nullptr));
}

TEST_F(ArrayTest, NonArraysAndNullPointersAreRefused) {
    kelto_value *s = Str("abc");
    for (kelto_value *v : {s, static_cast<kelto_value *>(nullptr)}) {
        EXPECT_EQ(KELTO_CORRUPT, kelto_array_insert(v, s));
        EXPECT_EQ(0u, kelto_array_count(v));
        EXPECT_EQ(nullptr, kelto_array_fetch(v, 0));
        EXPECT_EQ(KELTO_CORRUPT, kelto_array_walk(
                                     v, [](kelto_value *, void *) { return 0; }, nullptr));
        // Unlike insert and walk, a reset reports success even for a string or a null pointer.
        EXPECT_EQ(KELTO_OK, kelto_array_reset(v));
        EXPECT_EQ(nullptr, kelto_array_next_elem(v));
    }
    EXPECT_EQ("abc", Text(s));
}

TEST_F(ArrayTest, BucketsDoubleWhenThe49thElementArrives) {
    kelto_value *a = NewArray();
    kelto_hashmap *pMap = a->x.pMap;
    EXPECT_EQ(0u, pMap->sChains.nBucket);
    for (int i = 0; i < 49; i++) {
        Append(a, Int(i * 7));
        // The table holds up to three elements per bucket: 16 * 3 = 48. At i = 47 the 48th element
        // still fits, and at i = 48 the 49th doubles the table to 32.
        EXPECT_EQ(i < 48 ? 16u : 32u, pMap->sChains.nBucket) << "after " << i + 1;
    }
    // Reading back every index after the growth shows that the nodes linked under 16 buckets are
    // found again under 32.
    for (unsigned i = 0; i < 49; i++) {
        kelto_value *e = kelto_array_fetch(a, i);
        ASSERT_NE(nullptr, e) << i;
        EXPECT_EQ(kelto_int64(i) * 7, kelto_value_to_int64(e));
    }
}

TEST_F(ArrayTest, ManyAppendsStayFindable) {
    kelto_value *a = NewArray();
    constexpr unsigned kCount = 5000;
    for (unsigned i = 0; i < kCount; i++)
        Append(a, Int(i));
    // 1024 buckets carry 3 * 1024 = 3072 elements, too few for 5000; 2048 carry 6144.
    EXPECT_EQ(2048u, a->x.pMap->sChains.nBucket);
    for (unsigned i = 0; i < kCount; i += 97) {
        EXPECT_EQ(kelto_int64(i), kelto_value_to_int64(kelto_array_fetch(a, i)));
    }
}

TEST_F(ArrayTest, IndexesSpreadOverTheBuckets) {
    // Lookups stay short for large arrays: no chain holds more than a few of 65536 indexes.
    kelto_value *a = NewArray();
    for (unsigned i = 0; i < 65536; i++)
        Append(a, nullptr);
    const OvBuckets<kelto_hashmap_node> &chains = a->x.pMap->sChains;
    // 16384 buckets would be full at 49152 elements, so 65536 need 32768. That is a mean of two
    // per chain, and the limit of 8 below leaves room for uneven spreading.
    ASSERT_EQ(32768u, chains.nBucket);
    uint32_t nLongest = 0;
    for (uint32_t b = 0; b < chains.nBucket; b++) {
        uint32_t n = 0;
        for (kelto_hashmap_node *p = chains.apBucket[b]; p; p = p->pNextCollide)
            n++;
        nLongest = std::max(nLongest, n);
    }
    EXPECT_LE(nLongest, 8u);
}

// A million elements: the buckets keep doubling and an index is found on a chain of about the
// load factor.
TEST_F(ArrayTest, AMillionElementsKeepChainsAtTheLoadFactor) {
    kelto_value *a = NewArray();
    constexpr unsigned kCount = 1000000;
    for (unsigned i = 0; i < kCount; i++)
        Append(a, nullptr);
    const OvBuckets<kelto_hashmap_node> &chains = a->x.pMap->sChains;
    const ChainStats s =
        StatsOfChains(chains, [](const kelto_hashmap_node *p) { return p->nHash; });
    // The last argument is the load factor. 262144 buckets are full at 786432 elements, so a
    // million end up in 524288, about 1.9 per bucket.
    ExpectChainsNearTheLoad(s, kCount, 3);
    for (unsigned i = 0; i < kCount; i += 9973) {
        kelto_value *e = kelto_array_fetch(a, i);
        ASSERT_NE(nullptr, e) << i;
        EXPECT_TRUE(kelto_value_is_null(e));
    }
    EXPECT_EQ(nullptr, kelto_array_fetch(a, kCount));
}

TEST_F(ArrayTest, CopiesShareTheArrayUntilTheLastRelease) {
    mem.WarmPool();
    // Taken after the pool is warmed and before the first array exists, so the final comparison
    // covers everything the arrays acquire.
    const BackendUsage before = UsageOf(*mem.get());
    kelto_value *a = NewArray();
    AppendText(a, std::string(50, 's'));
    kelto_value *inner = NewArray();
    AppendText(inner, "nested");
    Append(a, inner);
    kelto_value_release(inner); // the outer array keeps the inner one
    // With the string and the nested array this makes 62 elements, past the 48 that 16 buckets
    // carry.
    for (int i = 0; i < 60; i++)
        Append(a, Int(i)); // grows the buckets once

    kelto_value *copy = New();
    ASSERT_EQ(KELTO_OK, keltoMemObjStore(a, copy));
    // Storing an array value shares the map instead of copying its elements; both values now point
    // to the same one.
    EXPECT_EQ(2, a->x.pMap->nRef);
    // Drops the count to 1, so the map must survive with all 62 elements.
    kelto_value_release(a);
    ASSERT_TRUE(kelto_value_is_array(copy));
    EXPECT_EQ(62u, kelto_array_count(copy));
    EXPECT_EQ("[\"nested\"]", Json(kelto_array_fetch(copy, 1)));

    // Overwriting the last holder frees the array, its elements and the nested array.
    kelto_value_int(copy, 1);
    // The value objects from New() and Int() are still unreleased here, so what this compares is
    // the storage of the arrays and their contents.
    EXPECT_EQ(before, UsageOf(*mem.get()));
}

TEST_F(ArrayTest, ConversionsDropTheReference) {
    mem.WarmPool();
    const BackendUsage before = UsageOf(*mem.get());
    struct Case {
        int (*xConvert)(kelto_value *);
        // As a number an array gives its element count, here 2; as a boolean it gives 1 unless it
        // is empty.
        kelto_int64 iWant;
    } aCase[] = {
        {[](kelto_value *v) { return int(kelto_value_to_int64(v)); }, 2},
        {[](kelto_value *v) { return int(kelto_value_to_double(v)); }, 2},
        {[](kelto_value *v) { return kelto_value_to_bool(v); }, 1},
    };
    for (const Case &c : aCase) {
        kelto_value *a = NewArray();
        AppendText(a, "x");
        Append(a, nullptr);
        EXPECT_EQ(c.iWant, c.xConvert(a));
        EXPECT_FALSE(kelto_value_is_array(a));
        // The conversion replaced the array in place and gave up its only reference, so map, nodes
        // and string bytes are already gone without a release of the value.
        EXPECT_EQ(before, UsageOf(*mem.get()));
    }
    kelto_value *a = NewArray();
    EXPECT_EQ(0, kelto_value_to_bool(a)); // empty
    kelto_value *b = NewArray();
    Append(b, Int(1));
    EXPECT_EQ("[1]", Text(b));
    EXPECT_TRUE(kelto_value_is_string(b));
    // After Text() the value owns the JSON string, which has to be released before usage can match
    // the snapshot.
    kelto_value_release(b);
    EXPECT_EQ(before, UsageOf(*mem.get()));
}

TEST_F(ArrayTest, JsonText) {
    kelto_value *a = NewArray();
    Append(a, Int(1));
    Append(a, Str("x"));
    Append(a, nullptr);
    kelto_value *t = New();
    kelto_value_bool(t, 1);
    Append(a, t);
    kelto_value *inner = NewArray();
    Append(inner, Int(2));
    Append(a, inner);
    EXPECT_EQ("[1,\"x\",null,true,[2]]", Json(a));
    // Printing reads the elements without converting them: the same text every time.
    EXPECT_EQ("[1,\"x\",null,true,[2]]", Json(a));
    // A conversion during printing would have left a string in element 0.
    EXPECT_TRUE(kelto_value_is_int(kelto_array_fetch(a, 0)));

    struct Case {
        std::vector<std::string> aElem;
        const char *zWant;
    } aCase[] = {
        {{"x", "7"}, "[\"x\",\"7\"]"}, // strings that look like numbers stay quoted
        {{"a\"b"}, "[\"a\\\"b\"]"},
        {{"back\\slash"}, "[\"back\\\\slash\"]"},
        {{"line\nbreak\x01\xC3\xA9"}, "[\"line\nbreak\x01\xC3\xA9\"]"}, // other bytes as they are
        {{}, "[]"},
    };
    for (const Case &c : aCase) {
        kelto_value *v = NewArray();
        for (const std::string &s : c.aElem)
            Append(v, Str(s));
        // Text() turns v into a string, which is fine because each case builds a fresh array.
        EXPECT_EQ(c.zWant, Text(v));
    }
    kelto_value *n = NewArray();
    Append(n, Int(1));
    Append(n, Int(-2));
    kelto_value *r = New();
    kelto_value_double(r, 0.25);
    Append(n, r);
    Append(n, NewArray());
    Append(n, Int(3));
    EXPECT_EQ("[1,-2,0.25,[],3]", Text(n));
}

TEST_F(ArrayTest, JsonLeavesOutElementsNestedDeeperThan32) {
    // Level k holds the integer k and the array of level k + 1, down to level 40.
    kelto_value *aLevel[41];
    for (int k = 1; k <= 40; k++)
        aLevel[k] = NewArray();
    // Works from the innermost level outwards, so each array is complete before its parent takes
    // it. The integer goes in first, which gives the text "[k," ahead of the nested array.
    for (int k = 40; k >= 1; k--) {
        Append(aLevel[k], Int(k));
        if (k < 40)
            Append(aLevel[k], aLevel[k + 1]);
    }
    std::string want;
    for (int k = 1; k <= 32; k++)
        want += "[" + std::to_string(k) + ",";
    // Level 33 still prints its brackets but none of its elements, hence the "[]"; the 32 levels
    // around it then close.
    want += "[]" + std::string(32, ']');
    EXPECT_EQ(want, Json(aLevel[1]));
}

TEST_F(ArrayTest, SelfContainingArrayPrintsToTheDepthLimit) {
    kelto_value *a = NewArray();
    // The element refers to the same map as the value itself, so the count rises to 2 and the
    // nesting has no end.
    Append(a, a);
    EXPECT_EQ(2, a->x.pMap->nRef);
    // The same limit as above: 32 full levels and an empty 33rd give 33 opening and 33 closing
    // brackets.
    EXPECT_EQ(std::string(33, '[') + std::string(33, ']'), Text(a));
    EXPECT_TRUE(kelto_value_is_string(a));
}

TEST_F(ArrayTest, OutOfMemoryLeavesTheArrayUnchanged) {
    mem.WarmPool();
    kelto_value *a = NewArray();
    kelto_value *s = Str(std::string(30, 'z'));
    // Taken after the array and the string exist, so any difference later comes from the failed
    // inserts alone.
    const BackendUsage before = UsageOf(*mem.get());
    // The element's bytes are copied, then the first bucket array cannot be made.
    FailingAlloc::sAllowed = 1;
    EXPECT_EQ(KELTO_NOMEM, kelto_array_insert(a, s));
    // The element's bytes cannot be copied.
    FailingAlloc::sAllowed = 0;
    EXPECT_EQ(KELTO_NOMEM, kelto_array_insert(a, s));
    FailingAlloc::sAllowed = -1;
    EXPECT_EQ(0u, kelto_array_count(a));
    // A failed insert must not use up an index, or the next element would not land at 0.
    EXPECT_EQ(0, a->x.pMap->iNextIdx);
    EXPECT_EQ(nullptr, kelto_array_next_elem(a));
    // The first failure came after the element's bytes had been copied, so this also shows that
    // the copy was given back.
    EXPECT_EQ(before, UsageOf(*mem.get()));

    // A failed growth of existing buckets is ignored: chains just get longer.
    for (int i = 0; i < 48; i++)
        Append(a, Int(i));
    FailingAlloc::sAllowed = 0;
    // The 49th element asks for 32 buckets and cannot have them, yet it is linked into the
    // existing 16.
    EXPECT_EQ(KELTO_OK, kelto_array_insert(a, Int(48)));
    FailingAlloc::sAllowed = -1;
    EXPECT_EQ(16u, a->x.pMap->sChains.nBucket);
    for (unsigned i = 0; i < 49; i++)
        EXPECT_EQ(kelto_int64(i), kelto_value_to_int64(kelto_array_fetch(a, i)));
    // The count is still above 48, so growth is tried again, and one doubling is enough for 50
    // elements.
    Append(a, Int(49)); // the next append grows
    EXPECT_EQ(32u, a->x.pMap->sChains.nBucket);
    EXPECT_EQ(50u, kelto_array_count(a));
}

} // namespace
