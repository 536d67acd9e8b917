// End-to-end tests of the kelto_tool binary on database files made by the library in this
// process: dump / load / dump round trips (keys and data of every byte value, empty data,
// records and keys longer than a page, hash, set and list tables), loads refused with the line
// of the fault and the database left as it was, check silent on files from random workloads
// and naming the fault on a table of damaged copies of a sound file (and never crashing on
// randomly damaged ones), a hot journal played back, stat's figures, usage and errors.
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"
#include "tests/support/shell_runner.h"

#include "engines/lhash.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#ifdef KELTO_TOOL_PATH

namespace {

using Records = std::map<std::string, std::string>;

ShellRun Tool(const std::vector<std::string> &aArgs, const std::string &sInput = "") {
    return RunProgram(KELTO_TOOL_PATH, sInput, aArgs);
}

std::string Pattern(size_t n, unsigned iSeed) {
    std::string z(n, '\0');
    std::mt19937 rng(iSeed);
    for (char &c : z)
        c = char(rng() & 0xFF);
    return z;
}

class ToolTest : public LhashTest {
  protected:
    void SetUp() override { Start(512); }

    // Stores the records and runs the command texts in one handle, committed and closed.
    void Make(const std::string &zPath, const Records &m,
              const std::vector<std::string> &aExec = {}) {
        TestDb db(zPath);
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        for (const auto &[k, v] : m)
            ASSERT_EQ(db.Store(k, v), KELTO_OK);
        for (const std::string &s : aExec)
            ASSERT_EQ(kelto_exec(db.pDb, s.data(), int(s.size())), KELTO_OK) << s;
        ASSERT_EQ(db.Close(), KELTO_OK);
    }
    // Every record of a file, read through the library.
    Records Read(const std::string &zPath) {
        Records m;
        TestDb db(zPath);
        kelto_record_cursor *c = nullptr;
        EXPECT_EQ(kelto_kv_cursor_open(db.pDb, &c), KELTO_OK);
        for (int rc = kelto_kv_cursor_first(c); rc == KELTO_OK; rc = kelto_kv_cursor_next(c)) {
            int nKey = 0;
            kelto_int64 nData = 0;
            EXPECT_EQ(kelto_kv_cursor_key(c, nullptr, &nKey), KELTO_OK);
            EXPECT_EQ(kelto_kv_cursor_data(c, nullptr, &nData), KELTO_OK);
            std::string k(size_t(nKey), '\0'), v(size_t(nData), '\0');
            EXPECT_EQ(kelto_kv_cursor_key(c, k.data(), &nKey), KELTO_OK);
            EXPECT_EQ(kelto_kv_cursor_data(c, v.data(), &nData), KELTO_OK);
            m[k] = v;
        }
        EXPECT_EQ(kelto_kv_cursor_close(c), KELTO_OK);
        return m;
    }
    // The results of command texts, one line per result (arrays element by element).
    std::string Results(const std::string &zPath, const std::vector<std::string> &aExec) {
        TestDb db(zPath);
        std::string sOut;
        for (const std::string &s : aExec) {
            EXPECT_EQ(kelto_exec(db.pDb, s.data(), int(s.size())), KELTO_OK) << s;
            kelto_value *p = nullptr;
            EXPECT_EQ(kelto_exec_result(db.pDb, &p), KELTO_OK);
            int n = 0;
            const char *z = kelto_value_to_string(p, &n);
            sOut += s + " -> " + std::string(z, size_t(n)) + "\n";
        }
        return sOut;
    }
    std::string Path(const char *zName) { return sDir.Path(zName); }
};

// Keys of one byte for every byte value, data of every byte value, empty data, data and a key
// longer than a page, text.
Records BinaryRecords() {
    Records m;
    for (int b = 0; b < 256; b++)
        m[std::string(1, char(b))] = std::string(size_t(b % 7), char(255 - b));
    std::string zAll;
    for (int b = 0; b < 256; b++)
        zAll.push_back(char(b));
    m["all bytes"] = zAll + zAll;
    m["empty"] = "";
    m["long data"] = Pattern(3000, 1);
    m[Pattern(1500, 2)] = "a key longer than a page";
    m["quote\" and \\ backslash"] = "line\nbreak\r\n\ttab \"quoted\"";
    m["name"] = "Alice";
    return m;
}

const std::vector<std::string> kTableCommands = {
    "HSET users bob admin",     "HSET users eve 'guest user'", "HSET users 7 seven",
    "SADD tags red green blue", "LPUSH queue one two three",   "SET plain value"};
const std::vector<std::string> kTableQueries = {"HGETALL users", "HLEN users", "SMEMBERS tags",
                                                "SCARD tags",    "LLEN queue", "GET plain"};

TEST_F(ToolTest, DumpLoadDumpIsByteIdentical) {
    const std::string zDb = Path("a.db"), zCopy = Path("b.db"), zFile = Path("a.dump");
    const Records m = BinaryRecords();
    Make(zDb, m, kTableCommands);
    const ShellRun d1 = Tool({"dump", zDb});
    ASSERT_EQ(d1.status, 0) << d1.err;
    EXPECT_EQ(d1.err, "");
    // The text: a header line, sorted records, the end line; nothing but printable ASCII.
    ASSERT_EQ(d1.out.rfind("# kelto dump 1\n", 0), 0u);
    ASSERT_GE(d1.out.size(), 6u);
    EXPECT_EQ(d1.out.substr(d1.out.size() - 6), "# end\n");
    for (char c : d1.out)
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int(c);
    EXPECT_NE(d1.out.find("\n\"name\" \"Alice\"\n"), std::string::npos);
    EXPECT_NE(d1.out.find("\n\"empty\" \"\"\n"), std::string::npos);
    EXPECT_NE(d1.out.find("\n\"\\x00\" \"\"\n"), std::string::npos);
    EXPECT_NE(d1.out.find("\n\"quote\\\" and \\\\ backslash\" \"line\\x0abreak\\x0d\\x0a\\x09tab "
                          "\\\"quoted\\\"\"\n"),
              std::string::npos);
    // dump -o writes the same text.
    const ShellRun dFile = Tool({"dump", zDb, "-o", zFile});
    ASSERT_EQ(dFile.status, 0) << dFile.err;
    EXPECT_EQ(dFile.out, "");
    EXPECT_EQ(ReadFileBytes(zFile), d1.out);
    // Loaded into a new database from a file, and from standard input into another.
    const ShellRun l1 = Tool({"load", zCopy, zFile});
    ASSERT_EQ(l1.status, 0) << l1.err;
    EXPECT_EQ(l1.out + l1.err, "");
    const ShellRun l2 = Tool({"load", Path("c.db")}, d1.out);
    ASSERT_EQ(l2.status, 0) << l2.err;
    for (const std::string &z : {zCopy, Path("c.db")}) {
        const ShellRun d2 = Tool({"dump", z});
        ASSERT_EQ(d2.status, 0) << d2.err;
        EXPECT_EQ(d2.out, d1.out);
    }
    // The records, and the tables through their commands.
    const Records mCopy = Read(zCopy);
    for (const auto &[k, v] : m) {
        ASSERT_TRUE(mCopy.count(k)) << k;
        EXPECT_EQ(mCopy.at(k), v);
    }
    EXPECT_EQ(Read(zDb), mCopy);
    EXPECT_EQ(Results(zCopy, kTableQueries), Results(zDb, kTableQueries));
    EXPECT_NE(Results(zCopy, {"HLEN users"}).find("-> 3"), std::string::npos);
    // A check of the copy finds nothing.
    const ShellRun c = Tool({"check", zCopy});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
}

TEST_F(ToolTest, LoadIntoAnExistingDatabaseKeepsItsOtherRecords) {
    const std::string zDb = Path("a.db");
    Make(zDb, {{"keep", "old"}, {"replace", "old"}});
    const std::string sDump = "# kelto dump 1\r\n\"replace\" \"new\"\r\n\r\n\"added\" "
                              "\"\\x41\\x42\"\r\n\"added\" \"later wins\"\r\n\"hex\" "
                              "\"\\x4a\\x4B\"\r\n# end\r\n";
    const ShellRun r = Tool({"load", zDb}, sDump);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        Read(zDb),
        (Records{{"keep", "old"}, {"replace", "new"}, {"added", "later wins"}, {"hex", "JK"}}));
}

// A dump with a fault anywhere is refused with the line of the fault, and the database stays
// byte for byte as it was, or is not created at all; records before the fault are many, so
// that the refused load wrote pages to the file before it rolled back.
TEST_F(ToolTest, MalformedDumpIsRefusedAndChangesNothing) {
    const std::string zDb = Path("a.db");
    Make(zDb, {{"keep", "old"}, {"r5", "old value"}});
    const std::string zBefore = ReadFileBytes(zDb);
    std::string sGood = "# kelto dump 1\n";
    for (int i = 0; i < 1500; i++)
        sGood += "\"r" + std::to_string(i) + "\" \"" + std::string(180, 'v') + "\"\n";
    const size_t nGood = 1 + 1500; // lines so far
    struct Case {
        const char *zName;
        std::string sText;
        size_t iLine;
        const char *zWhy;
    };
    const Case aCase[] = {
        {"not a dump", "SET a b\n", 1, "not a kelto dump"},
        {"empty input", "", 1, "not a kelto dump"},
        {"unterminated", sGood + "\"k\" \"v\n# end\n", nGood + 1, "ends inside a quoted field"},
        {"unknown escape", sGood + "\"k\\q\" \"v\"\n# end\n", nGood + 1, "bad escape at column 3"},
        {"bad hex", sGood + "\"k\" \"\\xZ1\"\n# end\n", nGood + 1, "bad escape at column 6"},
        {"short hex", sGood + "\"k\" \"\\x4\"\n# end\n", nGood + 1, "bad escape"},
        {"no blank", sGood + "\"k\"\"v\"\n# end\n", nGood + 1, "one blank between key and data"},
        {"two blanks", sGood + "\"k\"  \"v\"\n# end\n", nGood + 1, "expected '\"' at column 5"},
        {"unquoted", sGood + "k v\n# end\n", nGood + 1, "expected '\"' at column 1"},
        {"trailing text", sGood + "\"k\" \"v\" x\n# end\n", nGood + 1, "text after the data"},
        {"empty key", sGood + "\"\" \"v\"\n# end\n", nGood + 1, "the key is empty"},
        {"cut short", sGood, nGood + 1, "ends without its '# end' line"},
        {"cut mid-line", sGood + "\"k\" \"v", nGood + 1, "ends inside a quoted field"},
        {"after the end", sGood + "# end\n\"k\" \"v\"\n", nGood + 2, "text after the '# end'"},
    };
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.zName);
        const ShellRun r = Tool({"load", zDb}, c.sText);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("<stdin>:" + std::to_string(c.iLine) + ": "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.zWhy), std::string::npos) << r.err;
        EXPECT_EQ(ReadFileBytes(zDb), zBefore);
        EXPECT_FALSE(JournalIsPresent(zDb));
        // Into a database that did not exist: it still does not.
        const std::string zNew = Path("new.db");
        EXPECT_EQ(Tool({"load", zNew}, c.sText).status, 1);
        EXPECT_FALSE(FileExists(zNew));
        EXPECT_FALSE(FileExists(JournalOf(zNew)));
    }
    // The same from a named file: the file's name stands before the line.
    const std::string zDump = Path("bad.dump");
    WriteFileBytes(zDump, "# kelto dump 1\n\"k\" v\n");
    const ShellRun r = Tool({"load", zDb, zDump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(zDump + ":2: "), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
}

// Random stores, replaces (longer and shorter), appends and deletes over keys of every size, in
// transactions that commit or roll back, with tables: every file passes the check.
void RandomWorkload(const std::string &zDb, unsigned iSeed, int nOps) {
    std::mt19937 rng(iSeed);
    TestDb db(zDb);
    ASSERT_EQ(db.iOpenRc, KELTO_OK);
    static const size_t aSize[] = {0, 3, 20, 90, 200, 260, 700, 1400, 5000};
    for (int i = 0; i < nOps; i++) {
        const std::string k = (rng() % 8 == 0 ? Pattern(size_t(100 + rng() % 900), rng()) : "k") +
                              std::to_string(rng() % 600);
        const unsigned iKind = rng() % 20;
        const std::string v = Pattern(aSize[rng() % std::size(aSize)], rng());
        if (iKind < 9) {
            ASSERT_EQ(db.Store(k, v), KELTO_OK);
        } else if (iKind < 12) {
            ASSERT_EQ(db.Append(k, v), KELTO_OK);
        } else if (iKind < 16) {
            const int rc = db.Delete(k);
            ASSERT_TRUE(rc == KELTO_OK || rc == KELTO_NOTFOUND) << rc;
        } else if (iKind < 18) {
            const std::string s = rng() % 2 ? "HSET h" + std::to_string(rng() % 5) + " f" +
                                                  std::to_string(rng() % 50) + " v"
                                            : "LPUSH l x" + std::to_string(rng() % 50);
            ASSERT_EQ(kelto_exec(db.pDb, s.data(), int(s.size())), KELTO_OK);
        } else if (iKind == 18) {
            ASSERT_EQ(kelto_exec(db.pDb, "HDEL h1 f1 f2 f3; LPOP l", -1), KELTO_OK);
        } else if (rng() % 8 == 0) {
            // Transactions of some hundred changes (a commit syncs the files: keep them few).
            ASSERT_EQ(rng() % 4 == 0 ? kelto_rollback(db.pDb) : kelto_commit(db.pDb), KELTO_OK);
        }
    }
    ASSERT_EQ(db.Close(), KELTO_OK);
}

TEST_F(ToolTest, CheckIsSilentOnFilesFromRandomWorkloads) {
    for (int iPageSize : {512, 1024, 4096}) {
        ASSERT_EQ(LhashLibRestart(iPageSize), KELTO_OK);
        for (unsigned iSeed : {1u, 2u, 3u}) {
            SCOPED_TRACE("page size " + std::to_string(iPageSize) + ", seed " +
                         std::to_string(iSeed));
            const std::string zDb = Path(
                ("w" + std::to_string(iPageSize) + "_" + std::to_string(iSeed) + ".db").c_str());
            RandomWorkload(zDb, iSeed, 1500);
            const ShellRun r = Tool({"check", zDb});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            // And the dump of it loads back to the same dump.
            const ShellRun d = Tool({"dump", zDb});
            ASSERT_EQ(d.status, 0) << d.err;
            const std::string zCopy = zDb + ".copy";
            ASSERT_EQ(Tool({"load", zCopy}, d.out).status, 0);
            EXPECT_EQ(Tool({"dump", zCopy}).out, d.out);
        }
    }
}

// ------------------------------------------------------------------ damaged files

// A sound file with every structure: map pages after page 1, slave pages, local and overflow
// records (keys longer than a page among them), free pages, a table.
class DamagedFileTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        Records m;
        for (int i = 0; i < 1400; i++)
            m["key" + std::to_string(i)] = std::string(size_t(10 + i % 60), 'a' + char(i % 26));
        for (int i = 0; i < 12; i++)
            m["big" + std::to_string(i)] = Pattern(size_t(700 + 300 * i), unsigned(i));
        m[Pattern(1300, 99)] = "long key";
        Make(zSound, m, {"HSET t a 1", "HSET t b 2"});
        // Deleted overflow records leave free pages.
        TestDb db(zSound);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(db.Delete("big" + std::to_string(i)), KELTO_OK);
        ASSERT_EQ(db.Close(), KELTO_OK);
        const ShellRun r = Tool({"check", zSound});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        f = std::make_unique<LhFile>(zSound, 512);
    }
    // A data page's first cell of a local record, and of an overflow record.
    struct CellAt {
        uint64_t iPage;
        size_t iOfst;
    };
    CellAt FindCell(bool bOverflow) const {
        for (const auto &[b, iMaster] : f->MapRecords()) {
            for (uint64_t p = iMaster; p != 0; p = f->Get(p, 4, 8)) {
                for (size_t off : f->Cells(p)) {
                    if ((f->Get(p, off + 18, 8) != 0) == bOverflow)
                        return {p, off};
                }
            }
        }
        ADD_FAILURE() << "no such cell";
        return {0, 0};
    }
    size_t CellSize(uint64_t iPage, size_t off) const {
        return 26 + f->Get(iPage, off + 4, 4) + f->Get(iPage, off + 8, 8);
    }
    // A data page whose first two cells are local ones.
    CellAt TwoLocalCells() const {
        for (const auto &[b, iMaster] : f->MapRecords()) {
            const auto aCells = f->Cells(iMaster);
            if (aCells.size() >= 2 && f->Get(iMaster, aCells[0] + 18, 8) == 0 &&
                f->Get(iMaster, aCells[1] + 18, 8) == 0)
                return {iMaster, aCells[0]};
        }
        ADD_FAILURE() << "no page with two local cells";
        return {0, 0};
    }
    uint64_t FirstSlave() const {
        for (const auto &[b, iMaster] : f->MapRecords()) {
            if (f->Get(iMaster, 4, 8))
                return f->Get(iMaster, 4, 8);
        }
        ADD_FAILURE() << "no slave page";
        return 0;
    }

    std::string zSound = Path("sound.db");
    std::unique_ptr<LhFile> f;
};

TEST_F(DamagedFileTest, CheckNamesTheFault) {
    const auto aMap = f->MapRecords();
    ASSERT_GT(aMap.size(), 29u);    // more than page 1 holds
    ASSERT_NE(f->Get(1, 8, 8), 0u); // free pages
    const CellAt local = FindCell(false), ovfl = FindCell(true);
    const uint64_t iOvfl = f->Get(ovfl.iPage, ovfl.iOfst + 18, 8);
    const uint64_t iFree = f->Get(1, 8, 8);
    const uint64_t iMap2 = f->Get(1, 32, 8);
    const uint64_t nPages = f->Pages();
    const uint64_t S = f->Get(1, 16, 8), M = f->Get(1, 24, 8);
    struct Case {
        const char *zName;
        std::function<void(LhFile &)> xDamage;
        uint64_t iPage; // where the fault is reported
        std::string sWhat;
    };
    const std::vector<Case> aCase = {
        {"engine magic", [](LhFile &d) { d.Put(1, 0, 4, 0xDE671CEE); }, 1, "magic"},
        {"M not a power of two", [](LhFile &d) { d.Put(1, 24, 8, 3); }, 1, "not a power of two"},
        {"S not below M", [M](LhFile &d) { d.Put(1, 16, 8, M); }, 1, "is not below M"},
        {"S + M against the map", [S, M](LhFile &d) { d.Put(1, 16, 8, S + 1 < M ? S + 1 : S - 1); },
         1, "the table has S + M"},
        {"map count beyond the page", [](LhFile &d) { d.Put(1, 40, 4, 40); }, 1, "room for 29"},
        {"map page not full", [](LhFile &d) { d.Put(1, 40, 4, 28); }, 1, "holds 28 of 29 records"},
        {"bucket beyond the table", [S, M](LhFile &d) { d.Put(1, 44, 8, S + M + 5); }, 1,
         "beyond the table's"},
        {"bucket mapped twice", [&](LhFile &d) { d.Put(1, 60, 8, aMap[0].first); }, 1,
         "second map record"},
        {"master page past the end", [nPages](LhFile &d) { d.Put(1, 52, 8, nPages + 3); }, 1,
         "past the end of the file"},
        {"master page a header page", [](LhFile &d) { d.Put(1, 52, 8, 1); }, 1, "is a header page"},
        {"two buckets on one master page", [&](LhFile &d) { d.Put(1, 68, 8, aMap[0].second); }, 1,
         "reached twice"},
        {"map chain loops", [iMap2](LhFile &d) { d.Put(iMap2, 0, 8, iMap2); }, iMap2, "loops"},
        {"slave chain loops",
         [this](LhFile &d) {
             const uint64_t s = FirstSlave();
             d.Put(s, 4, 8, s);
         },
         FirstSlave(), "loops"},
        {"cell chain loops",
         [local](LhFile &d) { d.Put(local.iPage, local.iOfst + 16, 2, local.iOfst); }, local.iPage,
         "cell chain comes back"},
        {"cells overlap",
         [this](LhFile &d) {
             // The second cell of a page leads back into the first one.
             const CellAt a = TwoLocalCells();
             d.Put(a.iPage, f->Cells(a.iPage)[1] + 16, 2, f->Cells(a.iPage)[0] + 4);
         },
         TwoLocalCells().iPage, "overlaps a cell"},
        {"cell past the page end",
         [local](LhFile &d) { d.Put(local.iPage, local.iOfst + 8, 8, 600); }, local.iPage,
         "runs past the end of the page"},
        {"cell offset outside the page", [local](LhFile &d) { d.Put(local.iPage, 0, 2, 5); },
         local.iPage, "lies outside the page's room"},
        {"empty key", [local](LhFile &d) { d.Put(local.iPage, local.iOfst + 4, 4, 0); },
         local.iPage, "empty key"},
        {"stored hash", [local](LhFile &d) { d.Put(local.iPage, local.iOfst, 4, 12345); },
         local.iPage, "is not its key's hash"},
        {"key in the wrong bucket",
         [local, S, M](LhFile &d) {
             // A key byte changed so that key and stored hash name another bucket.
             LhEngine e = {};
             e.iSplitBucket = S;
             e.iMaxSplitBucket = M;
             e.iMaxSplitNext = 2 * M;
             const size_t iKey = size_t(local.iPage) * 512 + local.iOfst + 26;
             const uint32_t nKey = uint32_t(d.Get(local.iPage, local.iOfst + 4, 4));
             const uint64_t iWas = lhBucketOf(&e, lhash_bin_hash(d.z.data() + iKey, nKey));
             for (int c = 0; c < 256; c++) {
                 d.z[iKey] = char(c);
                 const uint32_t h = lhash_bin_hash(d.z.data() + iKey, nKey);
                 if (lhBucketOf(&e, h) != iWas) {
                     d.Put(local.iPage, local.iOfst, 4, h);
                     return;
                 }
             }
         },
         local.iPage, "hashes to bucket"},
        {"key stored twice",
         [this](LhFile &d) {
             // The larger of two cells of a page becomes a copy of the smaller one.
             const CellAt at = TwoLocalCells();
             size_t a = f->Cells(at.iPage)[0], b = f->Cells(at.iPage)[1];
             if (CellSize(at.iPage, a) > CellSize(at.iPage, b))
                 std::swap(a, b);
             const uint64_t iNext = d.Get(at.iPage, b + 16, 2);
             d.z.replace(size_t(at.iPage) * 512 + b, CellSize(at.iPage, a), f->z,
                         size_t(at.iPage) * 512 + a, CellSize(at.iPage, a));
             d.Put(at.iPage, b + 16, 2, iNext);
         },
         TwoLocalCells().iPage, "stored twice"},
        {"free block past the page end",
         [this](LhFile &d) {
             for (const auto &[b, iMaster] : f->MapRecords()) {
                 const auto aFree = f->FreeBlocks(iMaster);
                 if (!aFree.empty()) {
                     d.Put(iMaster, aFree[0].first + 2, 2, 512 - aFree[0].first + 1);
                     return;
                 }
             }
         },
         0, "runs past the end of the page"},
        {"free block too small",
         [this](LhFile &d) {
             for (const auto &[b, iMaster] : f->MapRecords()) {
                 const auto aFree = f->FreeBlocks(iMaster);
                 if (!aFree.empty()) {
                     d.Put(iMaster, aFree[0].first + 2, 2, 2);
                     return;
                 }
             }
         },
         0, "blocks have at least 4"},
        {"overflow chain cut short", [iOvfl](LhFile &d) { d.Put(iOvfl, 0, 8, 0); }, iOvfl,
         "bytes before its record does"},
        {"overflow chain runs on",
         [this, iOvfl, iFree](LhFile &d) { d.Put(f->Chain(iOvfl).back(), 0, 8, iFree); }, 0,
         "past its record's end"},
        {"data location", [iOvfl](LhFile &d) { d.Put(iOvfl, 16, 2, d.Get(iOvfl, 16, 2) + 1); },
         iOvfl, "the data is said to begin"},
        {"overflow page past the end",
         [ovfl, nPages](LhFile &d) { d.Put(ovfl.iPage, ovfl.iOfst + 18, 8, nPages); }, ovfl.iPage,
         "past the end of the file"},
        {"free list loops", [iFree](LhFile &d) { d.Put(iFree, 0, 8, iFree); }, iFree, "loops"},
        {"free page also an overflow page",
         [iFree, iOvfl](LhFile &d) { d.Put(iFree, 0, 8, iOvfl); }, iFree, "reached twice"},
        {"page reached from nowhere", [](LhFile &d) { d.Put(1, 8, 8, 0); }, 0,
         "reached from nowhere"},
        {"file cut inside a page", [](LhFile &d) { d.z.resize(d.z.size() - 100); }, nPages - 1,
         "the file ends 412 bytes into page"},
    };
    const std::string zDamaged = Path("damaged.db");
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.zName);
        LhFile d = *f;
        c.xDamage(d);
        ASSERT_NE(d.z, f->z);
        WriteFileBytes(zDamaged, d.z);
        const ShellRun r = Tool({"check", zDamaged});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.sWhat), std::string::npos) << r.out << r.err;
        // The fault's line names the page it lies in.
        bool bFound = false;
        std::istringstream in(r.out);
        for (std::string sLine; std::getline(in, sLine);) {
            if (sLine.find(c.sWhat) != std::string::npos && sLine.rfind("page ", 0) == 0 &&
                (c.iPage == 0 ||
                 sLine.rfind("page " + std::to_string(c.iPage) + " offset ", 0) == 0))
                bFound = true;
        }
        EXPECT_TRUE(bFound) << r.out;
        EXPECT_NE(r.out.find("inconsistenc"), std::string::npos);
    }
}

// Bytes changed at random all over copies of the sound file: the check ends by itself every
// time, with a verdict.
TEST_F(DamagedFileTest, CheckNeverCrashesOnRandomDamage) {
    std::mt19937 rng(7);
    const std::string zDamaged = Path("damaged.db");
    for (int i = 0; i < 60; i++) {
        LhFile d = *f;
        // Pages of the engine only: a damaged database header is refused before any walk.
        for (int n = 1 + int(rng() % 8); n > 0; n--) {
            const size_t iByte = 512 + rng() % (d.z.size() - 512);
            d.z[iByte] = char(rng() & 0xFF);
        }
        WriteFileBytes(zDamaged, d.z);
        const ShellRun r = Tool({"check", zDamaged});
        ASSERT_TRUE(r.exited) << "iteration " << i;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
        if (r.status == 1 && r.err.empty()) {
            EXPECT_NE(r.out.find("inconsistenc"), std::string::npos) << r.out;
        }
    }
}

TEST_F(DamagedFileTest, DamagedDatabaseHeaderIsRefused) {
    LhFile d = *f;
    d.z[3] = 'x';
    const std::string zDamaged = Path("damaged.db");
    WriteFileBytes(zDamaged, d.z);
    const ShellRun r = Tool({"check", zDamaged});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("page 0 offset 0: the database header is refused: Malformed database "
                         "image"),
              std::string::npos)
        << r.out;
}

// A table header that does not match the records under its keys: a count the records cannot
// meet or that stops loading before the last one, an entry whose id is not below the next id.
// The header of hash "users" is rewritten over its three entries (ids 0 to 2); the other
// tables stay sound and are not named.
TEST_F(ToolTest, CheckNamesTableHeadersThatDoNotMatchTheirRecords) {
    const std::string zDb = Path("a.db"), zDamaged = Path("damaged.db");
    Make(zDb, {}, kTableCommands);
    ASSERT_EQ(Tool({"check", zDb}).status, 0);
    auto header = [](uint32_t iNextId, uint32_t nCount) {
        std::string z = "\xCA\x10";
        for (uint32_t v : {iNextId, nCount})
            for (int i = 3; i >= 0; i--)
                z.push_back(char(v >> (8 * i)));
        return z;
    };
    const struct {
        const char *zName;
        std::string zHeader;
        std::string sWhat;
    } aCase[] = {
        {"count above the records", header(3, 7),
         "table hash 'users': the header counts 7 records; the store holds 3 below the next id "
         "3\n1 inconsistency\n"},
        {"damaged count and next id", header(0xFFFFFFF0u, 0xFFFFFFF0u),
         "table hash 'users': the header counts 4294967280 records; the store holds 3 below the "
         "next id 4294967280\n1 inconsistency\n"},
        {"count below the records", header(3, 2),
         "table hash 'users': the header counts 2 records; the store holds 3 below the next id "
         "3\n1 inconsistency\n"},
        {"next id below an entry's", header(1, 1),
         "table hash 'users': 2 entry records from id 1 on, not below the header's next id 1\n"
         "1 inconsistency\n"},
    };
    for (const auto &c : aCase) {
        SCOPED_TRACE(c.zName);
        WriteFileBytes(zDamaged, ReadFileBytes(zDb));
        {
            TestDb db(zDamaged);
            ASSERT_EQ(db.Store("kt1users", c.zHeader), KELTO_OK);
            ASSERT_EQ(db.Close(), KELTO_OK);
        }
        const ShellRun r = Tool({"check", zDamaged});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.sWhat);
    }
}

// A crash in the middle of a transaction that had already written pages to the file: the
// check plays the journal back, says so, and finds the file sound with its committed records.
TEST_F(ToolTest, CheckPlaysBackAHotJournal) {
    const std::string zDb = Path("a.db"), zCrash = Path("crash.db");
    Records m;
    for (int i = 0; i < 50; i++)
        m["k" + std::to_string(i)] = "v" + std::to_string(i);
    Make(zDb, m);
    {
        TestDb db(zDb);
        // Enough records of their own pages that the pager writes some out early.
        for (int i = 0; i < 300; i++)
            ASSERT_EQ(db.Store("big" + std::to_string(i), Pattern(600, unsigned(i))), KELTO_OK);
        ASSERT_TRUE(JournalIsPresent(zDb));
        // What a crash at this point leaves on disk.
        WriteFileBytes(zCrash, ReadFileBytes(zDb));
        WriteFileBytes(JournalOf(zCrash), ReadFileBytes(JournalOf(zDb)));
        ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
    }
    ASSERT_NE(ReadFileBytes(zCrash), ReadFileBytes(zDb)); // pages were written early
    const ShellRun r = Tool({"check", zCrash});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "hot journal found and played back\n");
    EXPECT_FALSE(JournalIsPresent(zCrash));
    EXPECT_EQ(Read(zCrash), m);
    // Nothing to play back the second time.
    const ShellRun r2 = Tool({"check", zCrash});
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(r2.out, "");
}

// A WAL-mode file whose last commits are still in its log (the writer is open, as after a
// crash): the check checkpoints the log first, says so, and finds the file sound with every
// committed record in it.
TEST_F(ToolTest, CheckCheckpointsAWalModeFileFirst) {
    const std::string zDb = Path("w.db"), zCrash = Path("wcrash.db");
    Records m;
    {
        TestDb db(zDb);
        ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL), KELTO_OK);
        for (int i = 0; i < 200; i++) {
            m["k" + std::to_string(i)] = Pattern(100 + i, unsigned(i));
            ASSERT_EQ(db.Store("k" + std::to_string(i), m["k" + std::to_string(i)]), KELTO_OK);
            if (i % 50 == 49) {
                ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
            }
        }
        ASSERT_EQ(kelto_exec(db.pDb, "HSET h f v; SADD s a b", -1), KELTO_OK);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        WriteFileBytes(zCrash, ReadFileBytes(zDb));
        WriteFileBytes(zCrash + "_kelto_wal", ReadFileBytes(zDb + "_kelto_wal"));
    }
    const std::string zBefore = ReadFileBytes(zCrash);
    const ShellRun r = Tool({"check", zCrash});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "write-ahead log checkpointed\n");
    EXPECT_NE(ReadFileBytes(zCrash), zBefore) << "the log's pages reached the file";
    Records sFound = Read(zCrash);
    // The tables' records are the table store's; the plain ones are compared.
    for (auto it = sFound.begin(); it != sFound.end();)
        it = it->first.rfind("kt", 0) == 0 ? sFound.erase(it) : std::next(it);
    EXPECT_EQ(sFound, m);
}

TEST_F(ToolTest, StatShowsTheFiguresAndTheTables) {
    const std::string zDb = Path("a.db");
    Records m;
    for (int i = 0; i < 200; i++)
        m["k" + std::to_string(i)] = std::string(20, 'x');
    m["big"] = std::string(2000, 'b');
    Make(zDb, m, kTableCommands);
    const ShellRun r = Tool({"stat", zDb});
    ASSERT_EQ(r.status, 0) << r.err;
    // 201 records, 1 "plain", 3 + 3 + 3 entries and 3 table headers.
    for (const char *z : {"engine          hash\n", "page size       512\n",
                          "records         214 (1 in overflow pages)\n", "tables          3\n",
                          "  list  queue  3 entries\n", "  set   tags  3 entries\n",
                          "  hash  users  3 entries\n", "fill factor     "})
        EXPECT_NE(r.out.find(z), std::string::npos) << z << "\n" << r.out;
    const uint64_t nPages = ReadFileBytes(zDb).size() / 512;
    EXPECT_NE(r.out.find("pages           " + std::to_string(nPages) + " ("), std::string::npos);
    EXPECT_NE(r.out.find("payload bytes   "), std::string::npos);
}

TEST_F(ToolTest, UsageAndErrors) {
    struct Case {
        std::vector<std::string> aArgs;
        int iStatus;
        std::string sErr;
    };
    const std::string zDb = Path("a.db");
    Make(zDb, {{"k", "v"}});
    const std::string zMissing = Path("missing.db");
    const std::vector<Case> aCase = {
        {{}, 2, "usage: kelto_tool stat DB\n       kelto_tool dump DB [-o FILE]\n"},
        {{"frob"}, 2, "unknown subcommand 'frob'"},
        {{"stat"}, 2, "usage: kelto_tool stat DB\n"},
        {{"dump", zDb, "-x", "f"}, 2, "usage: kelto_tool dump DB [-o FILE]\n"},
        {{"load"}, 2, "usage: kelto_tool load DB [FILE]\n"},
        {{"check", zDb, zDb}, 2, "usage: kelto_tool check DB\n"},
        {{"check", zMissing}, 1, "no such database file"},
        {{"dump", zMissing}, 1, "no such database file"},
        {{"stat", ":mem:"}, 1, "in-memory database"},
        {{"load", zDb, Path("no.dump")}, 1, "cannot open the dump"},
        {{"dump", zDb, "-o", Path("no/such/dir/x")}, 1, "cannot create the file"},
    };
    for (const Case &c : aCase) {
        const ShellRun r = Tool(c.aArgs);
        EXPECT_EQ(r.status, c.iStatus) << r.err;
        EXPECT_NE(r.err.find(c.sErr), std::string::npos) << r.err;
    }
    EXPECT_FALSE(FileExists(zMissing));
    const ShellRun h = Tool({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("usage: kelto_tool stat DB\n", 0), 0u);
}

} // namespace

#endif
