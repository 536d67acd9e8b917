// The hot journal target: the input is the journal left beside a sound database whose last
// transaction had reached the file. The database is opened (which plays the journal back) and
// probed. A journal the pager must not play back (too short, wrong magic, sizes out of range)
// leaves the file untouched; the journal exactly as the crash left it brings back the records
// of before the transaction.
#include "fuzz/targets/fuzz_targets.h"
#include "fuzz/targets/hot_pair.h"
#include "fuzz/targets/probe.h"

namespace {

uint32_t GetBE32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool PowerOfTwoIn(uint32_t n, uint32_t nMin, uint32_t nMax) {
    return n >= nMin && n <= nMax && (n & (n - 1)) == 0;
}

// The journal header rules that make the pager delete a journal without playing it back.
bool NotPlayable(const uint8_t *pData, size_t nData) {
    static constexpr uint8_t aMagic[8] = {0xC1, 0xD2, 0xFA, 0x77, 0x2B, 0x18, 0x27, 0x2A};
    if (nData <= 31)
        return true;
    for (size_t i = 0; i < sizeof(aMagic); i++)
        if (pData[i] != aMagic[i])
            return true;
    return !PowerOfTwoIn(GetBE32(pData + 28), 512, 65536) ||
           !PowerOfTwoIn(GetBE32(pData + 24), 32, 65536);
}

} // namespace

const char *KeltoFuzzJournal(const uint8_t *pData, size_t nData, const std::string &zDir) {
    const FuzzHotPair &pair = FuzzTheHotPair(zDir);
    if (pair.zFinding)
        return pair.zFinding;
    const FuzzProbe p =
        FuzzProbeWithFileBeside(zDir, "journal.db", pair.zDb, "_kelto_journal", pData, nData);
    if (p.zFinding)
        return p.zFinding;
    const std::vector<FuzzRecord> aFound = FuzzSorted(p.sFirstWalk.aRecord);
    if (NotPlayable(pData, nData)) {
        if (p.zImageAfterWalk != pair.zDb)
            return "a journal that is not valid changed the database file";
        if (p.sFirstWalk.rc != KELTO_OK || aFound != pair.aAfter)
            return "a journal that is not valid changed the records";
    }
    if (nData == pair.zJournal.size() &&
        pair.zJournal.compare(0, nData, (const char *)pData, nData) == 0 &&
        (p.sFirstWalk.rc != KELTO_OK || aFound != pair.aBefore))
        return "playing back the journal does not bring back the records of before";
    return nullptr;
}
