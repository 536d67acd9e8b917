// The fuzz targets' bodies over the inputs kept from fuzzing (tests/fuzz_regressions/<target>/,
// each one an input that once made the library break a rule or crash) and over the seed inputs
// the library makes for them: every input must run through with every rule kept.
#include "fuzz/targets/fuzz_support.h"
#include "fuzz/targets/fuzz_targets.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class FuzzRegressionTest : public ::testing::Test {
  protected:
    // The bodies leave the library stopped with their own settings: restore the defaults.
    void TearDown() override {
        (void)FuzzRestartLibrary(4096);
        (void)kelto_lib_shutdown();
    }

    const char *Run(const KeltoFuzzTarget &t, const std::string &zInput) {
        TempDir sScratch;
        return t.xBody(reinterpret_cast<const uint8_t *>(zInput.data()), zInput.size(),
                       sScratch.Path(""));
    }
};

TEST_F(FuzzRegressionTest, KeptInputsRunThrough) {
    size_t nInput = 0;
    for (const KeltoFuzzTarget &t : KeltoFuzzTargets()) {
        const std::filesystem::path sDir =
            std::filesystem::path(KELTO_FUZZ_REGRESSIONS_DIR) / t.zName;
        std::error_code ec;
        if (!std::filesystem::is_directory(sDir, ec))
            continue;
        for (const auto &entry : std::filesystem::directory_iterator(sDir)) {
            if (!entry.is_regular_file())
                continue;
            const char *zFinding = Run(t, ReadFileBytes(entry.path().string()));
            EXPECT_EQ(zFinding, nullptr) << t.zName << " " << entry.path().filename().string()
                                         << ": " << (zFinding ? zFinding : "");
            nInput++;
        }
    }
    // The kept inputs are in the source tree: a build that does not see them tests nothing.
    EXPECT_GT(nInput, 0u) << KELTO_FUZZ_REGRESSIONS_DIR;
}

TEST_F(FuzzRegressionTest, SeedInputsRunThrough) {
    for (const KeltoFuzzTarget &t : KeltoFuzzTargets()) {
        TempDir sWork;
        const std::vector<KeltoFuzzSeed> aSeed = KeltoFuzzSeeds(t.zName, sWork.Path(""));
        EXPECT_FALSE(aSeed.empty()) << t.zName;
        for (const KeltoFuzzSeed &s : aSeed) {
            const char *zFinding = Run(t, s.zBytes);
            EXPECT_EQ(zFinding, nullptr)
                << t.zName << " " << s.zName << ": " << (zFinding ? zFinding : "");
        }
    }
}

// The rules are really checked: a journal that is not valid must leave the database alone, so
// the journal target finds nothing wrong with one, and a database target input that is not a
// database at all is answered with codes, not a broken rule.
TEST_F(FuzzRegressionTest, InvalidInputsAreHandled) {
    const std::vector<KeltoFuzzTarget> &aT = KeltoFuzzTargets();
    for (const KeltoFuzzTarget &t : aT) {
        for (const std::string &z :
             {std::string(), std::string(31, '\0'), std::string(600, 'x'),
              std::string("\xC1\xD2\xFA\x77\x2B\x18\x27\x2A") + std::string(600, '\xff')}) {
            const char *zFinding = Run(t, z);
            EXPECT_EQ(zFinding, nullptr) << t.zName << ": " << (zFinding ? zFinding : "");
        }
    }
}

} // namespace
