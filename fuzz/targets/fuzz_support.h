// Pieces shared by the fuzz target bodies: the library restarted in a known state, the files of
// a scratch directory, the result codes a public function may return, and walks over every
// record of a handle through its engine cursor.
#ifndef KELTO_FUZZ_TARGETS_FUZZ_SUPPORT_H
#define KELTO_FUZZ_TARGETS_FUZZ_SUPPORT_H

#include "kelto.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Shuts the library down and starts it again with the default allocator and OS layer and this
// page size for new databases.
int FuzzRestartLibrary(int iPageSize);

// True for KELTO_OK and every code the library defines.
bool FuzzIsResultCode(int rc);

std::string FuzzPath(const std::string &zDir, const char *zName);
std::string FuzzJournalOf(const std::string &zDb);
std::string FuzzReadFile(const std::string &zPath);
void FuzzWriteFile(const std::string &zPath, const void *pData, size_t nData);
// Creates a directory and its parents when missing.
void FuzzMakeDir(const std::string &zDir);
// Removes a database file, its journal and its write-ahead log.
void FuzzRemoveDatabase(const std::string &zDb);
// Zeroes the packed creation time in a database file's header, which differs from run to run.
void FuzzZeroCreationTime(std::string *pzDb);

struct FuzzRecord {
    std::string zKey;
    std::string zData;
    bool operator==(const FuzzRecord &o) const { return zKey == o.zKey && zData == o.zData; }
    bool operator<(const FuzzRecord &o) const {
        return zKey != o.zKey ? zKey < o.zKey : zData < o.zData;
    }
};

// The outcome of a walk over the records of a handle.
struct FuzzWalk {
    std::vector<FuzzRecord> aRecord; // in the engine's order
    int rc = KELTO_OK;               // the code that ended the walk (KELTO_OK when it ran out)
    const char *zFinding = nullptr;  // a broken rule, null when none
};

// The records of a walk, sorted.
std::vector<FuzzRecord> FuzzSorted(std::vector<FuzzRecord> a);

// Walks forward from the first record, reading each key and data with both the length calls
// and the delivery calls. A walk longer than nMaxSteps records is a finding (the cursor loops);
// so is a code that is not a result code, or more bytes delivered than the reported length
// (fewer are allowed: a damaged overflow chain may end early). With bDeleteSome every third
// record is deleted through the cursor on the way.
FuzzWalk FuzzWalkForward(kelto *pDb, size_t nMaxSteps, bool bDeleteSome);
// The same backwards from the last record, reading keys and data.
FuzzWalk FuzzWalkBackward(kelto *pDb, size_t nMaxSteps);

// Runs one command text, checking that the code is a result code. Returns the code.
int FuzzExec(kelto *pDb, const std::string &zText, const char **pzFinding);

// The byte string as a quoted command argument, or empty when it cannot be quoted (it holds a
// quote of each kind, or is empty).
std::string FuzzQuote(const std::string &z);

#endif
