// Array appends, lookups by index and JSON rendering, and the text-to-number conversions.
#include "values/hashmap.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Times appends, index lookups and JSON encoding on arrays of the integers 0 to n - 1, and two
// text-to-number conversions. The array benchmarks share one lifetime rule: the backend is set up
// first, the array and any output blob draw on it, and both are released before the backend goes
// at the end of the scope.
struct Backend {
    OvMemBackend sMem;
    Backend() { OvMemBackendInit(&sMem, &sOSAllocMethods); }
    ~Backend() { OvMemBackendRelease(&sMem); }
};

// Initialises pArray itself, so the caller passes raw storage and must release it before pMem
// goes.
void MakeArray(OvMemBackend *pMem, kelto_value *pArray, int64_t n) {
    keltoMemObjInit(pArray, pMem);
    keltoMemObjSetArray(pArray, keltoHashmapNew(pMem));
    kelto_value v;
    keltoMemObjInit(&v, pMem);
    for (int64_t i = 0; i < n; i++) {
        kelto_value_int64(&v, i);
        (void)kelto_array_insert(pArray, &v);
    }
}

void BM_ArrayAppend(benchmark::State &state) {
    Backend b;
    for (auto _ : state) {
        kelto_value a;
        // Building and releasing both sit in the timed loop, so the time per item includes
        // creating and freeing the hashmap.
        MakeArray(&b.sMem, &a, state.range(0));
        keltoMemObjRelease(&a);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArrayAppend)->Arg(16)->Arg(1024)->Arg(65536);

void BM_ArrayFetch(benchmark::State &state) {
    Backend b;
    kelto_value a;
    MakeArray(&b.sMem, &a, state.range(0));
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelto_array_fetch(&a, i));
        // Keeps the index within the array: with 1024 elements, i runs from 0 to 1023 and starts
        // over.
        if (++i == unsigned(state.range(0)))
            i = 0;
    }
    keltoMemObjRelease(&a);
}
BENCHMARK(BM_ArrayFetch)->Arg(1024)->Arg(65536);

void BM_ArrayJson(benchmark::State &state) {
    Backend b;
    kelto_value a;
    MakeArray(&b.sMem, &a, state.range(0));
    OvBlob out;
    OvBlobInit(&out, &b.sMem);
    for (auto _ : state) {
        OvBlobReset(&out);
        (void)VmJsonEncode(&a, &out);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    OvBlobRelease(&out);
    keltoMemObjRelease(&a);
}
BENCHMARK(BM_ArrayJson)->Arg(1024);

void BM_TextToReal(benchmark::State &state) {
    const char *z = "12345.678901e-3";
    // Measured before the loop, so that strlen is not timed.
    const uint32_t n = uint32_t(std::strlen(z));
    for (auto _ : state)
        benchmark::DoNotOptimize(OvTextToReal(z, n));
}
BENCHMARK(BM_TextToReal);

void BM_TextToInteger(benchmark::State &state) {
    const char *z = "-9223372036854775807";
    const uint32_t n = uint32_t(std::strlen(z));
    for (auto _ : state)
        benchmark::DoNotOptimize(OvTextToInteger(z, n));
}
BENCHMARK(BM_TextToInteger);

} // namespace

BENCHMARK_MAIN();
