// What a disk holds after a power cut, from the log of a recorded run (power_loss_vfs.h).
//
// The model: a write or truncation of a file is pending until that file is synced, and then
// durable; the creation or removal of a directory entry is pending until its directory is
// synced. A crash point K is the moment right before the K-th logged call (K = N + 1: after the
// last one): what a run stopped there would have left, since nothing before K depends on what
// comes after. For each crash point the disk images a power cut can leave are built:
//   - the durable state with each prefix of the pending calls applied (in the order they were
//     made), from none to all;
//   - each such prefix whose last call is a write torn in its last sector (the first half of
//     that sector's new bytes written);
//   - when the call at K is the sync of a file, every pending call applied but one sector of
//     that file keeping the bytes it had on disk (zeros beyond its old end).
// Images repeat from one crash point to the next until something becomes durable, so each one is
// built and checked once and judged against every crash point that can leave it.
//
// A lying disk shows that the check can fail: Lie::Syncs makes every sync of a file a no-op;
// Lie::Reorder lets the database writes after a journal sync overtake the journal writes that
// sync was making durable.
#ifndef KELTO_TESTS_SUPPORT_POWER_LOSS_MODEL_H
#define KELTO_TESTS_SUPPORT_POWER_LOSS_MODEL_H

#include "tests/support/power_loss_vfs.h"

#include <algorithm>
#include <functional>
#include <set>

namespace power_loss {

enum class Lie { None, Syncs, Reorder };

// An image and the crash points that can leave it.
struct ImageJob {
    std::string zKind; // "pending kept 3 of 7", "torn write 3 of 7", "lost sector 12 of file 2"
    Files sFiles;
    std::vector<int> aCrash; // crash points K (1-based)
};

struct SweepOptions {
    // Every image of every crash point; otherwise (the compact sweep) the prefixes inside a long
    // run of writes to one file are thinned (the first and last two kept, and every eighth),
    // and a sync's lost sectors are sampled (see LostSectors): 64 at most, fewer for large
    // images (64 MiB of images per sync), but never fewer than 8.
    bool bFull = false;
    Lie eLie = Lie::None;
};

namespace detail {

inline constexpr size_t kMaxLostSectors = 64;
inline constexpr size_t kMinLostSectors = 8;
inline constexpr size_t kLostSectorBytes = size_t(64) << 20;

// The disk's durable state: names of the directory, and the bytes of every file.
struct Disk {
    std::map<std::string, int> mDir;
    std::map<int, std::string> mData;
};

inline void WriteAt(std::string &z, kelto_int64 iOfst, const char *p, size_t n) {
    if (z.size() < size_t(iOfst) + n)
        z.resize(size_t(iOfst) + n, '\0');
    memcpy(&z[size_t(iOfst)], p, n);
}

// Applies a call (or, with nTorn, only the first nTorn bytes of a write) to a state.
inline void Apply(Disk &d, const Event &e, size_t nTorn = std::string::npos) {
    switch (e.eCall) {
    case Call::Write:
        WriteAt(d.mData[e.iFile], e.iOfst, e.zData.data(), std::min(nTorn, e.zData.size()));
        break;
    case Call::Truncate: d.mData[e.iFile].resize(size_t(e.iOfst), '\0'); break;
    case Call::Create:
        d.mDir[e.zName] = e.iFile;
        d.mData.emplace(e.iFile, std::string());
        break;
    case Call::Delete: d.mDir.erase(e.zName); break;
    default: break;
    }
}

inline Files FilesOf(const Disk &d) {
    Files s;
    for (const auto &[zName, iFile] : d.mDir) {
        const auto it = d.mData.find(iFile);
        s[zName] = it == d.mData.end() ? std::string() : it->second;
    }
    return s;
}

// Bytes of a write that a tear in its last sector keeps: those before that sector, and the first
// half of the ones in it.
inline size_t TornLength(const Event &e) {
    const kelto_int64 iEnd = e.iOfst + kelto_int64(e.zData.size());
    const kelto_int64 iLast = std::max(e.iOfst, (iEnd - 1) / kSectorSize * kSectorSize);
    return size_t(iLast - e.iOfst + (iEnd - iLast) / 2);
}

inline bool IsData(const Event &e) {
    return e.eCall == Call::Write || e.eCall == Call::Truncate;
}
inline bool IsDir(const Event &e) {
    return e.eCall == Call::Create || e.eCall == Call::Delete;
}

// Which prefixes of a pending list the compact sweep keeps: not those deep inside a run of
// writes to one file, which only differ in how many of the run reached the disk.
inline std::vector<bool> KeptPrefixes(const std::vector<const Event *> &aPending, bool bFull) {
    const size_t n = aPending.size();
    std::vector<bool> aKeep(n + 1, true);
    if (bFull)
        return aKeep;
    auto same = [&](size_t i, size_t j) {
        return aPending[i]->eCall == Call::Write && aPending[j]->eCall == Call::Write &&
               aPending[i]->iFile == aPending[j]->iFile;
    };
    for (size_t i = 0; i < n;) {
        size_t iEnd = i + 1;
        while (iEnd < n && same(i, iEnd))
            iEnd++;
        // Prefixes i+1 .. iEnd-1 end inside the run [i, iEnd).
        for (size_t k = i + 1; k < iEnd; k++)
            aKeep[k] = k < i + 3 || k + 2 >= iEnd || (k - i) % 8 == 0;
        i = iEnd;
    }
    return aKeep;
}

// The sectors of a file whose bytes the pending writes change (zNew against zOld, zeros beyond
// its old end), as the sweep chooses them: all, or for the compact sweep at most nMax, the
// first sectors of the pending writes (where a journal record keeps its page number) before the
// others, each group spread over the file.
inline std::vector<kelto_int64> LostSectors(const std::vector<const Event *> &aPending, int iFile,
                                            const std::string &zOld, const std::string &zNew,
                                            bool bFull, size_t nMax) {
    auto changed = [&](kelto_int64 s) {
        for (size_t i = size_t(s) * kSectorSize; i < size_t(s + 1) * kSectorSize && i < zNew.size();
             i++)
            if (zNew[i] != (i < zOld.size() ? zOld[i] : '\0'))
                return true;
        return false;
    };
    std::set<kelto_int64> aAll, aFirst;
    for (const Event *e : aPending) {
        if (e->eCall != Call::Write || e->iFile != iFile)
            continue;
        const kelto_int64 iFirst = e->iOfst / kSectorSize;
        const kelto_int64 iLast = (e->iOfst + kelto_int64(e->zData.size()) - 1) / kSectorSize;
        for (kelto_int64 s = iFirst; s <= iLast; s++)
            if (!aAll.count(s) && changed(s))
                aAll.insert(s);
        if (aAll.count(iFirst))
            aFirst.insert(iFirst);
    }
    if (bFull || aAll.size() <= nMax)
        return std::vector<kelto_int64>(aAll.begin(), aAll.end());
    std::vector<kelto_int64> aFirsts(aFirst.begin(), aFirst.end()), aRest;
    for (const kelto_int64 s : aAll)
        if (!aFirst.count(s))
            aRest.push_back(s);
    std::vector<kelto_int64> aPick;
    auto spread = [&aPick](const std::vector<kelto_int64> &a, size_t n) {
        for (size_t i = 0; i < n && i < a.size(); i++)
            aPick.push_back(a[n >= a.size() ? i : i * (a.size() - 1) / (n > 1 ? n - 1 : 1)]);
    };
    spread(aFirsts, nMax);
    spread(aRest, nMax - aPick.size());
    std::sort(aPick.begin(), aPick.end());
    aPick.erase(std::unique(aPick.begin(), aPick.end()), aPick.end());
    return aPick;
}

// The log as a disk that reorders writes keeps it: the database writes that follow a journal
// sync (up to the next sync) overtake the journal writes that sync was making durable. The
// database is the file created first.
inline std::vector<Event> Reordered(const std::vector<Event> &aLog) {
    constexpr int kDatabase = 1;
    std::vector<Event> a = aLog;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].eCall != Call::Sync || a[i].iFile == kDatabase)
            continue;
        size_t iEnd = i + 1;
        while (iEnd < a.size() && a[iEnd].eCall == Call::Write && a[iEnd].iFile == kDatabase)
            iEnd++;
        // The first of the journal's writes since its previous sync.
        size_t iFirst = i;
        for (size_t k = i; k > 0; k--) {
            const Event &p = a[k - 1];
            if (p.iFile == a[i].iFile && p.eCall == Call::Sync)
                break;
            if (p.iFile == a[i].iFile && p.eCall == Call::Write)
                iFirst = k - 1;
        }
        if (iEnd == i + 1 || iFirst == i)
            continue;
        std::vector<Event> aMoved(a.begin() + long(i) + 1, a.begin() + long(iEnd));
        for (Event &e : aMoved)
            e.iStep = a[iFirst].iStep;
        a.erase(a.begin() + long(i) + 1, a.begin() + long(iEnd));
        a.insert(a.begin() + long(iFirst), aMoved.begin(), aMoved.end());
        i = iEnd - 1;
    }
    return a;
}

} // namespace detail

// The files as the log leaves them when every call reaches the disk.
inline Files Replayed(const std::vector<Event> &aLog) {
    detail::Disk d;
    for (const Event &e : aLog)
        detail::Apply(d, e);
    return detail::FilesOf(d);
}

// Builds every image of every crash point of the log and hands each to xVisit once, with the
// crash points that can leave it (xVisit may take its files). Returns the number of crash
// points.
inline int Sweep(const std::vector<Event> &aRecorded, const SweepOptions &o,
                 const std::function<void(ImageJob &)> &xVisit) {
    using namespace detail;
    const std::vector<Event> aLog = o.eLie == Lie::Reorder ? Reordered(aRecorded) : aRecorded;
    const int nCrash = int(aLog.size()) + 1;
    Disk sDurable;
    std::vector<const Event *> aPending;
    // Crash points of the current epoch (since the durable state last changed), each with the
    // number of calls pending there.
    std::vector<std::pair<int, size_t>> aEpoch;

    auto crashesFrom = [&](size_t nMin) {
        std::vector<int> a;
        for (const auto &[K, n] : aEpoch)
            if (n >= nMin)
                a.push_back(K);
        return a;
    };
    auto closeEpoch = [&] {
        const size_t n = aPending.size();
        const std::vector<bool> aKeep = KeptPrefixes(aPending, o.bFull);
        Disk d = sDurable;
        for (size_t i = 0; i <= n; i++) {
            const Event *p = i > 0 ? aPending[i - 1] : nullptr;
            // The whole write then covers what its torn part wrote.
            if (p && aKeep[i] && p->eCall == Call::Write && TornLength(*p) < p->zData.size()) {
                Apply(d, *p, TornLength(*p));
                ImageJob job{"torn write " + std::to_string(i) + " of " + std::to_string(n),
                             FilesOf(d), crashesFrom(i)};
                xVisit(job);
            }
            if (p)
                Apply(d, *p);
            if (aKeep[i]) {
                ImageJob job{"pending kept " + std::to_string(i) + " of " + std::to_string(n),
                             FilesOf(d), crashesFrom(i)};
                xVisit(job);
            }
        }
        aEpoch.clear();
    };

    for (int K = 1; K <= nCrash; K++) {
        aEpoch.emplace_back(K, aPending.size());
        if (K == nCrash)
            break;
        const Event &e = aLog[size_t(K) - 1];
        const bool bSync = e.eCall == Call::Sync && o.eLie != Lie::Syncs;
        const bool bDirSync = e.eCall == Call::DirSync;
        if (IsData(e) || IsDir(e)) {
            aPending.push_back(&e);
            continue;
        }
        const auto moves = [&](const Event *p) {
            return bSync ? IsData(*p) && p->iFile == e.iFile : bDirSync && IsDir(*p);
        };
        if (std::none_of(aPending.begin(), aPending.end(), moves))
            continue;
        if (bSync) {
            // A power cut during this sync: everything pending reached the disk but one sector
            // of this file.
            Disk sAll = sDurable;
            for (const Event *p : aPending)
                Apply(sAll, *p);
            const auto itOld = sDurable.mData.find(e.iFile);
            const std::string zOld = itOld == sDurable.mData.end() ? std::string() : itOld->second;
            const std::string zNew = sAll.mData[e.iFile];
            size_t nBytes = 0;
            for (const auto &[iFile, z] : sAll.mData)
                nBytes += z.size();
            const size_t nMax = std::max(
                kMinLostSectors, std::min(kMaxLostSectors, kLostSectorBytes / (nBytes + 1)));
            for (const kelto_int64 s : LostSectors(aPending, e.iFile, zOld, zNew, o.bFull, nMax)) {
                std::string &z = sAll.mData[e.iFile];
                const size_t iFrom = size_t(s) * kSectorSize;
                const size_t iTo = std::min(z.size(), iFrom + kSectorSize);
                for (size_t i = iFrom; i < iTo; i++)
                    z[i] = i < zOld.size() ? zOld[i] : '\0';
                ImageJob job{"lost sector " + std::to_string(s) + " of file " +
                                 std::to_string(e.iFile),
                             FilesOf(sAll),
                             {K}};
                xVisit(job);
                z.replace(iFrom, iTo - iFrom, zNew, iFrom, iTo - iFrom);
            }
        }
        closeEpoch();
        std::vector<const Event *> aLeft;
        for (const Event *p : aPending) {
            if (moves(p))
                Apply(sDurable, *p);
            else
                aLeft.push_back(p);
        }
        aPending.swap(aLeft);
    }
    closeEpoch();
    return nCrash;
}

} // namespace power_loss

#endif
