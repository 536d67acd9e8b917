// Damaged database files: each case changes a few bytes of a sound file (header fields, map
// records and map chain, cell and free block offsets, cell lengths, overflow, slave and free
// page numbers) and the engine must answer KELTO_CORRUPT where it meets the damage, never hand
// out wrong data, never loop and never read outside a page (the sanitizer build checks that).
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"

#include "core/handle.h"
#include "core/handle.h"

#include <functional>

namespace {

// Start() and each LhFile have to be given this same size, or the offsets used to patch the image
// would hit the wrong pages. It is small on purpose of the cases: a record of 2000 bytes cannot
// fit one page and has to go to overflow.
constexpr int kPage = 512;

// The undamaged starting point shared by the cases: the records the file holds, its bytes, and the
// places of two sample cells to damage. A page number of 0 means that no such cell was found yet.
struct Sound {
    TestState sState;
    std::string zImage;
    // A data page with a local cell (offset) and one with an overflow cell (offset).
    uint64_t iLocalPage = 0, iOvflPage = 0;
    size_t iLocalCell = 0, iOvflCell = 0;
};

// Counts the consumer's bytes; the walk only checks that the cursor ends.
int CountBytes(const void *, unsigned int n, void *p) {
    *static_cast<size_t *>(p) += n;
    // Zero lets the delivery go on; a nonzero answer would end it with KELTO_ABORT.
    return 0;
}

struct DamageCase {
    const char *zName;
    // Patches the image held in memory by LhFile; nothing reaches the disk until the caller writes
    // f.z back.
    std::function<void(LhFile &, const Sound &)> xDamage;
};

class LhashDamageTest : public LhashTest {
  protected:
    // Stores the records through the engine, then reads the closed file directly to find the
    // sample cells. It returns a value, so it can only use EXPECT checks; callers that rely on the
    // cells test HasFailure() afterwards.
    Sound MakeSound() {
        Sound s;
        s.sState = TestRecords("key", 400, "twenty bytes of data");
        // Each long record has its own letter, so data taken from another one's overflow pages
        // would show.
        for (int i = 0; i < 3; i++)
            s.sState["long" + std::to_string(i)] = std::string(2000, char('A' + i));
        {
            // The inner block closes the handle before the file is read, so that the image
            // contains the stored records.
            TestDb db(zDb);
            EXPECT_EQ(db.Store(s.sState), KELTO_OK);
        }
        s.zImage = ReadFileBytes(zDb);
        LhFile f(zDb, kPage);
        std::vector<uint64_t> aData; // every data page: masters and their slaves
        // Follows the link at offset 4 of each data page from master to slave until it is 0. The
        // page count bounds the list should the links ever repeat.
        for (const auto &[iBucket, iMaster] : f.MapRecords())
            for (uint64_t p = iMaster; p != 0 && aData.size() < f.Pages(); p = f.Get(p, 4, 8))
                aData.push_back(p);
        for (const uint64_t iPage : aData) {
            for (size_t iOfst : f.Cells(iPage)) {
                // The 8 bytes at offset 18 of a cell are its overflow page, 0 for a local cell.
                // Only the first cell of each kind is kept.
                if (f.Get(iPage, iOfst + 18, 8) == 0 && s.iLocalPage == 0) {
                    s.iLocalPage = iPage;
                    s.iLocalCell = iOfst;
                } else if (f.Get(iPage, iOfst + 18, 8) != 0 && s.iOvflPage == 0) {
                    s.iOvflPage = iPage;
                    s.iOvflCell = iOfst;
                }
            }
        }
        EXPECT_NE(s.iLocalPage, 0u);
        EXPECT_NE(s.iOvflPage, 0u);
        return s;
    }

    // Every record, a write and a whole cursor walk: the codes met, no wrong data.
    std::vector<int> Probe(const Sound &s) {
        std::vector<int> aRc;
        TestDb db(zDb);
        for (const auto &[zKey, zData] : s.sState) {
            std::string z;
            const int rc = db.Fetch(zKey, &z);
            aRc.push_back(rc);
            // Error codes are only collected here, but a fetch that claims success must return the
            // exact data.
            if (rc == KELTO_OK) {
                EXPECT_EQ(z, zData) << zKey;
            }
        }
        // The stores reach structures that fetches need not touch: the short one needs room for a
        // cell, the long one needs new pages, at least six for 3000 bytes.
        aRc.push_back(db.Store("another key", "data"));
        aRc.push_back(db.Store("another long key", std::string(3000, 'z')));
        const kelto_kv_methods *m = keltoPagerGetKvMethods(db.pDb);
        kelto_kv_cursor *c = keltoPagerGetKvCursor(db.pDb);
        int rc = m->xFirst(c);
        size_t nStep = 0, nByte = 0;
        // The limit is about twice the records: 403 of them give 816 steps. A walk that ends
        // leaves through rc with nStep at most 816; one that runs on fails the comparison and
        // still increments, leaving 817 for the check below.
        while (rc == KELTO_OK && nStep++ < 2 * s.sState.size() + 10) {
            rc = m->xData(c, CountBytes, &nByte);
            if (rc == KELTO_OK)
                rc = m->xNext(c);
        }
        EXPECT_LE(nStep, 2 * s.sState.size() + 10) << "the walk does not end";
        // KELTO_DONE after a complete walk, otherwise the code of the xData or xNext call that
        // stopped it.
        aRc.push_back(rc);
        (void)kelto_rollback(db.pDb);
        return aRc;
    }
};

TEST_F(LhashDamageTest, DamageIsReportedAsCorrupt) {
    Start(kPage);
    const Sound s = MakeSound();
    // Without both sample cells the cases would patch page 0 instead of a cell, so the test stops
    // here.
    ASSERT_FALSE(HasFailure());
    // Pages count from 0, so nPages is already the first number past the end of the file.
    const uint64_t nPages = s.zImage.size() / kPage;
    // Put takes page, offset, width in bytes and value. On page 1, S is at 16, M at 24, the next
    // map page at 32 and the record count at 40; 16-byte map records follow from 44, bucket first,
    // then page.
    const DamageCase aCase[] = {
        {"magic", [](LhFile &f, const Sound &) { f.Put(1, 0, 4, 0x12345678); }},
        {"M not a power of two", [](LhFile &f, const Sound &) { f.Put(1, 24, 8, 3); }},
        {"M zero", [](LhFile &f, const Sound &) { f.Put(1, 24, 8, 0); }},
        {"S not below M",
         [](LhFile &f, const Sound &) { f.Put(1, 16, 8, f.Get(1, 24, 8)); }},
        {"map bucket beyond S + M", [](LhFile &f, const Sound &) { f.Put(1, 44, 8, 1u << 30); }},
        {"map bucket twice",
         [](LhFile &f, const Sound &) { f.Put(1, 60, 8, f.Get(1, 44, 8)); }},
        {"map page beyond the file",
         [nPages](LhFile &f, const Sound &) { f.Put(1, 52, 8, nPages + 5); }},
        {"map page 1", [](LhFile &f, const Sound &) { f.Put(1, 52, 8, 1); }},
        {"map page 0", [](LhFile &f, const Sound &) { f.Put(1, 52, 8, 0); }},
        {"map records more than fit", [](LhFile &f, const Sound &) { f.Put(1, 40, 4, 1000); }},
        {"map chain loops",
         [](LhFile &f, const Sound &) {
             // Relies on the map continuing past page 1, which has room for (512 - 44) / 16 = 29
             // records.
             const uint64_t p = f.Get(1, 32, 8);
             f.Put(p, 0, 8, p);
         }},
        {"next map page beyond the file",
         [nPages](LhFile &f, const Sound &) { f.Put(1, 32, 8, nPages); }},
        {"free list beyond the file",
         [nPages](LhFile &f, const Sound &) { f.Put(1, 8, 8, nPages + 1); }},
        {"cell chain head past the page",
         [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, 0, 2, kPage - 10); }},
        {"cell chain head inside the page header",
         [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, 0, 2, 4); }},
        {"cell chain loops",
         [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, s.iLocalCell + 16, 2, s.iLocalCell); }},
        {"local cell runs past the page",
         [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, s.iLocalCell + 8, 8, 600); }},
        {"local cell length beyond 64 bits",
         [](LhFile &f, const Sound &s) {
             // The sum wraps around: 2^64 - 21 plus the 26-byte cell header is 5, so a bounds
             // check done by plain addition would see a small cell.
             f.Put(s.iLocalPage, s.iLocalCell + 8, 8, ~uint64_t(0) - 20);
         }},
        {"key length zero", [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, s.iLocalCell + 4, 4, 0); }},
        {"free block past the page",
         [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, 2, 2, kPage - 2); }},
        {"free block larger than the page",
         [](LhFile &f, const Sound &s) {
             const uint64_t iOfst = f.Get(s.iLocalPage, 2, 2);
             // With a free block, its size becomes a whole page; without one, the chain head is
             // pointed into the page header, so the page is damaged either way.
             if (iOfst)
                 f.Put(s.iLocalPage, iOfst + 2, 2, kPage);
             else
                 f.Put(s.iLocalPage, 2, 2, 1);
         }},
        {"overflow page beyond the file",
         [nPages](LhFile &f, const Sound &s) { f.Put(s.iOvflPage, s.iOvflCell + 18, 8, nPages + 2); }},
        {"overflow page 1", [](LhFile &f, const Sound &s) { f.Put(s.iOvflPage, s.iOvflCell + 18, 8, 1); }},
        {"overflow chain shorter than its data",
         [](LhFile &f, const Sound &s) {
             // The first overflow page loses its link, although 2000 bytes need at least four
             // pages.
             const uint64_t p = f.Get(s.iOvflPage, s.iOvflCell + 18, 8);
             f.Put(p, 0, 8, 0);
         }},
        {"overflow chain loops",
         [](LhFile &f, const Sound &s) {
             const uint64_t p = f.Get(s.iOvflPage, s.iOvflCell + 18, 8);
             f.Put(p, 0, 8, p);
         }},
        {"overflow chain loops over two pages",
         [](LhFile &f, const Sound &s) {
             const uint64_t p = f.Get(s.iOvflPage, s.iOvflCell + 18, 8);
             const uint64_t q = f.Get(p, 0, 8);
             f.Put(q, 0, 8, p);
         }},
        {"data location beyond the file",
         [nPages](LhFile &f, const Sound &s) {
             const uint64_t p = f.Get(s.iOvflPage, s.iOvflCell + 18, 8);
             f.Put(p, 8, 8, nPages + 9);
         }},
        {"data offset inside the page link",
         [](LhFile &f, const Sound &s) {
             // Offset 3 lies within the 8-byte link that starts an overflow page, where no data
             // can begin.
             const uint64_t p = f.Get(s.iOvflPage, s.iOvflCell + 18, 8);
             f.Put(p, 16, 2, 3);
         }},
        {"slave chain loops to its master",
         [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, 4, 8, s.iLocalPage); }},
        {"slave beyond the file",
         [nPages](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, 4, 8, nPages); }},
        {"slave page 1", [](LhFile &f, const Sound &s) { f.Put(s.iLocalPage, 4, 8, 1); }},
        // At the end of the chain, so that no record is cut off by the damage itself.
        {"slave is another bucket's master",
         [](LhFile &f, const Sound &s) {
             uint64_t iLast = s.iLocalPage;
             for (size_t n = 0; f.Get(iLast, 4, 8) != 0 && n < f.Pages(); n++)
                 iLast = f.Get(iLast, 4, 8);
             // If both samples share a page, linking to it would only make another loop, so the
             // page of the second map record is used instead.
             f.Put(iLast, 4, 8,
                   s.iOvflPage == s.iLocalPage ? f.MapRecords().at(1).second : s.iOvflPage);
         }},
    };
    for (const DamageCase &c : aCase) {
        SCOPED_TRACE(c.zName);
        LhFile f(zDb, kPage);
        // Every case starts from the sound image, so neither earlier damage nor writes made by
        // Probe carry over.
        f.z = s.zImage;
        c.xDamage(f, s);
        WriteFileBytes(zDb, f.z);
        const std::vector<int> aRc = Probe(s);
        // KELTO_NOTFOUND is not accepted: a stored record that damage hides must be reported as
        // corrupt, not as absent.
        for (int rc : aRc)
            EXPECT_TRUE(rc == KELTO_OK || rc == KELTO_CORRUPT || rc == KELTO_DONE) << rc;
        EXPECT_NE(std::count(aRc.begin(), aRc.end(), KELTO_CORRUPT), 0);
    }
}

// An instance that failed to open answers every later call with that failure, never as an
// empty store; a sound file then opens again.
TEST_F(LhashDamageTest, FailedOpenFailsEveryCall) {
    Start(kPage);
    const Sound s = MakeSound();
    LhFile f(zDb, kPage);
    f.Put(1, 0, 4, 0);
    WriteFileBytes(zDb, f.z);
    TestDb db(zDb);
    std::string z;
    // Repeated rounds show that the failure persists after the first call has met it.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(db.Fetch("key1", &z), KELTO_CORRUPT);
        EXPECT_EQ(db.Store("key1", "x"), KELTO_CORRUPT);
        EXPECT_EQ(db.Delete("key1"), KELTO_CORRUPT);
    }
    ASSERT_EQ(db.Close(), KELTO_OK);
    // The refused stores and deletions, and the close, must leave the damaged file byte for byte
    // as it was.
    EXPECT_EQ(ReadFileBytes(zDb), f.z);
    WriteFileBytes(zDb, s.zImage);
    TestDb db2(zDb);
    ASSERT_EQ(db2.Fetch("key1", &z), KELTO_OK);
    EXPECT_EQ(z, s.sState.at("key1"));
}

} // namespace
