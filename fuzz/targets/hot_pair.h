// A sound database file and the journal a crash would leave beside it: the last transaction
// wrote every changed page to the file but had not yet deleted its journal. Playing the journal
// back must bring back the records of before that transaction.
#ifndef KELTO_FUZZ_TARGETS_HOT_PAIR_H
#define KELTO_FUZZ_TARGETS_HOT_PAIR_H

#include "fuzz/targets/fuzz_support.h"

struct FuzzHotPair {
    std::string zDb;                 // the file after the transaction (creation time zeroed)
    std::string zJournal;            // its journal, with the record count of a finalised one
    std::vector<FuzzRecord> aBefore; // the records before the transaction, sorted
    std::vector<FuzzRecord> aAfter;  // the records after it, sorted
    const char *zFinding = nullptr;  // a rule broken while making the pair
};

// Made once per process in a directory below zDir; the library is restarted.
const FuzzHotPair &FuzzTheHotPair(const std::string &zDir);

#endif
