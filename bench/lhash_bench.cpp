// Raw records on Kelto file databases against SQLite set up the same way (one table clustered on
// the key, rollback journal, full sync, same page size): N records of 16-byte keys and 100-byte
// values stored in order and at random in one transaction, overwritten, read back at random
// after a reopen (cold, then warm), looked up where absent, deleted at random, and stored with
// a commit per record. Prints µs per operation for each store and their ratio, then the file
// sizes against the payload.
//
//   lhash_bench [--n=N] [--sync-n=M] [--page-size=P] [--cache-mib=C] [--only=kelto|sqlite]
//               [--dir=PATH] [--seed=S] [--keep]
//
// N defaults to 1,000,000 (or KELTO_BENCH_N), M to N/100 (or KELTO_BENCH_SYNC_N), P to 4096 (or
// KELTO_BENCH_PAGE_SIZE), C (the page cache of both stores) to 64 MiB. The databases go to a fresh
// directory under PATH (the system's temporary directory by default), removed at the end unless
// --keep is given.
#include "bench/lhash_bench_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace {

// Puts one or two stores through the same workloads behind the BenchStore interface and prints the
// time per operation and the file sizes. main reads the options, draws one set of records and
// orders, and hands them with each selected store to a Runner, which fills a StoreResults; the two
// closing tables are printed from these. A failed check ends the process through benchFail, and
// the exit handler set by makeTempDir still deals with the directory then.
constexpr int kKeyLen = 16;
constexpr int kValueLen = 100;
// Keeps record numbers within int and the largest key number, 2 * 99,999,999 + 1 = 199,999,999,
// within the twelve digits of a key.
constexpr int kMaxRecords = 100000000;

// ------------------------------------------------------------------ options

struct Options {
    int nRecords = 1000000;
    int nSync = -1; // N/100 unless given
    int iPageSize = 4096;
    int nCacheMiB = 64;
    std::string zOnly;
    std::string zDir;
    // Fixed, so that runs without --seed draw the same orders when built with the same standard
    // library.
    unsigned long long iSeed = 20240601;
    bool bKeep = false;
};

// Accepts zText only when strtoll uses it up to the end and the result lies within iMin and iMax.
// "12x" stops at the x and an empty text leaves zEnd at its start; both end the run.
long long parseNumber(const char *zName, const char *zText, long long iMin, long long iMax) {
    char *zEnd = nullptr;
    long long i = strtoll(zText, &zEnd, 10);
    if (zEnd == zText || *zEnd != '\0' || i < iMin || i > iMax)
        benchFail(std::string(zName) + " must be a number from " + std::to_string(iMin) + " to " +
                  std::to_string(iMax) + ", not \"" + zText + "\"");
    return i;
}

// An unset variable leaves the field as it was; one that is set but empty fails in parseNumber and
// ends the run.
void optionsFromEnv(Options *p) {
    if (const char *z = getenv("KELTO_BENCH_N"))
        p->nRecords = int(parseNumber("KELTO_BENCH_N", z, 1, kMaxRecords));
    if (const char *z = getenv("KELTO_BENCH_SYNC_N"))
        p->nSync = int(parseNumber("KELTO_BENCH_SYNC_N", z, 1, kMaxRecords));
    if (const char *z = getenv("KELTO_BENCH_PAGE_SIZE"))
        p->iPageSize = int(parseNumber("KELTO_BENCH_PAGE_SIZE", z, 512, 65536));
}

// The value of "--name=value" when zArg is that option, else null.
const char *optionValue(const char *zArg, const char *zName) {
    // For "--n=500" and the name "--n", n is 3, zArg[3] is '=' and the result points at "500".
    // Asking for '=' right after the name keeps a longer option that begins the same way from
    // matching.
    size_t n = strlen(zName);
    if (strncmp(zArg, zName, n) != 0 || zArg[n] != '=')
        return nullptr;
    return zArg + n + 1;
}

Options parseOptions(int argc, char **argv) {
    Options o;
    // Read before the arguments, so that an option on the command line overrides its variable.
    optionsFromEnv(&o);
    for (int i = 1; i < argc; i++) {
        const char *zArg = argv[i];
        const char *z;
        if ((z = optionValue(zArg, "--n")))
            o.nRecords = int(parseNumber("--n", z, 1, kMaxRecords));
        else if ((z = optionValue(zArg, "--sync-n")))
            o.nSync = int(parseNumber("--sync-n", z, 1, kMaxRecords));
        else if ((z = optionValue(zArg, "--page-size")))
            o.iPageSize = int(parseNumber("--page-size", z, 512, 65536));
        else if ((z = optionValue(zArg, "--cache-mib")))
            o.nCacheMiB = int(parseNumber("--cache-mib", z, 1, 1 << 20));
        else if ((z = optionValue(zArg, "--only")))
            o.zOnly = z;
        else if ((z = optionValue(zArg, "--dir")))
            o.zDir = z;
        else if ((z = optionValue(zArg, "--seed")))
            o.iSeed = (unsigned long long)parseNumber("--seed", z, 0, INT64_MAX);
        else if (strcmp(zArg, "--keep") == 0)
            o.bKeep = true;
        else
            benchFail(std::string("unknown argument \"") + zArg +
                      "\"; options: --n= --sync-n= --page-size= --cache-mib= "
                      "--only=kelto|sqlite --dir= --seed= --keep");
    }
    // Still -1 here means that neither the variable nor the option set it. 1,000,000 records give
    // 10,000; 50 would give 0, which is raised to 1 because usPerOp divides by this count.
    if (o.nSync < 0)
        o.nSync = std::max(1, o.nRecords / 100);
    // An empty zOnly stands for both stores.
    if (!o.zOnly.empty() && o.zOnly != "kelto" && o.zOnly != "sqlite")
        benchFail("--only takes kelto or sqlite");
    return o;
}

// ------------------------------------------------------------------ the temporary directory

std::string gzTempDir;
// Kept in globals with the directory's name, because an atexit handler takes no arguments.
bool gbKeepTempDir = false;

void removeTempDir() {
    if (gzTempDir.empty())
        return;
    if (gbKeepTempDir) {
        fprintf(stderr, "databases kept in %s\n", gzTempDir.c_str());
        return;
    }
    // The error_code overload reports a failed removal in ec, which is ignored, instead of
    // throwing out of an exit handler.
    std::error_code ec;
    std::filesystem::remove_all(gzTempDir, ec);
}

// Tries up to 100 random names. create_directory returns false for a name already taken and for an
// error alike, so each just leads to the next try; it does not create missing parents, so zParent
// must exist or the run ends.
std::string makeTempDir(const std::string &zParent, bool bKeep) {
    std::filesystem::path parent =
        zParent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(zParent);
    std::random_device rd;
    for (int iTry = 0; iTry < 100; iTry++) {
        char zName[64];
        snprintf(zName, sizeof zName, "lhash_bench-%08x", unsigned(rd()));
        std::filesystem::path dir = parent / zName;
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) {
            // Set only once the directory has been created here, so the exit handler removes this
            // directory and not the parent.
            gzTempDir = dir.string();
            gbKeepTempDir = bKeep;
            atexit(removeTempDir);
            return gzTempDir;
        }
    }
    benchFail("cannot make a directory under " + parent.string());
}

// ------------------------------------------------------------------ records and orders

// Key i is "key:" and the twelve digits of 2i; absent key i those of 2i + 1, so that absent
// keys fall between present ones in key order. A value starts with its generation's digit and
// goes on with 99 bytes of a fixed random text from an offset chosen by the key, so that an
// overwrite changes every record and a read can check what it got.
class Records {
  public:
    // aText has 228 bytes: the largest offset, 127, plus the 99 bytes a value copies ends at 226,
    // within the text.
    explicit Records(int n)
        : aKey(size_t(n) * kKeyLen), aMissing(size_t(n) * kKeyLen), aText(kValueLen + 128) {
        for (int i = 0; i < n; i++) {
            // Record 5 gets "key:000000000010" and its absent partner "key:000000000011".
            formatKey(&aKey[size_t(i) * kKeyLen], 2LL * i);
            formatKey(&aMissing[size_t(i) * kKeyLen], 2LL * i + 1);
        }
        // A seed of its own, so that --seed changes the orders but not the values.
        std::mt19937 rng(7);
        for (char &c : aText)
            c = char('!' + rng() % 94);
    }
    // Points at 16 bytes with no terminating NUL; callers pass kKeyLen along with it.
    const char *Key(int i) const { return &aKey[size_t(i) * kKeyLen]; }
    const char *MissingKey(int i) const { return &aMissing[size_t(i) * kKeyLen]; }
    // iGen must be 0 to 9 to stay one digit. Record 130 in generation 1 gives '1' and then 99
    // bytes from offset 130 % 128 = 2. pOut needs room for kValueLen bytes.
    void Value(int i, int iGen, char *pOut) const {
        pOut[0] = char('0' + iGen);
        memcpy(pOut + 1, &aText[size_t(i) % 128], kValueLen - 1);
    }

  private:
    static void formatKey(char *pOut, long long i) {
        // Four characters and twelve digits fill 16 bytes; the seventeenth takes snprintf's NUL,
        // which is not copied.
        char z[kKeyLen + 1];
        snprintf(z, sizeof z, "key:%012lld", i);
        memcpy(pOut, z, kKeyLen);
    }
    std::vector<char> aKey;
    std::vector<char> aMissing;
    std::vector<char> aText;
};

// The orders of the random workloads, drawn once so that both stores see the same sequence.
struct Orders {
    // All six sequences come from one generator, so moving, adding or removing a draw changes the
    // ones after it for the same seed.
    Orders(int n, unsigned long long iSeed) {
        std::mt19937_64 rng(iSeed);
        aFill = shuffled(n, rng);
        aOverwrite = shuffled(n, rng);
        aDelete = shuffled(n, rng);
        aReadCold = drawn(n, rng);
        aReadWarm = drawn(n, rng);
        aMissing = drawn(n, rng);
    }
    static std::vector<int> shuffled(int n, std::mt19937_64 &rng) {
        std::vector<int> a(static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            a[size_t(i)] = i;
        std::shuffle(a.begin(), a.end(), rng);
        return a;
    }
    // Needs n of at least 1, since the range ends at n - 1. Because picks repeat, some keys may
    // come up several times and others not at all.
    static std::vector<int> drawn(int n, std::mt19937_64 &rng) {
        std::uniform_int_distribution<int> pick(0, n - 1);
        std::vector<int> a(static_cast<size_t>(n));
        for (int &i : a)
            i = pick(rng);
        return a;
    }
    std::vector<int> aFill, aOverwrite, aDelete;     // every key once
    std::vector<int> aReadCold, aReadWarm, aMissing; // drawn with repeats
};

// ------------------------------------------------------------------ workloads

enum Workload {
    kFillSeq,
    kFillRandom,
    kOverwrite,
    kReadCold,
    kReadWarm,
    kReadMissing,
    kDeleteRandom,
    kFillSync,
    // The count of the workloads, which sizes the arrays indexed by this enum, so it must stay
    // last.
    kWorkloads
};
// Indexed by Workload, so the names must keep the enum's order.
const char *const azWorkload[kWorkloads] = {"fillseq",      "fillrandom",      "overwrite",
                                            "readrandom",   "readrandom warm", "readmissing",
                                            "deleterandom", "fillsync"};

enum Snapshot { kAfterFillSeq, kAfterOverwrite, kAfterDelete, kAfterFillSync, kSnapshots };
const char *const azSnapshot[kSnapshots] = {"after fillseq", "after overwrite",
                                            "after deleterandom", "after fillsync"};

struct StoreResults {
    // While false, the tables print "-" in place of this store's figures.
    bool bRan = false;
    double aUsPerOp[kWorkloads] = {};
    unsigned long long aFileBytes[kSnapshots] = {};
};

using Clock = std::chrono::steady_clock;

// nOps must not be 0. A body that takes 2 seconds for 1,000,000 operations gives 2 µs.
template <typename Body> double usPerOp(long long nOps, Body xBody) {
    const auto t0 = Clock::now();
    xBody();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / double(nOps);
}

unsigned long long fileBytes(const std::string &zPath) {
    std::error_code ec;
    auto n = std::filesystem::file_size(zPath, ec);
    if (ec)
        benchFail("cannot read the size of " + zPath + ": " + ec.message());
    return n;
}

// Keeps references to the store, records and orders, which must therefore outlive it.
class Runner {
  public:
    Runner(BenchStore &s, const Records &r, const Orders &o, int nSync)
        : s(s), r(r), o(o), nRecords(int(o.aFill.size())), nSync(nSync) {}

    // Uses three databases. The random one is carried from fill to overwrite, reopen, reads and
    // deletion, so these steps depend on their order: the reads expect generation 1 data and all
    // keys present.
    void Run(const std::string &zDir, StoreResults *pOut) {
        const std::string zSeq = s.FileName(zDir + "/seq");
        const std::string zRand = s.FileName(zDir + "/random");
        const std::string zSync = s.FileName(zDir + "/sync");
        double *aUs = pOut->aUsPerOp;

        s.Open(zSeq);
        // The time covers the transaction's begin and commit, but not opening or closing the
        // database.
        aUs[kFillSeq] = usPerOp(nRecords, [&] { writeAll(nullptr, 0); });
        s.Close();
        // Taken after Close, once the store is done with the file.
        pOut->aFileBytes[kAfterFillSeq] = fileBytes(zSeq);
        report(kFillSeq, aUs);

        s.Open(zRand);
        aUs[kFillRandom] = usPerOp(nRecords, [&] { writeAll(&o.aFill, 0); });
        report(kFillRandom, aUs);
        // Generation 1 changes the first byte of each value, so a later read can tell an
        // overwritten record from a stale one.
        aUs[kOverwrite] = usPerOp(nRecords, [&] { writeAll(&o.aOverwrite, 1); });
        report(kOverwrite, aUs);
        s.Close();
        pOut->aFileBytes[kAfterOverwrite] = fileBytes(zRand);

        // Reopening is what makes the next read cold; nothing here empties the operating system's
        // own file cache.
        s.Open(zRand);
        aUs[kReadCold] = usPerOp(nRecords, [&] { readAll(o.aReadCold, 1); });
        report(kReadCold, aUs);
        // Follows in the same session with a fresh draw, so it profits from what the cold pass
        // loaded without repeating its sequence.
        aUs[kReadWarm] = usPerOp(nRecords, [&] { readAll(o.aReadWarm, 1); });
        report(kReadWarm, aUs);
        aUs[kReadMissing] = usPerOp(nRecords, [&] { readMissing(); });
        report(kReadMissing, aUs);
        // Comes after the reads, since it leaves no record for them to find.
        aUs[kDeleteRandom] = usPerOp(nRecords, [&] { deleteAll(); });
        report(kDeleteRandom, aUs);
        checkDeleted();
        s.Close();
        pOut->aFileBytes[kAfterDelete] = fileBytes(zRand);

        s.Open(zSync);
        aUs[kFillSync] = usPerOp(nSync, [&] { fillSync(); });
        s.Close();
        pOut->aFileBytes[kAfterFillSync] = fileBytes(zSync);
        report(kFillSync, aUs);
        // Set last; a failure on the way exits the process, so half-filled results do not reach
        // the tables.
        pOut->bRan = true;
    }

  private:
    // Stores every key, in key order without pOrder, in one transaction.
    void writeAll(const std::vector<int> *pOrder, int iGen) {
        char aValue[kValueLen];
        s.Begin();
        for (int j = 0; j < nRecords; j++) {
            // j is the position in the sequence and i the record stored there; without an order
            // they are the same.
            int i = pOrder ? (*pOrder)[size_t(j)] : j;
            r.Value(i, iGen, aValue);
            s.Store(r.Key(i), kKeyLen, aValue, kValueLen);
        }
        s.Commit();
    }
    void readAll(const std::vector<int> &aOrder, int iGen) {
        char aWant[kValueLen];
        // 28 bytes more than a value, leaving room for a record longer than expected, which the
        // length check below rejects.
        char aBuf[kValueLen + 28];
        s.BeginReads();
        for (int i : aOrder) {
            int nData = 0;
            if (!s.Fetch(r.Key(i), kKeyLen, aBuf, int(sizeof aBuf), &nData))
                benchFail(std::string(s.Name()) + ": a stored key was not found");
            // Building and comparing the expected value falls within the timed body, for both
            // stores alike.
            r.Value(i, iGen, aWant);
            if (nData != kValueLen || memcmp(aBuf, aWant, kValueLen) != 0)
                benchFail(std::string(s.Name()) + ": a fetch returned the wrong data");
        }
        s.EndReads();
    }
    void readMissing() {
        char aBuf[kValueLen + 28];
        s.BeginReads();
        for (int i : o.aMissing) {
            int nData = 0;
            if (s.Fetch(r.MissingKey(i), kKeyLen, aBuf, int(sizeof aBuf), &nData))
                benchFail(std::string(s.Name()) + ": a key never stored was found");
        }
        s.EndReads();
    }
    void deleteAll() {
        s.Begin();
        // aDelete holds each record once, so no key is deleted twice and the database ends up
        // empty.
        for (int i : o.aDelete)
            s.Delete(r.Key(i), kKeyLen);
        s.Commit();
    }
    // Untimed: a sample of the deleted keys is gone.
    void checkDeleted() {
        char aBuf[kValueLen + 28];
        s.BeginReads();
        // 1,000,000 records give a step of 1000 and so 1000 lookups. Below 1000 records the
        // division gives 0, and max raises it to 1: every key is checked and the loop still
        // advances.
        for (int i = 0; i < nRecords; i += std::max(1, nRecords / 1000)) {
            int nData = 0;
            if (s.Fetch(r.Key(i), kKeyLen, aBuf, int(sizeof aBuf), &nData))
                benchFail(std::string(s.Name()) + ": a deleted key was still found");
        }
        s.EndReads();
    }
    void fillSync() {
        char aValue[kValueLen];
        for (int i = 0; i < nSync; i++) {
            r.Value(i, 0, aValue);
            // Begin and Commit stand inside the loop, unlike in writeAll, so each record pays for
            // a whole commit.
            s.Begin();
            s.Store(r.Key(i), kKeyLen, aValue, kValueLen);
            s.Commit();
        }
    }
    void report(Workload e, const double *aUs) {
        printf("  %-7s %-16s %10.3f µs/op\n", s.Name(), azWorkload[e], aUs[e]);
        // Flushed so that each line shows up as its workload ends, even when the output goes to a
        // pipe or file.
        fflush(stdout);
    }

    BenchStore &s;
    const Records &r;
    const Orders &o;
    const int nRecords;
    const int nSync;
};

// ------------------------------------------------------------------ the report

void printCell(bool bHave, const char *zFormat, double r) {
    // zFormat must take one double and pad to 14 columns, like the dash, or the table loses its
    // alignment.
    if (bHave)
        printf(zFormat, r);
    else
        printf("%14s", "-");
}

void printTimes(const Options &opt, const StoreResults &k, const StoreResults &q) {
    // Spelled out: printf pads by bytes, and "µ" takes two.
    printf("\nworkload                 ops   kelto µs/op  sqlite µs/op  kelto/sqlite\n");
    for (int e = 0; e < kWorkloads; e++) {
        const int nOps = e == kFillSync ? opt.nSync : opt.nRecords;
        printf("%-17s %10d", azWorkload[e], nOps);
        printCell(k.bRan, "%14.3f", k.aUsPerOp[e]);
        printCell(q.bRan, "%14.3f", q.aUsPerOp[e]);
        // Below 1 means Kelto was faster. The quotient is computed even when a store did not run,
        // but is then not printed.
        printCell(k.bRan && q.bRan, "%14.2f", k.aUsPerOp[e] / q.aUsPerOp[e]);
        printf("\n");
    }
}

void printSizes(const Options &opt, const StoreResults &k, const StoreResults &q) {
    printf("\n%-19s %8s %14s %14s %14s %14s %14s\n", "database file", "records", "payload MB",
           "kelto MB", "sqlite MB", "kelto/payload", "sqlite/payload");
    for (int e = 0; e < kSnapshots; e++) {
        // The records left in the file at each snapshot; the payload and the ratios follow from
        // it.
        const int nLive = e == kAfterDelete ? 0 : e == kAfterFillSync ? opt.nSync : opt.nRecords;
        // 1,000,000 live records are 116,000,000 bytes, printed as 116.00 MB.
        const double rPayload = double(nLive) * (kKeyLen + kValueLen);
        printf("%-19s %8d %14.2f", azSnapshot[e], nLive, rPayload / 1e6);
        printCell(k.bRan, "%14.2f", double(k.aFileBytes[e]) / 1e6);
        printCell(q.bRan, "%14.2f", double(q.aFileBytes[e]) / 1e6);
        // After the deletions the payload is 0, so the ratio has no meaning and a dash is printed.
        printCell(k.bRan && nLive > 0, "%14.2f", double(k.aFileBytes[e]) / rPayload);
        printCell(q.bRan && nLive > 0, "%14.2f", double(q.aFileBytes[e]) / rPayload);
        printf("\n");
    }
    printf("payload = records x %d bytes; MB = 10^6 bytes\n", kKeyLen + kValueLen);
}

} // namespace

// Does not return. Flushing stdout first puts the progress lines ahead of the message. exit runs
// the atexit handlers, but not the destructors of main's local objects.
void benchFail(const std::string &zMsg) {
    fflush(stdout);
    fprintf(stderr, "lhash_bench: %s\n", zMsg.c_str());
    exit(1);
}

int main(int argc, char **argv) {
    const Options opt = parseOptions(argc, argv);
    const bool bKelto = opt.zOnly != "sqlite";
#ifdef KELTO_BENCH_SQLITE
    const bool bSqlite = opt.zOnly != "kelto";
#else
    if (opt.zOnly == "sqlite")
        benchFail("built without SQLite");
    const bool bSqlite = false;
#endif
    // Kelto's page size counts only when set before the library starts.
    std::unique_ptr<BenchStore> pKelto = newKeltoStore(opt.iPageSize, opt.nCacheMiB);
    // Made only after the options have been checked, so a bad argument leaves no directory behind.
    const std::string zDir = makeTempDir(opt.zDir, opt.bKeep);

    printf("%d records of %d-byte keys and %d-byte values, fillsync %d records, in %s\n",
           opt.nRecords, kKeyLen, kValueLen, opt.nSync, zDir.c_str());
    printf("  %s\n", pKelto->Describe().c_str());
#ifdef KELTO_BENCH_SQLITE
    std::unique_ptr<BenchStore> pSqlite = newSqliteStore(opt.iPageSize, opt.nCacheMiB);
    printf("  %s\n", pSqlite->Describe().c_str());
#else
    printf("  (built without SQLite)\n");
#endif
    // Building the records and orders can take a while for a large N, so the heading is shown
    // first.
    fflush(stdout);

    // Built once and shared, so that both stores get identical keys, values and sequences.
    const Records records(opt.nRecords);
    const Orders orders(opt.nRecords, opt.iSeed);
    // A store that is not selected keeps bRan false and shows up as dashes in both tables.
    StoreResults kelto, sqlite;
    // The stores run one after the other, so they do not compete for the disk.
    if (bKelto)
        Runner(*pKelto, records, orders, opt.nSync).Run(zDir, &kelto);
#ifdef KELTO_BENCH_SQLITE
    if (bSqlite)
        Runner(*pSqlite, records, orders, opt.nSync).Run(zDir, &sqlite);
#endif
    (void)bSqlite;

    printTimes(opt, kelto, sqlite);
    printSizes(opt, kelto, sqlite);
    return 0;
}
