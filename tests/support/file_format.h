// The database and journal files as tests see them: the journal's name beside its database,
// whether a hot journal is present, big-endian fields, a crafted header page and a journal
// record's checksum.
#ifndef KELTO_TESTS_SUPPORT_FILE_FORMAT_H
#define KELTO_TESTS_SUPPORT_FILE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

inline std::string JournalOf(const std::string &zDb) {
    return zDb + "_kelto_journal";
}
// A journal that the pager would take as hot: present, not empty, and its header not
// invalidated (the file is kept between transactions with zeros over its magic).
inline bool JournalIsPresent(const std::string &zDb) {
    std::ifstream in(JournalOf(zDb), std::ios::binary);
    char aMagic[8] = {};
    if (!in.read(aMagic, 1))
        return false;
    in.read(aMagic + 1, sizeof(aMagic) - 1);
    for (char c : aMagic)
        if (c != 0)
            return true;
    return false;
}

// Big-endian integers of the file formats, in byte strings.
inline uint64_t GetBE(const std::string &z, size_t iOfst, int nByte) {
    uint64_t v = 0;
    for (int i = 0; i < nByte; i++)
        v = (v << 8) | uint8_t(z[iOfst + size_t(i)]);
    return v;
}
inline void PutBE(std::string &z, size_t iOfst, int nByte, uint64_t v) {
    for (int i = nByte - 1; i >= 0; i--, v >>= 8)
        z[iOfst + size_t(i)] = char(v & 0xFF);
}

// A database header page: the fields of page 0 and zeros up to nPage bytes.
inline std::string TestHeaderPage(int nPage, uint32_t iPageSize, uint32_t iSectorSize,
                                  const std::string &zEngine, uint32_t iTime = 0) {
    std::string z(size_t(nPage), '\0');
    z.replace(0, 11, "OrvaneKelto");
    PutBE(z, 11, 4, 0xCA1DB634u);
    PutBE(z, 15, 4, iTime);
    PutBE(z, 19, 4, iSectorSize);
    PutBE(z, 23, 4, iPageSize);
    PutBE(z, 27, 2, zEngine.size());
    z.replace(29, zEngine.size(), zEngine);
    return z;
}

// The checksum of a journal record: the nonce plus every 200th byte from the page's end.
inline uint32_t TestJournalChecksum(uint32_t iNonce, const std::string &zPage) {
    uint32_t iSum = iNonce;
    for (int k = int(zPage.size()) - 200; k > 0; k -= 200)
        iSum += uint8_t(zPage[size_t(k)]);
    return iSum;
}

#endif
