// The database file target: the input is the whole file, opened without a journal and probed.
#include "fuzz/targets/fuzz_targets.h"
#include "fuzz/targets/probe.h"

const char *KeltoFuzzDatabase(const uint8_t *pData, size_t nData, const std::string &zDir) {
    const std::string zDb = FuzzPath(zDir, "database.db");
    FuzzRemoveDatabase(zDb);
    FuzzWriteFile(zDb, pData, nData);
    if (FuzzRestartLibrary(4096) != KELTO_OK)
        return "the library does not start";
    const FuzzProbe p = FuzzProbeDatabase(zDb);
    (void)kelto_lib_shutdown();
    FuzzRemoveDatabase(zDb);
    return p.zFinding;
}
