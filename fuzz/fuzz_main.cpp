// The libFuzzer entry point of one target, chosen by KELTO_FUZZ_TARGET at build time. Each
// process works in a scratch directory of its own; a broken rule aborts, so that libFuzzer
// keeps the input as a crash.
#include "fuzz/targets/fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

KeltoFuzzBody xBody = nullptr;
std::string zScratch;

void RemoveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(zScratch, ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (const KeltoFuzzTarget &t : KeltoFuzzTargets())
        if (std::strcmp(t.zName, KELTO_FUZZ_TARGET) == 0)
            xBody = t.xBody;
    // Memory-backed storage when there is some: the targets write and sync small files often.
    const char *zBase = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string zTemplate = std::string(zBase) + "/kelto-fuzz-XXXXXX";
    if (xBody == nullptr || mkdtemp(zTemplate.data()) == nullptr) {
        std::fprintf(stderr, "kelto fuzz: cannot start target %s\n", KELTO_FUZZ_TARGET);
        std::exit(1);
    }
    zScratch = zTemplate;
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nData) {
    if (const char *zFinding = xBody(pData, nData, zScratch)) {
        std::fprintf(stderr, "kelto fuzz %s: %s\n", KELTO_FUZZ_TARGET, zFinding);
        std::abort();
    }
    return 0;
}
