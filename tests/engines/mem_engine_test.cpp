// The "mem" engine driven through its method table, with an instance and cursor laid out as the
// pager lays them out and a page-service table that only records error messages.
#include "core/library.h"
#include "engines/mem_engine.h"
#include "tests/support/counting_alloc.h"
#include "tests/support/chain_stats.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The calls into the engine in these tests go through this alias of the method table, so they
// exercise the slots the pager would use.
const kelto_kv_methods &M = sMemStore;

// Raw allocation methods over the default ones that can be told to fail after N more successful
// allocations or reallocations. Frees always go through, so blocks mix freely.
int gnAllocsLeft = -1; // -1: never fail
void *FailingAlloc(unsigned int n) {
    // The test for 0 comes before the decrement, so the counter rests at 0 and failure persists
    // until a test sets -1 again.
    if (gnAllocsLeft == 0)
        return nullptr;
    if (gnAllocsLeft > 0)
        gnAllocsLeft--;
    return sOSAllocMethods.xAlloc(n);
}
void *FailingRealloc(void *p, unsigned int n) {
    if (gnAllocsLeft == 0)
        return nullptr;
    if (gnAllocsLeft > 0)
        gnAllocsLeft--;
    return sOSAllocMethods.xRealloc(p, n);
}
const OvMemMethods kFailingMethods = {
    FailingAlloc, FailingRealloc, sOSAllocMethods.xFree, sOSAllocMethods.xChunkSize, nullptr,
    nullptr,      nullptr,
};

// Appends by length, so zero bytes inside a key survive and a count of 0 adds nothing. Callers
// pass a fresh string, as several calls on one string would run together. The 0 it returns reaches
// the caller as the accessor's result, which the helpers compare with KELTO_OK.
int CollectBytes(const void *pData, unsigned int nLen, void *pUser) {
    EXPECT_NE(nullptr, pData);
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(pData), nLen);
    return 0;
}

class MemEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        // The library has to be up before keltoLibBackend() is asked for the parent allocator
        // below.
        ASSERT_EQ(KELTO_OK, kelto_lib_init());
        io_ = {};
        io_.pHandle = this;
        io_.pMethods = &M;
        io_.xErr = RecordErr;
        io_.pMemParent = keltoLibBackend();
        // As the pager does: zero-filled instance and cursor, headers set, then the init calls.
        pEngine_ = static_cast<kelto_kv_engine *>(calloc(1, size_t(M.szKv)));
        // The block is M.szKv bytes, the size of the whole store, while the pointer type shows
        // just the public header at its start.
        pEngine_->pIo = &io_;
        ASSERT_EQ(KELTO_OK, M.xInit(pEngine_, 4096));
        pCursor_ = static_cast<kelto_kv_cursor *>(calloc(1, size_t(M.szCursor)));
        // The owner must be in place before xCursorInit, which enrols the cursor with this store
        // so that it can follow records that move.
        pCursor_->pStore = pEngine_;
        M.xCursorInit(pCursor_);
    }

    void TearDown() override {
        // The counter is global and a failed ASSERT can leave a test early, so it is reset here to
        // keep an armed failure out of the next test.
        gnAllocsLeft = -1;
        // The release works on the instance, so it runs before the instance and cursor blocks are
        // freed.
        M.xRelease(pEngine_);
        free(pCursor_);
        free(pEngine_);
    }

    static int RecordErr(void *pHandle, const char *zMsg) {
        // pHandle is the fixture pointer that SetUp put into io_. The message is copied into a
        // std::string, so the test doesn't depend on how long zMsg lives.
        static_cast<MemEngine *>(pHandle)->errors_.push_back(zMsg);
        return KELTO_OK;
    }

    // The cast relies on the store beginning with the public engine header; the cursor cast below
    // relies on the same layout.
    MemHashStore *engine() { return reinterpret_cast<MemHashStore *>(pEngine_); }
    // The result is good only until the next write to that record, which may move it to another
    // cell, so tests call this again after a write.
    MemHashRecord *current() { return reinterpret_cast<MemHashCursor *>(pCursor_)->pCur; }

    int Put(const std::string &k, const std::string &v) {
        return M.xReplace(pEngine_, k.data(), int(k.size()), v.data(), kelto_int64(v.size()));
    }
    int Append(const std::string &k, const std::string &v) {
        return M.xAppend(pEngine_, k.data(), int(k.size()), v.data(), kelto_int64(v.size()));
    }
    // Moves the fixture's one shared cursor. Get and Delete go through here, so they lose whatever
    // position a test had set up.
    int Seek(const std::string &k) {
        return M.xSeek(pCursor_, k.data(), int(k.size()), KELTO_CURSOR_MATCH_EXACT);
    }
    // A missed seek hands back its own code and deletes nothing. After a successful delete the
    // cursor stands on the next newer record, or on none.
    int Delete(const std::string &k) {
        int rc = Seek(k);
        return rc == KELTO_OK ? M.xDelete(pCursor_) : rc;
    }
    std::string CurrentKey() {
        std::string s;
        EXPECT_EQ(KELTO_OK, M.xKey(pCursor_, CollectBytes, &s));
        return s;
    }
    // The data of a record, or "<missing>".
    std::string Get(const std::string &k) {
        if (Seek(k) != KELTO_OK)
            return "<missing>";
        std::string s;
        EXPECT_EQ(KELTO_OK, M.xData(pCursor_, CollectBytes, &s));
        // Starts at -1, which no string size equals, so a call that reports success without
        // writing the length is caught.
        kelto_int64 n = -1;
        EXPECT_EQ(KELTO_OK, M.xDataLength(pCursor_, &n));
        EXPECT_EQ(kelto_int64(s.size()), n);
        return s;
    }
    // Walks from the oldest record to the newest. The step off the newest record still answers
    // KELTO_OK and just makes the cursor invalid, which is why each xNext in the loop can be
    // expected to succeed. The shared cursor is invalid afterwards.
    std::vector<std::string> KeysForward() {
        std::vector<std::string> keys;
        EXPECT_EQ(KELTO_OK, M.xFirst(pCursor_));
        while (M.xValid(pCursor_)) {
            keys.push_back(CurrentKey());
            EXPECT_EQ(KELTO_OK, M.xNext(pCursor_));
        }
        return keys;
    }
    std::vector<std::string> KeysBackward() {
        std::vector<std::string> keys;
        EXPECT_EQ(KELTO_OK, M.xLast(pCursor_));
        while (M.xValid(pCursor_)) {
            // Inserting at the front turns the newest-to-oldest walk round, so the result can be
            // compared with the same list as KeysForward.
            keys.insert(keys.begin(), CurrentKey());
            EXPECT_EQ(KELTO_OK, M.xPrev(pCursor_));
        }
        return keys;
    }
    // Packs the variable arguments into the va_list that xConfig takes. Arguments pass
    // unconverted, so a null function pointer must be cast to its full type by the caller.
    int Config(int iVerb, ...) {
        va_list ap;
        va_start(ap, iVerb);
        int rc = M.xConfig(pEngine_, iVerb, ap);
        va_end(ap);
        return rc;
    }
    // Every record sits in the chain its hash selects, and the chains hold nRecord records.
    void ExpectChainsConsistent() {
        // The mask picks a chain only because the bucket count is a power of two: with 64 buckets,
        // hash 130 belongs in chain 130 & 63 = 2. Comparing the total with nRecord then catches
        // records that dropped out of their chain or were linked twice.
        const OvBuckets<MemHashRecord> &c = engine()->sChains;
        uint32_t nSeen = 0;
        for (uint32_t b = 0; b < c.nBucket; b++) {
            for (MemHashRecord *p = c.apBucket[b]; p; p = p->pNextCollide) {
                EXPECT_EQ(b, p->nHash & (c.nBucket - 1));
                nSeen++;
            }
        }
        EXPECT_EQ(engine()->nRecord, nSeen);
    }

    // The engine keeps a pointer to this member, so it has to outlive xRelease.
    kelto_kv_io io_;
    kelto_kv_engine *pEngine_ = nullptr;
    kelto_kv_cursor *pCursor_ = nullptr;
    std::vector<std::string> errors_;
};

using Keys = std::vector<std::string>;

TEST_F(MemEngine, FreshInstanceIsEmptyWithSixtyFourBuckets) {
    EXPECT_EQ(64u, engine()->sChains.nBucket);
    EXPECT_EQ(0u, engine()->nRecord);
    EXPECT_EQ(0, M.xValid(pCursor_));
    EXPECT_EQ(KELTO_OK, M.xFirst(pCursor_));
    EXPECT_EQ(0, M.xValid(pCursor_));
    // With no current record a step reports KELTO_EOF, whereas xFirst on an empty store succeeds
    // and leaves the cursor invalid.
    EXPECT_EQ(KELTO_EOF, M.xNext(pCursor_));
    // These two slots are empty in the table, so a caller has to test them before calling.
    EXPECT_EQ(nullptr, M.xOpen);
    EXPECT_EQ(nullptr, M.xCursorRelease);
}

TEST_F(MemEngine, IterationKeepsCreationOrderThroughReplaceAppendAndDelete) {
    for (const char *k : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(KELTO_OK, Put(k, std::string("v") + k));
    ASSERT_EQ(KELTO_OK, Put("b", "a much longer value")); // new buffer
    ASSERT_EQ(KELTO_OK, Put("a", "VA"));                  // same length
    ASSERT_EQ(KELTO_OK, Append("c", "++"));
    EXPECT_EQ((Keys{"a", "b", "c", "d", "e"}), KeysForward());

    // The three deletions unlink from the middle and from both ends of the list, each of which
    // repairs different links.
    ASSERT_EQ(KELTO_OK, Delete("c"));
    ASSERT_EQ(KELTO_OK, Delete("a")); // the oldest
    ASSERT_EQ(KELTO_OK, Delete("e")); // the newest
    // Comes after the newest record was removed, so "f" must be linked behind "d", the new end of
    // the list.
    ASSERT_EQ(KELTO_OK, Put("f", "vf"));
    EXPECT_EQ((Keys{"b", "d", "f"}), KeysForward());
    EXPECT_EQ((Keys{"b", "d", "f"}), KeysBackward());
    EXPECT_EQ("a much longer value", Get("b"));
    EXPECT_EQ("vd", Get("d"));
    EXPECT_EQ("<missing>", Get("c"));
    EXPECT_EQ(3u, engine()->nRecord);
    ExpectChainsConsistent();
}

TEST_F(MemEngine, DeleteMovesTheCursorToTheNewerNeighbour) {
    for (const char *k : {"a", "b", "c"})
        ASSERT_EQ(KELTO_OK, Put(k, "x"));
    ASSERT_EQ(KELTO_OK, Seek("a"));
    ASSERT_EQ(KELTO_OK, M.xDelete(pCursor_));
    // The cursor moved by itself: after "a" is deleted it stands on "b" without a seek, so a loop
    // that deletes must not also step.
    ASSERT_EQ(1, M.xValid(pCursor_));
    EXPECT_EQ("b", CurrentKey());

    ASSERT_EQ(KELTO_OK, Seek("c"));
    ASSERT_EQ(KELTO_OK, M.xDelete(pCursor_)); // the newest: nothing newer
    EXPECT_EQ(0, M.xValid(pCursor_));
    // Deleting with no current record is KELTO_NOTFOUND, unlike the steps and accessors, which
    // report KELTO_EOF.
    EXPECT_EQ(KELTO_NOTFOUND, M.xDelete(pCursor_));

    // The survivor is both ends of the list.
    EXPECT_EQ(engine()->pFirst, engine()->pLast);
    ASSERT_EQ(KELTO_OK, M.xFirst(pCursor_));
    // Removing the last record must clear both end pointers, or the next insertion would link to a
    // freed cell.
    ASSERT_EQ(KELTO_OK, M.xDelete(pCursor_));
    EXPECT_EQ(nullptr, engine()->pFirst);
    EXPECT_EQ(nullptr, engine()->pLast);
    EXPECT_EQ(0u, engine()->nRecord);
    EXPECT_EQ(Keys{}, KeysForward());
}

TEST_F(MemEngine, StepsPastEitherEndLeaveTheCursorInvalidThenReportEof) {
    ASSERT_EQ(KELTO_OK, Put("a", "1"));
    ASSERT_EQ(KELTO_OK, Put("b", "2"));
    ASSERT_EQ(KELTO_OK, M.xLast(pCursor_));
    EXPECT_EQ("b", CurrentKey());
    // Leaving the list takes two answers: the step off the end succeeds and invalidates the
    // cursor, and the step after that reports KELTO_EOF.
    EXPECT_EQ(KELTO_OK, M.xNext(pCursor_));
    EXPECT_EQ(0, M.xValid(pCursor_));
    EXPECT_EQ(KELTO_EOF, M.xNext(pCursor_));
    // An invalid cursor doesn't remember which end it left by, so stepping back from beyond "b"
    // does not return to "b".
    EXPECT_EQ(KELTO_EOF, M.xPrev(pCursor_));

    // A reset puts the cursor on the oldest record, from which one step back leaves the list
    // again.
    ASSERT_EQ(KELTO_OK, M.xReset(pCursor_));
    EXPECT_EQ("a", CurrentKey());
    EXPECT_EQ(KELTO_OK, M.xPrev(pCursor_));
    EXPECT_EQ(0, M.xValid(pCursor_));
    EXPECT_EQ(KELTO_EOF, M.xPrev(pCursor_));
}

TEST_F(MemEngine, SeekMissInvalidatesTheCursorForEveryAccessor) {
    ASSERT_EQ(KELTO_OK, Put("key", "data"));
    // The cursor starts on a real record, so the first miss below has a position to take away.
    ASSERT_EQ(KELTO_OK, Seek("key"));
    // A prefix, an extension and a different byte all miss.
    for (const char *k : {"ke", "keys", "kez"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(KELTO_NOTFOUND, Seek(k));
        EXPECT_EQ(0, M.xValid(pCursor_));
        // The outputs start at values no accessor would report, which lets the checks below prove
        // that a failing call writes nothing.
        int nKey = -1;
        kelto_int64 nData = -1;
        std::string s;
        EXPECT_EQ(KELTO_EOF, M.xKeyLength(pCursor_, &nKey));
        EXPECT_EQ(KELTO_EOF, M.xDataLength(pCursor_, &nData));
        EXPECT_EQ(KELTO_EOF, M.xKey(pCursor_, CollectBytes, &s));
        EXPECT_EQ(KELTO_EOF, M.xData(pCursor_, CollectBytes, &s));
        EXPECT_EQ(-1, nKey);
        EXPECT_EQ(-1, nData);
        EXPECT_EQ("", s);
    }
    // Lengths of 0 and below simply miss, although the pointer names the bytes of a stored key.
    EXPECT_EQ(KELTO_NOTFOUND, M.xSeek(pCursor_, "key", 0, KELTO_CURSOR_MATCH_EXACT));
    EXPECT_EQ(KELTO_NOTFOUND, M.xSeek(pCursor_, "key", -3, KELTO_CURSOR_MATCH_EXACT));
}

TEST_F(MemEngine, AccessorsReportTheCurrentRecordAndPassTheConsumerAnswerThrough) {
    // The explicit length of 3 keeps the byte after the embedded zero; built from the bare literal
    // the key would be just "k".
    ASSERT_EQ(KELTO_OK, Put(std::string("k\0y", 3), "payload"));
    ASSERT_EQ(KELTO_OK, Seek(std::string("k\0y", 3)));
    int nKey = 0;
    ASSERT_EQ(KELTO_OK, M.xKeyLength(pCursor_, &nKey));
    EXPECT_EQ(3, nKey);
    EXPECT_EQ(std::string("k\0y", 3), CurrentKey());
    // 7 is an arbitrary answer, chosen to differ from the consumer's usual 0. It must come back
    // from xKey and xData unchanged.
    auto stop = [](const void *, unsigned int, void *) { return 7; };
    EXPECT_EQ(7, M.xKey(pCursor_, stop, nullptr));
    EXPECT_EQ(7, M.xData(pCursor_, stop, nullptr));
}

TEST_F(MemEngine, ReplaceKeepsTheRecordInItsCellWhileItsSizeClassHolds) {
    ASSERT_EQ(KELTO_OK, Put("k", "hello"));
    ASSERT_EQ(KELTO_OK, Seek("k"));
    MemHashRecord *pBefore = current();
    ASSERT_EQ(KELTO_OK, Put("k", "world"));
    // The cursor was not sought again, so this shows both that the record kept its cell and that
    // the cursor still points at it.
    EXPECT_EQ(pBefore, current());
    EXPECT_EQ("world", Get("k"));

    // The caller may hand the record its own bytes back.
    ASSERT_EQ(KELTO_OK, Seek("k"));
    // Source and destination are the same bytes here, so the write must not clear or free the cell
    // before reading from it.
    ASSERT_EQ(KELTO_OK, M.xReplace(pEngine_, "k", 1, MemHashRecordData(current()) + 0, 5));
    EXPECT_EQ("world", Get("k"));
    // The source starts one byte into the destination, so the two ranges overlap and the copy has
    // to cope with that: "world" becomes "orld".
    ASSERT_EQ(KELTO_OK, M.xReplace(pEngine_, "k", 1, MemHashRecordData(current()) + 1, 4));
    EXPECT_EQ("orld", Get("k"));
    EXPECT_EQ(pBefore, current()); // a byte fewer: still the same size class

    ASSERT_EQ(KELTO_OK, Put("k", "hi"));
    EXPECT_EQ("hi", Get("k"));
    ASSERT_EQ(KELTO_OK, Seek("k"));
    EXPECT_EQ(2u, current()->nDataLen);
    // Empty data is a value, not a deletion: Get returns "" where a deleted key would give
    // "<missing>".
    ASSERT_EQ(KELTO_OK, Put("k", ""));
    EXPECT_EQ("", Get("k"));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(MemEngine, ZeroLengthDataTakesNoBytesAndStillAppends) {
    ASSERT_EQ(KELTO_OK, M.xReplace(pEngine_, "e", 1, nullptr, 0));
    ASSERT_EQ(KELTO_OK, Seek("e"));
    EXPECT_EQ(0u, current()->nDataLen);
    // The cell must be of the size class that a one-byte key without data calls for, so empty data
    // costs no extra room.
    EXPECT_TRUE(OvMemBackendPoolFits(current(), uint32_t(MemHashRecordBytes(1, 0))));
    kelto_int64 n = -1;
    ASSERT_EQ(KELTO_OK, M.xDataLength(pCursor_, &n));
    EXPECT_EQ(0, n);
    // The consumer is still called once, with a valid pointer and a count of 0.
    int nCalls = 0;
    auto count = [](const void *p, unsigned int nLen, void *pUser) {
        EXPECT_NE(nullptr, p);
        EXPECT_EQ(0u, nLen);
        ++*static_cast<int *>(pUser);
        return 0;
    };
    ASSERT_EQ(KELTO_OK, M.xData(pCursor_, count, &nCalls));
    EXPECT_EQ(1, nCalls);

    // Three appends cover nothing onto nothing, bytes onto nothing, and bytes onto bytes.
    ASSERT_EQ(KELTO_OK, Append("e", ""));
    EXPECT_EQ("", Get("e"));
    ASSERT_EQ(KELTO_OK, Append("e", "abc"));
    EXPECT_EQ("abc", Get("e"));
    ASSERT_EQ(KELTO_OK, Append("e", "de"));
    EXPECT_EQ("abcde", Get("e"));

    // An append of no bytes still creates the missing record.
    ASSERT_EQ(KELTO_OK, Append("fresh", ""));
    EXPECT_EQ("", Get("fresh"));
    // Data bytes without a pointer cannot be stored.
    EXPECT_EQ(KELTO_INVALID, M.xReplace(pEngine_, "x", 1, nullptr, 3));
    EXPECT_EQ(KELTO_INVALID, M.xAppend(pEngine_, "e", 1, nullptr, 3));
    EXPECT_EQ("abcde", Get("e"));
}

TEST_F(MemEngine, AppendCreatesMissingRecordsAtTheNewestEnd) {
    ASSERT_EQ(KELTO_OK, Put("old", "1"));
    ASSERT_EQ(KELTO_OK, Append("new", "abc"));
    EXPECT_EQ("abc", Get("new"));
    // Appending to an existing record keeps its place, so "old" stays first although it was
    // written last.
    ASSERT_EQ(KELTO_OK, Append("old", "23"));
    EXPECT_EQ("123", Get("old"));
    EXPECT_EQ((Keys{"old", "new"}), KeysForward());
}

TEST_F(MemEngine, AppendOfTheRecordsOwnBytesSurvivesTheResize) {
    const std::string s(1000, 'q');
    ASSERT_EQ(KELTO_OK, Put("k", s));
    ASSERT_EQ(KELTO_OK, Seek("k"));
    // The source lies inside the record being grown from 1000 to 2000 bytes. If the cell moves,
    // the appended bytes must still be read correctly, so the old cell can't be given up before
    // they are copied.
    ASSERT_EQ(KELTO_OK, M.xAppend(pEngine_, "k", 1, MemHashRecordData(current()), 1000));
    EXPECT_EQ(s + s, Get("k"));
}

TEST_F(MemEngine, DataLimitsAreCheckedBeforeAnyAllocationOrRead) {
    // 2^32 is one more than a 32-bit length can hold. Cut to 32 bits it would become 0, and k4G +
    // 5 would become a harmless-looking 5, so the check must be made on the full 64-bit value.
    const kelto_int64 k4G = kelto_int64(1) << 32;
    ASSERT_EQ(KELTO_OK, Put("k", "abc"));
    // The lengths are fake: the small buffer is never read because the checks come first.
    const char small[4] = "xyz";
    struct Case {
        bool bAppend;
        const char *zKey;
        kelto_int64 nLen;
        const char *zMsg;
    };
    // The last two lengths fit in 32 bits by themselves and fail only as a sum: "k" holds 3 bytes,
    // and 3 + (2^32 - 3) is 2^32. That gives them the other message.
    const Case cases[] = {
        {false, "k", k4G, "Record size limit reached"},
        {false, "new", k4G, "Record size limit reached"},
        {false, "new", -1, "Record size limit reached"},
        {true, "new", k4G, "Record size limit reached"},
        {true, "k", k4G + 5, "Record size limit reached"},
        {true, "k", k4G - 3, "Append operation will cause data overflow"},
        {true, "k", k4G - 1, "Append operation will cause data overflow"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zKey) + " " + std::to_string(c.nLen));
        // Cleared for each case, so that the comparison below also proves that exactly one message
        // was recorded.
        errors_.clear();
        const uint32_t nBlock = engine()->sAllocator.nBlock;
        // Both methods have the same signature, so one call serves both kinds of case.
        auto x = c.bAppend ? M.xAppend : M.xReplace;
        EXPECT_EQ(KELTO_LIMIT, x(pEngine_, c.zKey, int(strlen(c.zKey)), small, c.nLen));
        EXPECT_EQ(std::vector<std::string>{c.zMsg}, errors_);
        EXPECT_EQ(nBlock, engine()->sAllocator.nBlock);
    }
    EXPECT_EQ("abc", Get("k"));
    EXPECT_EQ("<missing>", Get("new"));
    // A refused write to "new" must not leave an empty record behind.
    EXPECT_EQ(1u, engine()->nRecord);
}

TEST_F(MemEngine, BucketsDoubleWhenTheRecordCountReachesTheBucketCount) {
    auto key = [](int i) { return "key" + std::to_string(i); };
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(KELTO_OK, Put(key(i), std::to_string(i)));
    EXPECT_EQ(64u, engine()->sChains.nBucket);
    // The 64th record makes the count equal to the 64 buckets, and the growth happens within that
    // same insertion.
    ASSERT_EQ(KELTO_OK, Put(key(63), "63"));
    EXPECT_EQ(128u, engine()->sChains.nBucket);
    ExpectChainsConsistent();
    // Records 65 to 511 pass two more doublings, at 128 and at 256. With 511 records the count is
    // one short of 512, so the next insertion triggers the last one.
    for (int i = 64; i < 511; i++)
        ASSERT_EQ(KELTO_OK, Put(key(i), std::to_string(i)));
    EXPECT_EQ(512u, engine()->sChains.nBucket);
    ASSERT_EQ(KELTO_OK, Put(key(511), "511"));
    EXPECT_EQ(1024u, engine()->sChains.nBucket);
    ExpectChainsConsistent();
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(std::to_string(i), Get(key(i)));
    Keys expected;
    for (int i = 0; i < 512; i++)
        expected.push_back(key(i));
    EXPECT_EQ(expected, KeysForward());
    // Growth re-links newest first, so each chain lists its records oldest first.
    const OvBuckets<MemHashRecord> &c = engine()->sChains;
    // The order holds because the final insertion was the one that grew the array, and nothing was
    // inserted after the re-linking.
    for (uint32_t b = 0; b < c.nBucket; b++) {
        for (MemHashRecord *p = c.apBucket[b]; p && p->pNextCollide; p = p->pNextCollide) {
            // Skips the three letters of "key" and reads the number, which is the insertion order.
            // The length is passed because stored keys are measured by nKeyLen rather than ended
            // by a zero.
            int iThis = std::stoi(std::string(
                reinterpret_cast<const char *>(MemHashRecordKey(p)) + 3, p->nKeyLen - 3));
            MemHashRecord *q = p->pNextCollide;
            int iNext = std::stoi(std::string(
                reinterpret_cast<const char *>(MemHashRecordKey(q)) + 3, q->nKeyLen - 3));
            EXPECT_LT(iThis, iNext);
        }
    }
}

// Every key hashes to one chain, so lookups rest on length and comparison alone.
uint32_t ConstantHash(const void *, uint32_t) {
    // With 64 buckets this puts every record into chain 42 & 63 = 42.
    return 42;
}
// Runs on without a reset; the test asks just whether the comparison was called at all.
int gnCompares = 0;
int CountingCompare(const void *a, const void *b, uint32_t n) {
    gnCompares++;
    return memcmp(a, b, n);
}

TEST_F(MemEngine, ConfigInstallsHashOnlyWhileEmptyAndCompareAnyTime) {
    EXPECT_EQ(KELTO_OK, Config(KELTO_KV_CONFIG_HASH_FUNC, ConstantHash));
    EXPECT_EQ(ConstantHash, engine()->xHash);
    // The cast matters: a plain 0 would travel through the variable arguments as an int rather
    // than as a function pointer.
    EXPECT_EQ(KELTO_OK, Config(KELTO_KV_CONFIG_HASH_FUNC, (uint32_t(*)(const void *, uint32_t))0));
    EXPECT_EQ(ConstantHash, engine()->xHash); // null changes nothing
    EXPECT_EQ(KELTO_OK, Config(KELTO_KV_CONFIG_CMP_FUNC, CountingCompare));

    for (const char *k : {"a", "ab", "abc", "b", "ba"})
        ASSERT_EQ(KELTO_OK, Put(k, k));
    EXPECT_GT(gnCompares, 0);
    for (const char *k : {"a", "ab", "abc", "b", "ba"})
        EXPECT_EQ(k, Get(k));
    EXPECT_EQ(KELTO_NOTFOUND, Seek("bb"));
    ExpectChainsConsistent();

    // Each record stores its hash and sits in the chain that hash selects, so a new function would
    // make existing records unfindable. The null case below is refused too, so the lock is checked
    // before the pointer.
    EXPECT_EQ(KELTO_LOCKED, Config(KELTO_KV_CONFIG_HASH_FUNC, MemHashFunc));
    EXPECT_EQ(KELTO_LOCKED,
              Config(KELTO_KV_CONFIG_HASH_FUNC, (uint32_t(*)(const void *, uint32_t))0));
    EXPECT_EQ(ConstantHash, engine()->xHash);
    // The comparison plays no part in where a record is placed, so it can change while records are
    // stored.
    EXPECT_EQ(KELTO_OK, Config(KELTO_KV_CONFIG_CMP_FUNC, OvMemcmp));
    EXPECT_EQ(OvMemcmp, engine()->xCmp);
    EXPECT_EQ(KELTO_OK,
              Config(KELTO_KV_CONFIG_CMP_FUNC, (int (*)(const void *, const void *, uint32_t))0));
    EXPECT_EQ(OvMemcmp, engine()->xCmp);
    EXPECT_EQ(KELTO_UNKNOWN, Config(3, nullptr));
    EXPECT_EQ(KELTO_UNKNOWN, Config(0, nullptr));

    // Emptied again, the store accepts a new hash.
    for (const char *k : {"a", "ab", "abc", "b", "ba"})
        ASSERT_EQ(KELTO_OK, Delete(k));
    // Deleting the records one by one is enough to lift the lock; no release or new init is
    // needed.
    EXPECT_EQ(KELTO_OK, Config(KELTO_KV_CONFIG_HASH_FUNC, MemHashFunc));
    EXPECT_EQ(MemHashFunc, engine()->xHash);
}

TEST_F(MemEngine, HashFunctionIsTimesThirtyThreePlusByte) {
    EXPECT_EQ(5381u, MemHashFunc("", 0));
    // The hash starts at 5381 and each byte gives h * 33 + byte, so "a" yields 177573 + 97 =
    // 177670.
    EXPECT_EQ(5381u * 33 + 'a', MemHashFunc("a", 1));
    // A byte above 127 shows whether bytes are taken as unsigned: 0xFF must add 255, where a
    // signed char would add -1.
    const unsigned char k[] = {0xFF, 'b'};
    EXPECT_EQ((5381u * 33 + 0xFF) * 33 + 'b', MemHashFunc(k, 2));
}

// Each case needs a cell of a size class that has none free yet, or a large block, so that the
// failing request is the pool's request to the OS.
TEST_F(MemEngine, FailedAllocationsLeaveTheStoreAsItWas) {
    const std::string sBig(40000, 'b');
    ASSERT_EQ(KELTO_OK, Put("k", "abc"));
    ASSERT_EQ(KELTO_OK, Put("big", sBig));
    // Swapped in after the two records exist. Their blocks came from other methods, which works
    // because the failing table frees through the default ones.
    engine()->sAllocator.pMethods = &kFailingMethods;
    struct Case {
        const char *zName;
        bool bAppend;
        const char *zKey;
        std::string sData;
    };
    const Case cases[] = {
        {"new record", false, "n", std::string(500, 'x')},
        {"replacement cell", false, "k", std::string(1000, 'x')},
        {"append resize", true, "k", std::string(2000, 'x')},
        {"appended new record", true, "n", std::string(3000, 'x')},
        {"large record grows", true, "big", std::string(10, 'x')},
        {"large record shrinks", false, "big", std::string(4000, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zName);
        const uint32_t nBlock = engine()->sAllocator.nBlock;
        ASSERT_EQ(KELTO_OK, Seek("big")); // a cursor on a record must stay on it
        // From here the first request to the OS fails. The store must not have changed anything by
        // then, or the checks below would see half a write.
        gnAllocsLeft = 0;
        auto x = c.bAppend ? M.xAppend : M.xReplace;
        EXPECT_EQ(KELTO_NOMEM, x(pEngine_, c.zKey, int(strlen(c.zKey)), c.sData.data(),
                                 kelto_int64(c.sData.size())));
        gnAllocsLeft = -1;
        EXPECT_EQ(nBlock, engine()->sAllocator.nBlock);
        // Has to come before the Get calls, which move the shared cursor away from "big".
        EXPECT_EQ("big", CurrentKey());
        EXPECT_EQ("abc", Get("k"));
        EXPECT_EQ(sBig, Get("big"));
        EXPECT_EQ("<missing>", Get("n"));
        EXPECT_EQ(2u, engine()->nRecord);
    }
    EXPECT_EQ((Keys{"k", "big"}), KeysForward());
}

TEST_F(MemEngine, FailedGrowthKeepsTheOldBucketsAndTheInsertion) {
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(KELTO_OK, Put("k" + std::to_string(i), "v"));
    engine()->sAllocator.pMethods = &kFailingMethods;
    gnAllocsLeft = 0; // the record's cell is in the pool's chunk already; the bucket array fails
    // The insertion succeeds although the growth fails: fuller chains slow lookups but lose
    // nothing, so no error is returned or recorded.
    ASSERT_EQ(KELTO_OK, Put("k63", "v"));
    gnAllocsLeft = -1;
    EXPECT_EQ(64u, engine()->sChains.nBucket);
    EXPECT_EQ(64u, engine()->nRecord);
    EXPECT_TRUE(errors_.empty());
    ExpectChainsConsistent();
    EXPECT_EQ("v", Get("k63"));
    // The next insertion retries the growth.
    ASSERT_EQ(KELTO_OK, Put("k64", "v"));
    EXPECT_EQ(128u, engine()->sChains.nBucket);
    ExpectChainsConsistent();
}

// A record is one cell sized for its key and data: it moves when a replace or an append takes it
// into another size class, small or large, and everything that pointed at it follows (its chain,
// its neighbours in the list, every cursor on it).
TEST_F(MemEngine, RecordsMoveWithTheirSizeAndEveryLinkFollows) {
    for (const char *k : {"a", "b", "c"})
        ASSERT_EQ(KELTO_OK, Put(k, "12345"));
    // A second cursor, enrolled like the first, stands on "b" throughout.
    kelto_kv_cursor *pOther = static_cast<kelto_kv_cursor *>(calloc(1, size_t(M.szCursor)));
    pOther->pStore = pEngine_;
    M.xCursorInit(pOther);
    M.xCursorInit(pOther); // a second set-up enrols it once
    ASSERT_EQ(KELTO_OK, M.xSeek(pOther, "b", 1, KELTO_CURSOR_MATCH_EXACT));
    // A model of what "b" should hold, updated alongside each write.
    std::string sExpect = "12345";
    enum Moves { kStays, kMoves, kEither }; // a large cell grows in place when the heap can
    struct Step {
        bool bAppend;
        size_t nLen; // bytes written
        Moves eMoves;
    };
    // In order the data of "b" is 5, 4, 300, 301, 5301, 50000, 70000, 50000, 10, 11, 0 and 0 bytes
    // long. The steps cross between small cells and large blocks in both directions, and the short
    // ones stay within a size class.
    const Step steps[] = {
        {false, 5, kStays},     {false, 4, kStays},     {false, 300, kMoves},
        {true, 1, kStays},      {true, 5000, kMoves},   {false, 50000, kMoves},
        {true, 20000, kEither}, {false, 50000, kMoves}, {false, 10, kMoves},
        {true, 1, kStays},      {false, 0, kMoves},     {true, 0, kStays},
    };
    char c = 'A';
    for (const Step &st : steps) {
        SCOPED_TRACE(std::to_string(st.bAppend) + " " + std::to_string(st.nLen));
        // Each step writes a different letter, so bytes left over from an earlier step would show
        // up in the comparison.
        const std::string sData(st.nLen, c++);
        // The checks at the end of the previous step moved this cursor, so it is put back on "b"
        // before the write.
        ASSERT_EQ(KELTO_OK, Seek("b"));
        MemHashRecord *pOld = current();
        ASSERT_EQ(KELTO_OK, st.bAppend ? Append("b", sData) : Put("b", sData));
        sExpect = st.bAppend ? sExpect + sData : sData;
        // Read through the cursor that is not sought again in this loop, so it finds the record
        // only if the store updated it. pOld is used just as an address to compare, since its cell
        // may be gone.
        MemHashRecord *pRec = reinterpret_cast<MemHashCursor *>(pOther)->pCur;
        ASSERT_NE(nullptr, pRec);
        if (st.eMoves != kEither) {
            EXPECT_EQ(st.eMoves == kMoves, pRec != pOld);
        }
        EXPECT_EQ(pRec, current()) << "the cursor that sought the record follows it too";
        ASSERT_EQ(sExpect.size(), pRec->nDataLen);
        const uint64_t nByte = MemHashRecordBytes(1, pRec->nDataLen);
        // The size class is checked only for records small enough for a pool cell; larger ones
        // have blocks of their own.
        if (nByte + kOvPoolHeader < kOvPoolChunk) {
            EXPECT_TRUE(OvMemBackendPoolFits(pRec, uint32_t(nByte))) << "no slack of a class";
        }
        // Through the other cursor, without a new seek: the record's own key and data.
        std::string sKey, sData2;
        ASSERT_EQ(KELTO_OK, M.xKey(pOther, CollectBytes, &sKey));
        ASSERT_EQ(KELTO_OK, M.xData(pOther, CollectBytes, &sData2));
        EXPECT_EQ("b", sKey);
        EXPECT_EQ(sExpect, sData2);
        EXPECT_EQ((Keys{"a", "b", "c"}), KeysForward());
        EXPECT_EQ((Keys{"a", "b", "c"}), KeysBackward());
        ExpectChainsConsistent();
        EXPECT_EQ("12345", Get("a"));
        EXPECT_EQ("12345", Get("c"));
    }
    // Deleting the record through one cursor moves the other on to its newer neighbour too.
    ASSERT_EQ(KELTO_OK, Delete("b"));
    EXPECT_EQ("c", CurrentKey());
    std::string sKey;
    ASSERT_EQ(KELTO_OK, M.xKey(pOther, CollectBytes, &sKey));
    EXPECT_EQ("c", sKey);
    free(pOther);
}

// The oldest and newest records move too: the list's ends follow.
TEST_F(MemEngine, MovingTheOnlyRecordRepointsBothEnds) {
    ASSERT_EQ(KELTO_OK, Put("only", "x"));
    // Growing from 1 to 1001 bytes changes the size class, so the single record, which is both
    // ends of the list, has to be replaced in both pointers.
    ASSERT_EQ(KELTO_OK, Append("only", std::string(1000, 'y')));
    ASSERT_EQ(KELTO_OK, Seek("only"));
    EXPECT_EQ(engine()->pFirst, current());
    EXPECT_EQ(engine()->pLast, current());
    EXPECT_EQ("x" + std::string(1000, 'y'), Get("only"));
    EXPECT_EQ((Keys{"only"}), KeysBackward());
}

// What 100,000 records of 16-byte keys and 100-byte values cost at the allocator: one cell each
// (fields, key and data) and a bucket pointer, well under 1.6 times the stored bytes.
TEST_F(MemEngine, RecordsCostLittleMoreThanTheirBytes) {
    CountingAlloc::Reset();
    // Swapped in before the first record, so the cells and the grown bucket arrays are counted.
    engine()->sAllocator.pMethods = &CountingAlloc::kMethods;
    constexpr uint32_t kRecords = 100000;
    char z[17];
    const std::string sValue(100, 'v');
    for (uint32_t i = 0; i < kRecords; i++) {
        // 7919 shares no factor with 100000, so the products modulo 100000 visit each key once, in
        // scattered order; i = 13 gives 102947 % 100000 = 2947. The largest product, about 792
        // million, still fits in 32 bits.
        snprintf(z, sizeof z, "key:%012u", (i * 7919u) % kRecords);
        ASSERT_EQ(KELTO_OK, M.xReplace(pEngine_, z, 16, sValue.data(), 100));
    }
    const double fPerRecord = double(CountingAlloc::nPeak) / kRecords;
    // The bucket array doubles to 131072 at the 65536th record. While it is re-linked the old
    // half-size array exists as well, hence the factor 1.5: with 8-byte pointers about 15.7 bytes
    // per record.
    const double fExpected =
        double(OvPoolCellSize(OvPoolIndex(uint32_t(MemHashRecordBytes(16, 100)) + kOvPoolHeader))) +
        sizeof(void *) * 131072.0 * 1.5 / kRecords; // old and new buckets
    EXPECT_LE(fPerRecord, fExpected + 1.0);
    // 116 is the 16 key bytes plus the 100 data bytes, so the ceiling is 185.6 bytes per record.
    EXPECT_LE(fPerRecord, 1.6 * 116);
}

TEST_F(MemEngine, ResetInPlaceStartsEmpty) {
    // The pager's rollback of an instance: release, zero-fill but pIo, init again.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(KELTO_OK, Put("k" + std::to_string(i), std::string(size_t(i), 'x')));
    M.xRelease(pEngine_);
    // Clears everything behind the public header, which holds pIo and must survive because xInit
    // needs it.
    memset(reinterpret_cast<unsigned char *>(pEngine_) + sizeof(kelto_kv_engine), 0,
           size_t(M.szKv) - sizeof(kelto_kv_engine));
    ASSERT_EQ(KELTO_OK, M.xInit(pEngine_, 4096));
    // The cleared store has no cursors enrolled any more, and the old position points into
    // released memory, so the cursor is set up again.
    M.xCursorInit(pCursor_);
    EXPECT_EQ(0, M.xValid(pCursor_));
    // 300 records had grown the array to 512 buckets, so 64 shows a fresh start.
    EXPECT_EQ(64u, engine()->sChains.nBucket);
    EXPECT_EQ("<missing>", Get("k1"));
    ASSERT_EQ(KELTO_OK, Put("k1", "again"));
    EXPECT_EQ("again", Get("k1"));
}

// A million records of 16-byte keys: the buckets keep doubling at any size, so that a lookup
// walks chains of about one record.
TEST_F(MemEngine, AMillionRecordsKeepChainsAtTheLoadFactor) {
    constexpr uint32_t kRecords = 1000000;
    // Takes the array by reference so that sizeof z is 17, room for "key:", 12 digits and the
    // closing zero; a plain pointer would give the pointer's size.
    auto key = [](uint32_t i, char(&z)[17]) { snprintf(z, sizeof z, "key:%012u", i); };
    char z[17];
    for (uint32_t i = 0; i < kRecords; i++) {
        key(i, z);
        // A length of 0 stores no data, whatever the pointer, which keeps a million records small.
        ASSERT_EQ(KELTO_OK, M.xReplace(pEngine_, z, 16, z, 0));
    }
    const ChainStats s =
        StatsOfChains(engine()->sChains, [](const MemHashRecord *p) { return p->nHash; });
    ExpectChainsNearTheLoad(s, kRecords, 1);
    // Samples 101 keys spread over the whole range instead of looking up all of them.
    for (uint32_t i = 0; i < kRecords; i += 9973) {
        key(i, z);
        ASSERT_EQ(KELTO_OK, M.xSeek(pCursor_, z, 16, KELTO_CURSOR_MATCH_EXACT)) << z;
        EXPECT_EQ(std::string(z, 16), CurrentKey());
    }
    // The number just past the last stored one, so the key is well formed but absent.
    key(kRecords, z);
    EXPECT_EQ(KELTO_NOTFOUND, M.xSeek(pCursor_, z, 16, KELTO_CURSOR_MATCH_EXACT));
}

} // namespace
