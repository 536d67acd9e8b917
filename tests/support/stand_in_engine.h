// The stand-in engine (the tests' "test engine"): a small page-level storage engine that the
// pager's tests and the commit benchmark register as "hash" in place of the library's own, and
// the library restart that installs it (or the built-in engine) with an OS layer and page size.
#ifndef KELTO_TESTS_SUPPORT_STAND_IN_ENGINE_H
#define KELTO_TESTS_SUPPORT_STAND_IN_ENGINE_H

#include "kelto.h"

// Pages, all integers big-endian:
//   page 1      directory: "TDIR", slot count n (4), slots ever used u (4), then n entries of
//               4 bytes; entry i describes page i + 2: 0 when that page is free, else the
//               record key's hash with the top bit set. Entries from u on are all 0.
//   page i + 2  one record: key length (4), data length (4), key bytes, data bytes.
// A record holds at most page size - 8 bytes of key and data. The engine keeps no page between
// calls; it knows only the database size in pages (from xOpen, grown by its own writes).

const kelto_kv_methods *TestEngineMethods();

// Calls the engine has seen since the last TestLibRestart.
struct TestEngineStats {
    int nInit;
    int nOpen;
    int nRelease;
    int nUnpin;        // unpin callbacks carrying the engine's page tag
    int nUnpinForeign; // unpin callbacks with any other user data (a pager fault)
    kelto_uint64 nLastOpenPages;
};
extern TestEngineStats gTestEngineStats;

// The user data the engine attaches to every page it gets.
extern int gTestEnginePageTag;

// The engine that serves file databases under the name "hash": the test engine above, registered
// ahead of the library's own, or the library's built-in linear hash engine.
enum class TestHashEngine { Test, Builtin };

// Shut the library down and start it again with the given OS layer (null: the default one),
// page size for new databases and "hash" engine.
int TestLibRestart(const kelto_vfs *pVfs = nullptr, int iPageSize = 4096,
                   TestHashEngine eEngine = TestHashEngine::Test);
// Shut the library down and leave the default OS layer configured and the fault OS layer idle
// (FaultOsStop).
void TestLibStop();

#endif
