// OvBlobFormat against snprintf on the message shapes the datastore formats most: error lines,
// array listings, numbers and table record keys.
#include "base/formatter.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

const OvString sCommand{"HGETALLX", 8};
const OvString sTable{"users", 5};

// Formats into a blob from a memory backend, reset before every run so that it only grows once.
template <typename... Args> void Kelto(benchmark::State &state, const char *zFormat, Args... args) {
    OvMemBackend backend;
    OvMemBackendInit(&backend, &sOSAllocMethods);
    OvBlob blob;
    OvBlobInit(&blob, &backend);
    for (auto _ : state) {
        OvBlobReset(&blob);
        benchmark::DoNotOptimize(OvBlobFormat(&blob, zFormat, args...));
        benchmark::ClobberMemory();
    }
    OvBlobRelease(&blob);
    OvMemBackendRelease(&backend);
}

template <typename... Args> void Libc(benchmark::State &state, const char *zFormat, Args... args) {
    char zBuf[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(snprintf(zBuf, sizeof(zBuf), zFormat, args...));
        benchmark::ClobberMemory();
    }
}

// "%z" and "%qd" have no C twins; the C side prints the same text with "%.*s" and "%lld".
BENCHMARK_CAPTURE(Kelto, error_line, "%s: -Error- %s", "HSET", "Missing field/value pair");
BENCHMARK_CAPTURE(Libc, error_line, "%s: -Error- %s", "HSET", "Missing field/value pair");
BENCHMARK_CAPTURE(Kelto, unknown_command, "Unknown Kelto command: '%z'", &sCommand);
BENCHMARK_CAPTURE(Libc, unknown_command, "Unknown Kelto command: '%.*s'", 8, "HGETALLX");
BENCHMARK_CAPTURE(Kelto, array_line, "%d) %.*s\n", 12, 11, "hello world");
BENCHMARK_CAPTURE(Libc, array_line, "%d) %.*s\n", 12, 11, "hello world");
BENCHMARK_CAPTURE(Kelto, real, "%.15g", 3.14159265358979);
BENCHMARK_CAPTURE(Libc, real, "%.15g", 3.14159265358979);
BENCHMARK_CAPTURE(Kelto, int64, "%qd", -1234567890123456789LL);
BENCHMARK_CAPTURE(Libc, int64, "%lld", -1234567890123456789LL);
BENCHMARK_CAPTURE(Kelto, table_key, "kt%d%z", 42, &sTable);
BENCHMARK_CAPTURE(Libc, table_key, "kt%d%.*s", 42, 5, "users");

} // namespace

BENCHMARK_MAIN();
