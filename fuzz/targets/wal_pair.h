// A sound WAL-mode database file and the write-ahead log a crash would leave beside it: the
// file holds the records of a first transaction (checkpointed into it), the log a second
// transaction committed after that. Recovering the log must bring back the records of after
// the second transaction; a log that is not one leaves the records of the file.
#ifndef KELTO_FUZZ_TARGETS_WAL_PAIR_H
#define KELTO_FUZZ_TARGETS_WAL_PAIR_H

#include "fuzz/targets/fuzz_support.h"

struct FuzzWalPair {
    std::string zDb;                 // the database file (creation time zeroed)
    std::string zLog;                // the log with the second transaction's commit
    std::vector<FuzzRecord> aBefore; // the records of the file alone, sorted
    std::vector<FuzzRecord> aAfter;  // the records with the log's commit, sorted
    const char *zFinding = nullptr;  // a rule broken while making the pair
};

// The page size of the pair's database.
inline constexpr int kFuzzWalPageSize = 512;

// Made once per process in a directory below zDir; the library is restarted.
const FuzzWalPair &FuzzTheWalPair(const std::string &zDir);

#endif
