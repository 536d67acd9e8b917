// Hash and list commands against the string commands, all through kelto_exec on an in-memory
// database: HSET then HGET of 1,000,000 fields of one hash, LPUSH then LPOP of 1,000,000
// elements of one list, and SET then GET of 1,000,000 keys in the same run for comparison.
// Keys and fields are 16 bytes, values 32 bytes.
#include "kelto.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kCount = 1000000;
constexpr int kKeyLen = 16;
constexpr int kValueLen = 32;

// "key:" and twelve digits: exactly 16 bytes.
const std::vector<char> &allKeys() {
    static const std::vector<char> keys = [] {
        std::vector<char> v(size_t(kCount) * kKeyLen + 1);
        for (int i = 0; i < kCount; i++)
            snprintf(v.data() + size_t(i) * kKeyLen, kKeyLen + 1, "key:%012d", i);
        return v;
    }();
    return keys;
}

// 32 letters: a bare word in the command text.
const std::string &value() {
    static const std::string s = [] {
        std::string v(kValueLen, 'v');
        for (int i = 0; i < kValueLen; i++)
            v[size_t(i)] = char('a' + i % 26);
        return v;
    }();
    return s;
}

// A command text "VERB [prefix ]<key>[ value]" whose key bytes are rewritten in place for each
// command; a text without key ("LPUSH q value", "LPOP q") is run as it is.
struct CommandText {
    std::string text;
    size_t iKey = std::string::npos;

    CommandText(const char *zVerb, const char *zPrefix, bool bKey, bool bValue) {
        text = zVerb;
        if (zPrefix) {
            text += ' ';
            text += zPrefix;
        }
        if (bKey) {
            text += ' ';
            iKey = text.size();
            text.append(kKeyLen, 'k');
        }
        if (bValue) {
            text += ' ';
            text += value();
        }
    }
    const char *forKey(int i) {
        if (iKey != std::string::npos)
            memcpy(&text[iKey], allKeys().data() + size_t(i) * kKeyLen, kKeyLen);
        return text.data();
    }
};

// Runs the command kCount times; false (and the benchmark marked failed) when one fails or
// xCheck (when given) rejects its result.
bool execAll(benchmark::State &state, kelto *pDb, CommandText &cmd,
             bool (*xCheck)(kelto_value *) = nullptr) {
    const int nLen = int(cmd.text.size());
    kelto_value *pResult = nullptr;
    for (int i = 0; i < kCount; i++) {
        if (kelto_exec(pDb, cmd.forKey(i), nLen) != KELTO_OK) {
            state.SkipWithError("kelto_exec failed");
            return false;
        }
        if (xCheck && (kelto_exec_result(pDb, &pResult) != KELTO_OK || !xCheck(pResult))) {
            state.SkipWithError("unexpected result");
            return false;
        }
    }
    return true;
}

bool isValue(kelto_value *pResult) {
    int n = 0;
    const char *z = kelto_value_is_string(pResult) ? kelto_value_to_string(pResult, &n) : "";
    return n == kValueLen && memcmp(z, value().data(), size_t(n)) == 0;
}

bool isTrue(kelto_value *pResult) {
    return kelto_value_is_bool(pResult) && kelto_value_to_bool(pResult);
}

kelto *openMem() {
    kelto *pDb = nullptr;
    return kelto_open(&pDb, ":mem:") == KELTO_OK ? pDb : nullptr;
}

// Timed: kCount writes into a fresh database (opening and closing it is not timed).
void benchWrites(benchmark::State &state, CommandText write) {
    allKeys();
    for (auto _ : state) {
        state.PauseTiming();
        kelto *pDb = openMem();
        state.ResumeTiming();
        const bool bOk = execAll(state, pDb, write, isTrue);
        state.PauseTiming();
        kelto_close(pDb);
        state.ResumeTiming();
        if (!bOk)
            break;
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

// Timed: kCount reads of what kCount untimed writes stored. With bConsumes the reads remove
// what they read, so every iteration writes afresh.
void benchReads(benchmark::State &state, CommandText write, CommandText read, bool bConsumes) {
    allKeys();
    kelto *pDb = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        if (pDb == nullptr || bConsumes) {
            if (pDb)
                kelto_close(pDb);
            pDb = openMem();
            if (!execAll(state, pDb, write))
                break;
        }
        state.ResumeTiming();
        if (!execAll(state, pDb, read, isValue))
            break;
    }
    if (pDb)
        kelto_close(pDb);
    state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_Set(benchmark::State &state) {
    benchWrites(state, CommandText("SET", nullptr, true, true));
}

void BM_Get(benchmark::State &state) {
    benchReads(state, CommandText("SET", nullptr, true, true),
               CommandText("GET", nullptr, true, false), false);
}

void BM_Hset(benchmark::State &state) {
    benchWrites(state, CommandText("HSET", "h", true, true));
}

void BM_Hget(benchmark::State &state) {
    benchReads(state, CommandText("HSET", "h", true, true), CommandText("HGET", "h", true, false),
               false);
}

void BM_Lpush(benchmark::State &state) {
    allKeys();
    CommandText push("LPUSH", "q", false, true);
    for (auto _ : state) {
        state.PauseTiming();
        kelto *pDb = openMem();
        state.ResumeTiming();
        const bool bOk = execAll(state, pDb, push);
        state.PauseTiming();
        kelto_value *pLen = nullptr;
        const bool bLen = kelto_exec_result(pDb, &pLen) == KELTO_OK &&
                          kelto_value_to_int64(pLen) == kelto_int64(kCount);
        kelto_close(pDb);
        state.ResumeTiming();
        if (!bOk || !bLen) {
            if (bOk)
                state.SkipWithError("LPUSH gave the wrong length");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_Lpop(benchmark::State &state) {
    benchReads(state, CommandText("LPUSH", "q", false, true),
               CommandText("LPOP", "q", false, false), true);
}

} // namespace

BENCHMARK(BM_Set)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Hset)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lpush)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Hget)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lpop)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
