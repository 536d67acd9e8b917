// Writes the seed corpora of every fuzz target and the dictionary:
//   kelto_fuzz_seeds DIR   makes DIR/<target>/<seed> and DIR/kelto.dict
#include "fuzz/targets/fuzz_support.h"
#include "fuzz/targets/fuzz_targets.h"

#include <cstdio>

// Goes through the target table and writes each seed a target yields to a file of its own, in a
// directory named after the target. FuzzMakeDir creates missing parents too, so DIR need not exist
// beforehand.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string zOut = argv[1];
    const std::string zWork = FuzzPath(zOut, "work");
    size_t nSeed = 0;
    for (const KeltoFuzzTarget &t : KeltoFuzzTargets()) {
        const std::string zDir = FuzzPath(zOut, t.zName);
        FuzzMakeDir(zDir);
        for (const KeltoFuzzSeed &s : KeltoFuzzSeeds(t.zName, zWork)) {
            FuzzWriteFile(FuzzPath(zDir, s.zName.c_str()), s.zBytes.data(), s.zBytes.size());
            nSeed++;
        }
    }
    const std::string zDict = KeltoFuzzDictionary();
    FuzzWriteFile(FuzzPath(zOut, "kelto.dict"), zDict.data(), zDict.size());
    std::printf("%zu seeds and a dictionary in %s\n", nSeed, zOut.c_str());
    // A wrong argument count has already returned 2; 1 here means that no target yielded a seed.
    return nSeed > 0 ? 0 : 1;
}
