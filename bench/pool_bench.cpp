// Pool cells of a memory backend against the C heap, for the small object sizes the datastore
// uses most: one object allocated and freed at a time, and batches of 1,000.
#include "memory/mem_backend.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr int kBatch = 1000;

// A backend over the default OS methods that lives for one benchmark run.
struct PoolBackend {
    OvMemBackend backend;
    PoolBackend() { OvMemBackendInit(&backend, &sOSAllocMethods); }
    ~PoolBackend() { OvMemBackendRelease(&backend); }
};

void BM_PoolAllocFree(benchmark::State &state) {
    const uint32_t nByte = uint32_t(state.range(0));
    PoolBackend pool;
    for (auto _ : state) {
        void *p = OvMemBackendPoolAlloc(&pool.backend, nByte);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(OvMemBackendPoolFree(&pool.backend, p));
    }
}

void BM_MallocFree(benchmark::State &state) {
    const size_t nByte = size_t(state.range(0));
    for (auto _ : state) {
        void *p = malloc(nByte);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

void BM_PoolBatch(benchmark::State &state) {
    const uint32_t nByte = uint32_t(state.range(0));
    PoolBackend pool;
    void *ap[kBatch];
    for (auto _ : state) {
        for (void *&p : ap)
            p = OvMemBackendPoolAlloc(&pool.backend, nByte);
        benchmark::DoNotOptimize(ap);
        for (void *p : ap)
            benchmark::DoNotOptimize(OvMemBackendPoolFree(&pool.backend, p));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocBatch(benchmark::State &state) {
    const size_t nByte = size_t(state.range(0));
    void *ap[kBatch];
    for (auto _ : state) {
        for (void *&p : ap)
            p = malloc(nByte);
        benchmark::DoNotOptimize(ap);
        for (void *p : ap)
            free(p);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

#define KELTO_POOL_SIZES Arg(16)->Arg(48)->Arg(64)->Arg(200)->Arg(1000)
BENCHMARK(BM_PoolAllocFree)->KELTO_POOL_SIZES;
BENCHMARK(BM_MallocFree)->KELTO_POOL_SIZES;
BENCHMARK(BM_PoolBatch)->KELTO_POOL_SIZES;
BENCHMARK(BM_MallocBatch)->KELTO_POOL_SIZES;

} // namespace

BENCHMARK_MAIN();
