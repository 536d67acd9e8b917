// Probing an existing database file as a host would: open it, walk every record, fetch each
// with every raw-record call, run a few commands over its records and tables, write through
// the raw-record calls and the commands, commit, and walk the committed file again.
#ifndef KELTO_FUZZ_TARGETS_PROBE_H
#define KELTO_FUZZ_TARGETS_PROBE_H

#include "fuzz/targets/fuzz_support.h"

struct FuzzProbe {
    FuzzWalk sFirstWalk;         // the records found at open
    std::string zImageAfterWalk; // the file's bytes after that first walk
    const char *zFinding = nullptr;
};

// The library must be running. Returns null when every rule held, else the broken rule.
FuzzProbe FuzzProbeDatabase(const std::string &zDb);

// The database zDbBytes written to zName in zDir with the input beside it (its name plus
// zSuffix), probed on a library started afresh, and both files removed again.
FuzzProbe FuzzProbeWithFileBeside(const std::string &zDir, const char *zName,
                                  const std::string &zDbBytes, const char *zSuffix,
                                  const uint8_t *pData, size_t nData);

#endif
