// The table of fuzz targets and the dictionary of the command language and file formats.
#include "fuzz/targets/fuzz_targets.h"

#include "core/command.h"
#include "engines/lhash.h"
#include "kv/table_store.h"
#include "core/handle.h"
#include "pager/pager_internal.h"

namespace {

// One dictionary entry: the bytes in double quotes, with \xNN for anything not plain.
std::string Entry(const void *pData, size_t nData) {
    static constexpr char aHex[] = "0123456789ABCDEF";
    std::string z = "\"";
    for (size_t i = 0; i < nData; i++) {
        const uint8_t c = static_cast<const uint8_t *>(pData)[i];
        // Quote and backslash are escaped although printable, as they would end the entry or start
        // an escape.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            z.push_back(char(c));
        } else {
            z += "\\x";
            // High digit first: 0xCA gives 12 and 10, so "\xCA".
            z.push_back(aHex[c >> 4]);
            z.push_back(aHex[c & 15]);
        }
    }
    return z + "\"\n";
}

std::string Entry(const char *z) {
    // Measures up to the NUL, so bytes that may contain one must go through the other overload.
    return Entry(z, std::char_traits<char>::length(z));
}

// Shifts fix the order to most significant byte first on any host: 512 becomes 00 00 02 00.
std::string EntryBE32(uint32_t v) {
    const uint8_t a[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return Entry(a, sizeof(a));
}

} // namespace

const std::vector<KeltoFuzzTarget> &KeltoFuzzTargets() {
    // Built at the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<KeltoFuzzTarget> aTarget = {
        {"commands", KeltoFuzzCommands},
        {"database", KeltoFuzzDatabase},
        {"journal", KeltoFuzzJournal},
        {"wal", KeltoFuzzWal},
    };
    return aTarget;
}

std::string KeltoFuzzDictionary() {
    std::string z = "# Command names, separators, and the magic numbers of the file formats.\n";
    uint32_t nCmd = 0;
    // Names come from the library's own table, so a command added there enters the dictionary
    // without a change here.
    const KeltoBuiltinCommand *aCmd = keltoBuiltinCommands(&nCmd);
    for (uint32_t i = 0; i < nCmd; i++)
        z += Entry(aCmd[i].zName);
    for (const char *zWord : {"; ", "\n", "\"", "'", "0x", "0b", "1e9", "-1", "4294967296",
                              "9223372036854775807", ":mem:", "hash", "mem", "kt1", "kt2", "kt3"})
        z += Entry(zWord);
    // The database header's text and magic number.
    static constexpr uint8_t aHeader[] = {'O', 'r', 'v', 'a',  'n',  'e',  'K', 'e',
                                          'l', 't', 'o', 0xCA, 0x1D, 0xB6, 0x34};
    // An array initialised byte by byte has no trailing NUL, so sizeof gives exactly the 15 bytes
    // wanted.
    z += Entry(aHeader, sizeof(aHeader));
    z += EntryBE32(LH_MAGIC);
    z += Entry(KELTO_JOURNAL_MAGIC, sizeof(KELTO_JOURNAL_MAGIC));
    z += EntryBE32(KELTO_WAL_MAGIC);
    z += Entry(KELTO_TABLE_MAGIC, sizeof(KELTO_TABLE_MAGIC));
    // Page sizes and boundary values, in the byte order of the numbers above.
    for (uint32_t n : {32u, 512u, 1024u, 4096u, 65536u, 0xFFFFFFFFu})
        z += EntryBE32(n);
    return z;
}
