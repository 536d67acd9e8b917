// Raw records and string commands on an in-memory database against a std::unordered_map:
// 1,000,000 records (and 100,000: the engine's table grows at any size, so both sizes run at
// the same load per bucket) with 16-byte keys and 100-byte values, stored and then fetched; and
// SET/GET through kelto_exec as a multiple of the raw calls, both timed in the same run.
#include "kelto.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kMaxRecords = 1000000;
constexpr int kKeyLen = 16;
constexpr int kValueLen = 100;

// "key:" and twelve digits: exactly 16 bytes.
void formatKey(char *z, int i) {
    char buf[kKeyLen + 1];
    snprintf(buf, sizeof buf, "key:%012d", i);
    memcpy(z, buf, kKeyLen);
}

const std::vector<char> &allKeys() {
    static const std::vector<char> keys = [] {
        std::vector<char> v(size_t(kMaxRecords) * kKeyLen);
        for (int i = 0; i < kMaxRecords; i++)
            formatKey(v.data() + size_t(i) * kKeyLen, i);
        return v;
    }();
    return keys;
}

const char *keyAt(int i) {
    return allKeys().data() + size_t(i) * kKeyLen;
}

// 100 letters: a bare word for the command text too.
const char *value() {
    static const std::string s = [] {
        std::string v(kValueLen, 'v');
        for (int i = 0; i < kValueLen; i++)
            v[size_t(i)] = char('a' + i % 26);
        return v;
    }();
    return s.data();
}

kelto *openMem() {
    kelto *pDb = nullptr;
    if (kelto_open(&pDb, ":mem:") != KELTO_OK)
        return nullptr;
    return pDb;
}

// Times xFill(p, records) on a fresh p = xMake() in each iteration; making p and xFree(p) are
// not timed.
template <typename Make, typename Fill, typename Free>
void timeOnFresh(benchmark::State &state, Make xMake, Fill xFill, Free xFree) {
    const int nRecords = int(state.range(0));
    allKeys();
    for (auto _ : state) {
        state.PauseTiming();
        auto p = xMake();
        state.ResumeTiming();
        xFill(p, nRecords);
        state.PauseTiming();
        xFree(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * nRecords);
}

void storeAll(benchmark::State &state, kelto *pDb, int nRecords) {
    for (int i = 0; i < nRecords; i++) {
        if (kelto_kv_store(pDb, keyAt(i), kKeyLen, value(), kValueLen) != KELTO_OK) {
            state.SkipWithError("kelto_kv_store failed");
            return;
        }
    }
}

void BM_RawStore(benchmark::State &state) {
    timeOnFresh(
        state, openMem, [&](kelto *pDb, int nRecords) { storeAll(state, pDb, nRecords); },
        kelto_close);
}

void BM_RawFetch(benchmark::State &state) {
    const int nRecords = int(state.range(0));
    kelto *pDb = openMem();
    storeAll(state, pDb, nRecords);
    char buf[kValueLen];
    for (auto _ : state) {
        for (int i = 0; i < nRecords; i++) {
            kelto_int64 nLen = sizeof buf;
            if (kelto_kv_fetch(pDb, keyAt(i), kKeyLen, buf, &nLen) != KELTO_OK ||
                nLen != kValueLen) {
                state.SkipWithError("kelto_kv_fetch failed");
                break;
            }
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * nRecords);
    kelto_close(pDb);
}

using StringMap = std::unordered_map<std::string, std::string>;

void mapStoreAll(StringMap &map, int nRecords) {
    for (int i = 0; i < nRecords; i++)
        map.insert_or_assign(std::string(keyAt(i), kKeyLen), std::string(value(), kValueLen));
}

void BM_MapStore(benchmark::State &state) {
    timeOnFresh(
        state, [] { return new StringMap; },
        [](StringMap *pMap, int nRecords) { mapStoreAll(*pMap, nRecords); },
        [](StringMap *pMap) { delete pMap; });
}

void BM_MapFetch(benchmark::State &state) {
    const int nRecords = int(state.range(0));
    StringMap map;
    mapStoreAll(map, nRecords);
    char buf[kValueLen];
    for (auto _ : state) {
        for (int i = 0; i < nRecords; i++) {
            auto it = map.find(std::string(keyAt(i), kKeyLen));
            if (it == map.end()) {
                state.SkipWithError("missing key");
                break;
            }
            memcpy(buf, it->second.data(), std::min(sizeof buf, it->second.size()));
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * nRecords);
}

// A command text whose key bytes are rewritten in place for every record.
struct CommandText {
    std::string text;
    size_t iKey;
    CommandText(const char *zVerb, bool bWithValue) {
        text = zVerb;
        text += ' ';
        iKey = text.size();
        text.append(kKeyLen, 'k');
        if (bWithValue) {
            text += ' ';
            text.append(value(), kValueLen);
        }
    }
    const char *forKey(int i) {
        memcpy(&text[iKey], keyAt(i), kKeyLen);
        return text.data();
    }
};

void execAll(benchmark::State &state, kelto *pDb, CommandText &cmd, int nRecords) {
    const int nLen = int(cmd.text.size());
    for (int i = 0; i < nRecords; i++) {
        if (kelto_exec(pDb, cmd.forKey(i), nLen) != KELTO_OK) {
            state.SkipWithError("kelto_exec failed");
            return;
        }
    }
}

void BM_ExecSet(benchmark::State &state) {
    CommandText set("SET", true);
    timeOnFresh(
        state, openMem, [&](kelto *pDb, int nRecords) { execAll(state, pDb, set, nRecords); },
        kelto_close);
}

void BM_ExecGet(benchmark::State &state) {
    const int nRecords = int(state.range(0));
    kelto *pDb = openMem();
    storeAll(state, pDb, nRecords);
    CommandText get("GET", false);
    kelto_value *pResult = nullptr;
    for (auto _ : state) {
        execAll(state, pDb, get, nRecords);
        kelto_exec_result(pDb, &pResult);
        if (!kelto_value_is_string(pResult))
            state.SkipWithError("GET gave no string");
    }
    state.SetItemsProcessed(state.iterations() * nRecords);
    kelto_close(pDb);
}

// The middle element (upper middle for an even count) of v, which it sorts; 0 when empty.
double median(std::vector<double> &v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// SET against kelto_kv_store (range(0) == 0) or GET against kelto_kv_fetch (1), the two timed
// in turn in every iteration on the same records, so that both see the same state of a shared,
// noisy machine. Reports the medians over the iterations of both costs per record and of the
// command's cost as a multiple of the raw call's ("ratio"); the first iteration, which also
// pays for fresh memory from the OS, then counts no more than any other.
void BM_ExecOverRaw(benchmark::State &state) {
    const bool bGet = state.range(0) != 0;
    const int nRecords = int(state.range(1));
    allKeys();
    CommandText cmd(bGet ? "GET" : "SET", !bGet);
    kelto *pRead = bGet ? openMem() : nullptr;
    if (pRead)
        storeAll(state, pRead, nRecords);
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto xRun) {
        const auto t0 = Clock::now();
        xRun();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> aRaw, aExec, aRatio;
    char buf[kValueLen];
    for (auto _ : state) {
        double rRound[2];
        for (int iExec = 0; iExec < 2; iExec++) {
            kelto *pDb = pRead ? pRead : openMem();
            rRound[iExec] = timed([&] {
                if (iExec)
                    execAll(state, pDb, cmd, nRecords);
                else if (!bGet)
                    storeAll(state, pDb, nRecords);
                else
                    for (int i = 0; i < nRecords; i++) {
                        kelto_int64 nLen = sizeof buf;
                        if (kelto_kv_fetch(pDb, keyAt(i), kKeyLen, buf, &nLen) != KELTO_OK) {
                            state.SkipWithError("kelto_kv_fetch failed");
                            break;
                        }
                        benchmark::DoNotOptimize(buf);
                    }
            });
            if (bGet && iExec) {
                // The last command's result is the last record's value.
                kelto_value *pResult = nullptr;
                kelto_exec_result(pDb, &pResult);
                int nLen = 0;
                const char *z = kelto_value_to_string(pResult, &nLen);
                if (nLen != kValueLen || memcmp(z, value(), kValueLen) != 0)
                    state.SkipWithError("GET gave another value");
            }
            if (!pRead)
                kelto_close(pDb);
        }
        aRaw.push_back(rRound[0] / nRecords * 1e9);
        aExec.push_back(rRound[1] / nRecords * 1e9);
        aRatio.push_back(rRound[1] / rRound[0]);
    }
    if (pRead)
        kelto_close(pRead);
    state.counters["raw_ns"] = median(aRaw);
    state.counters["exec_ns"] = median(aExec);
    state.counters["ratio"] = median(aRatio);
}

} // namespace

BENCHMARK(BM_RawStore)->Arg(kMaxRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MapStore)->Arg(kMaxRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawFetch)->Arg(kMaxRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MapFetch)->Arg(kMaxRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExecSet)->Arg(kMaxRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExecGet)->Arg(kMaxRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExecOverRaw)
    ->ArgNames({"get", "records"})
    ->ArgsProduct({{0, 1}, {100000, kMaxRecords}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
