// The bodies of the fuzz targets, shared by the libFuzzer entry points and by the test that
// replays kept inputs, and the seed inputs and dictionary made by the library itself.
//
// A body takes one input and a scratch directory that it may fill and empty as it likes. It
// returns null when the library kept every rule it checks, else a text naming the broken rule;
// crashes, leaks and undefined behaviour are reported by the sanitizers of the build.
#ifndef KELTO_FUZZ_TARGETS_FUZZ_TARGETS_H
#define KELTO_FUZZ_TARGETS_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using KeltoFuzzBody = const char *(*)(const uint8_t *pData, size_t nData, const std::string &zDir);

// Command text: the first byte chooses the page size of the file database, the rest are lines
// run one by one on an in-memory database and on a file database, which must agree.
const char *KeltoFuzzCommands(const uint8_t *pData, size_t nData, const std::string &zDir);
// A database file, opened and probed with every raw-record call and some commands.
const char *KeltoFuzzDatabase(const uint8_t *pData, size_t nData, const std::string &zDir);
// A journal beside a sound database whose last transaction had reached the file.
const char *KeltoFuzzJournal(const uint8_t *pData, size_t nData, const std::string &zDir);
// A write-ahead log beside a sound WAL-mode database.
const char *KeltoFuzzWal(const uint8_t *pData, size_t nData, const std::string &zDir);

struct KeltoFuzzTarget {
    const char *zName;
    KeltoFuzzBody xBody;
};
// The four targets, named "commands", "database", "journal" and "wal".
const std::vector<KeltoFuzzTarget> &KeltoFuzzTargets();

struct KeltoFuzzSeed {
    std::string zName;
    std::string zBytes;
};
// Seed inputs of a target, made by running the library in zDir; empty for an unknown target.
std::vector<KeltoFuzzSeed> KeltoFuzzSeeds(const std::string &zTarget, const std::string &zDir);
// A libFuzzer dictionary: the command names and the magic numbers of the file formats.
std::string KeltoFuzzDictionary();

#endif
