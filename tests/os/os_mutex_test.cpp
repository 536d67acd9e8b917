// The platform's mutex methods: both kinds keep threads out of each other's way, a recursive one
// may be entered again by its holder, and the static mutex is one mutex for the whole process.
#include "os/os_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 5000;

const OvMutexMethods *Methods() {
    return keltoDefaultMutexMethods();
}

// Threads add to a plain counter, each addition a read and a later write, under the mutex; the
// count comes out exact only when no two threads are inside at once.
long CountUnder(void *pMutex, int nDepth) {
    long nCount = 0;
    auto xAdd = [&] {
        for (int i = 0; i < kRounds; i++) {
            for (int d = 0; d < nDepth; d++)
                Methods()->xEnter(pMutex);
            const long n = nCount;
            std::this_thread::yield();
            nCount = n + 1;
            for (int d = 0; d < nDepth; d++)
                Methods()->xLeave(pMutex);
        }
    };
    std::vector<std::thread> aThread;
    for (int t = 0; t < kThreads; t++)
        aThread.emplace_back(xAdd);
    for (auto &th : aThread)
        th.join();
    return nCount;
}

struct KindCase {
    const char *zName;
    int iKind;
    int nDepth; // enters of each thread at a time
};

class OsMutexTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(OsMutexTest, OneThreadAtATimeHoldsTheMutex) {
    void *pMutex = Methods()->xNew(GetParam().iKind);
    ASSERT_NE(pMutex, nullptr);
    EXPECT_EQ(CountUnder(pMutex, GetParam().nDepth), long(kThreads) * kRounds);
    Methods()->xRelease(pMutex);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OsMutexTest,
                         ::testing::Values(KindCase{"Fast", OVMUTEX_FAST, 1},
                                           KindCase{"Recursive", OVMUTEX_RECURSIVE, 1},
                                           KindCase{"RecursiveEnteredThrice", OVMUTEX_RECURSIVE,
                                                    3}),
                         [](const auto &info) { return std::string(info.param.zName); });

TEST(OsMutexStatic, EveryCallGivesTheSameMutexAndItExcludes) {
    void *aSeen[kThreads] = {};
    std::vector<std::thread> aThread;
    for (int t = 0; t < kThreads; t++)
        aThread.emplace_back([&aSeen, t] { aSeen[t] = keltoStaticMutex(); });
    for (auto &th : aThread)
        th.join();
    for (void *p : aSeen)
        EXPECT_EQ(p, keltoStaticMutex());
    ASSERT_NE(keltoStaticMutex(), nullptr);
    EXPECT_EQ(CountUnder(keltoStaticMutex(), 1), long(kThreads) * kRounds);
}

} // namespace
