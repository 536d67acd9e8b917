// The fixture of the pager's file tests: one database file in a fresh directory, and the
// library started on the test engine (or the built-in one) and the fault OS layer for each test.
// Also the event listener through which a process started as a test child runs its role (see
// TestChild).
#ifndef KELTO_TESTS_SUPPORT_DB_FIXTURE_H
#define KELTO_TESTS_SUPPORT_DB_FIXTURE_H

#include "tests/support/fault_os.h"
#include "tests/support/processes.h"
#include "tests/support/stand_in_engine.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

// Base is ::testing::Test or a ::testing::TestWithParam<>. The library is restarted with the
// fault OS layer (its log and plan cleared) before each test and stopped after it.
template <typename Base = ::testing::Test> class TestDbFixture : public Base {
  protected:
    void SetUp() override { Restart(4096); }
    void TearDown() override { TestLibStop(); }
    // Starts the library again with iPageSize for new databases and eEngine as "hash".
    void Restart(int iPageSize, TestHashEngine eEngine = TestHashEngine::Test) {
        ASSERT_EQ(TestLibRestart(FaultOs(), iPageSize, eEngine), KELTO_OK);
        FaultOsReset();
    }

    TempDir sDir;
    std::string zDb = sDir.Path("test.db");
};

// Runs a child's role before anything is printed or any test runs, and names each test to the
// children it starts.
class TestChildListener : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest &) override { TestChildServe(); }
    void OnTestStart(const ::testing::TestInfo &sInfo) override {
        TestChildSetCurrentTest(std::string(sInfo.test_suite_name()) + "." + sInfo.name());
    }
};

inline const bool kTestChildListenerInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestChildListener);
    return true;
}();

#endif
