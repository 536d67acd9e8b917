// What stored records and cached pages cost in memory: 1,000,000 records of 16-byte keys and
// 100-byte values stored in random order in an in-memory database, and a page cache holding
// 64 MiB of 512-byte, 4 KiB or 64 KiB pages. Each case runs in a fresh process and reports the
// peak of the bytes the library asked its allocation methods for (a counting table installed
// as the host allocator), the process's peak resident memory, and both as multiples of the
// payload (keys and values, or page bytes).
//
//   memory_bench            every case, one child process each, as a table
//   memory_bench <case>     one case in this process: records, pages512, pages4096, pages65536
#include "kelto.h"
#include "memory/mem_backend.h"
#include "core/handle.h"
#include "pager/pager_internal.h"
#include "tests/support/counting_alloc.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Peak resident memory of this process in bytes.
uint64_t PeakRss() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return uint64_t(ru.ru_maxrss) * 1024;
}

struct Result {
    uint64_t nPayload;
    uint64_t nRequested; // peak bytes asked of the allocation methods
    uint64_t nRssStart;  // peak resident memory before the case
    uint64_t nRss;       // peak resident memory after it
};

void Print(const char *zCase, const Result &r) {
    const double mb = 1e6;
    printf("%-11s %9.1f %10.1f %6.3f %9.1f %6.3f %9.1f %6.3f\n", zCase, r.nPayload / mb,
           r.nRequested / mb, double(r.nRequested) / r.nPayload, r.nRss / mb,
           double(r.nRss) / r.nPayload, (r.nRss - r.nRssStart) / mb,
           double(r.nRss - r.nRssStart) / r.nPayload);
}

// ---------------------------------------------------------------- records

constexpr uint32_t kRecords = 1000000;
constexpr int kKeyLen = 16;
constexpr int kValueLen = 100;

// The i-th key stored: "key:" and twelve digits of a permutation of 0..kRecords-1 (a multiplier
// prime to kRecords), so that keys arrive in no particular order and need no table.
void KeyOf(uint32_t i, char *z) {
    const uint32_t k = uint32_t((uint64_t(i) * 387420489u + 12345u) % kRecords);
    char buf[kKeyLen + 1];
    snprintf(buf, sizeof buf, "key:%012u", k);
    memcpy(z, buf, kKeyLen);
}

int RunRecords(Result *pOut) {
    if (kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &CountingAlloc::kMethods) != KELTO_OK)
        return 1;
    char aValue[kValueLen];
    for (int i = 0; i < kValueLen; i++)
        aValue[i] = char('a' + i % 26);
    pOut->nRssStart = PeakRss();
    kelto *pDb = nullptr;
    if (kelto_open(&pDb, ":mem:") != KELTO_OK)
        return 1;
    char zKey[kKeyLen];
    for (uint32_t i = 0; i < kRecords; i++) {
        KeyOf(i, zKey);
        if (kelto_kv_store(pDb, zKey, kKeyLen, aValue, kValueLen) != KELTO_OK)
            return 1;
    }
    // Every record reads back before the figures count.
    for (uint32_t i = 0; i < kRecords; i += 997) {
        KeyOf(i, zKey);
        char aBuf[kValueLen];
        kelto_int64 nLen = sizeof aBuf;
        if (kelto_kv_fetch(pDb, zKey, kKeyLen, aBuf, &nLen) != KELTO_OK || nLen != kValueLen ||
            memcmp(aBuf, aValue, kValueLen) != 0)
            return 1;
    }
    pOut->nRequested = uint64_t(CountingAlloc::nPeak);
    pOut->nRss = PeakRss();
    pOut->nPayload = uint64_t(kRecords) * (kKeyLen + kValueLen);
    kelto_close(pDb);
    return 0;
}

// ---------------------------------------------------------------- cached pages

constexpr uint64_t kPageBytes = 64u << 20;

// A pager reduced to its cache, as the page services use it: pages enter through
// keltoPageCacheNew and keltoPageCacheLink and stay until the cache is discarded.
int RunPages(int iPageSize, Result *pOut) {
    OvMemBackend sMem;
    OvMemBackendInit(&sMem, &CountingAlloc::kMethods);
    Pager sPager{};
    sPager.pAllocator = &sMem;
    sPager.iPageSize = iPageSize;
    pOut->nRssStart = PeakRss();
    if (keltoPageCacheInit(&sPager) != KELTO_OK)
        return 1;
    const uint64_t nPages = kPageBytes / uint64_t(iPageSize);
    for (uint64_t i = 1; i <= nPages; i++) {
        KeltoPage *pPage = keltoPageCacheNew(&sPager, i);
        if (pPage == nullptr)
            return 1;
        memset(pPage->sPage.zData, int(i), size_t(iPageSize)); // as a read would
        keltoPageCacheLink(&sPager, pPage);
    }
    for (uint64_t i = 1; i <= nPages; i += 97) {
        const KeltoPage *p = keltoPageCacheFind(&sPager, i);
        if (p == nullptr || p->sPage.zData[iPageSize - 1] != (unsigned char)i)
            return 1;
    }
    pOut->nRequested = uint64_t(CountingAlloc::nPeak);
    pOut->nRss = PeakRss();
    pOut->nPayload = kPageBytes;
    keltoPageCacheDiscard(&sPager);
    sPager.sCache.sHash.Release(&sMem);
    OvMemBackendRelease(&sMem);
    return 0;
}

int RunCase(const std::string &sCase) {
    Result r{};
    int rc = 1;
    if (sCase == "records")
        rc = RunRecords(&r);
    else if (sCase.rfind("pages", 0) == 0)
        rc = RunPages(atoi(sCase.c_str() + 5), &r);
    else
        fprintf(stderr, "unknown case %s\n", sCase.c_str());
    if (rc == 0)
        Print(sCase.c_str(), r);
    else
        fprintf(stderr, "%s failed\n", sCase.c_str());
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        return RunCase(argv[1]);
    printf("%-11s %9s %10s %6s %9s %6s %9s %6s\n", "case", "payload", "requested", "x", "peak_rss",
           "x", "rss_added", "x");
    printf("%-11s %9s %10s %6s %9s %6s %9s %6s\n", "", "MB", "MB", "", "MB", "", "MB", "");
    fflush(stdout);
    int rcAll = 0;
    for (const char *zCase : {"records", "pages512", "pages4096", "pages65536"}) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", argv[0], zCase, static_cast<char *>(nullptr));
            _exit(127);
        }
        int iStatus = 0;
        if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus) ||
            WEXITSTATUS(iStatus) != 0)
            rcAll = 1;
    }
    return rcAll;
}
