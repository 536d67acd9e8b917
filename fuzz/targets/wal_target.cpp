// The write-ahead log target: the input is the log left beside a sound WAL-mode database. The
// database is opened (which recovers the log) and probed. Recovery writes nothing to the
// database file; a log without a valid header for the file's page size leaves the records of
// the file; the log exactly as the crash left it brings back the records of after its commits.
#include "fuzz/targets/fuzz_targets.h"
#include "fuzz/targets/probe.h"
#include "fuzz/targets/wal_pair.h"

namespace {

uint32_t GetBE32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Whether the input's header could be a log header of the pair's page size (magic, version and
// page size; the salt and the checksum are left to the library).
bool MayBeLog(const uint8_t *pData, size_t nData) {
    return nData >= 24 && GetBE32(pData) == 0x4B57414Cu && GetBE32(pData + 4) == 1 &&
           GetBE32(pData + 8) == uint32_t(kFuzzWalPageSize);
}

} // namespace

const char *KeltoFuzzWal(const uint8_t *pData, size_t nData, const std::string &zDir) {
    const FuzzWalPair &pair = FuzzTheWalPair(zDir);
    if (pair.zFinding)
        return pair.zFinding;
    const FuzzProbe p =
        FuzzProbeWithFileBeside(zDir, "log.db", pair.zDb, "_kelto_wal", pData, nData);
    if (p.zFinding)
        return p.zFinding;
    if (p.zImageAfterWalk != pair.zDb)
        return "recovering the log wrote to the database file";
    const std::vector<FuzzRecord> aFound = FuzzSorted(p.sFirstWalk.aRecord);
    if (!MayBeLog(pData, nData) && (p.sFirstWalk.rc != KELTO_OK || aFound != pair.aBefore))
        return "a log without a valid header changed the records";
    if (nData == pair.zLog.size() && pair.zLog.compare(0, nData, (const char *)pData, nData) == 0 &&
        (p.sFirstWalk.rc != KELTO_OK || aFound != pair.aAfter))
        return "recovering the log does not bring back its commits";
    return nullptr;
}
