// The CRC-32 of zlib and IEEE 802.3 (reflected, polynomial 0xEDB88320), over the constexpr
// table declared with it.
#include "commands/utility_commands.h"

static_assert(crc32_table.a[0] == 0x00000000u && crc32_table.a[1] == 0x77073096u &&
              crc32_table.a[2] == 0xEE0E612Cu && crc32_table.a[3] == 0x990951BAu &&
              crc32_table.a[255] == 0x2D02EF8Du);

uint32_t keltoCrc32(uint32_t iPrev, const void *pData, uint32_t nLen) {
    const unsigned char *z = static_cast<const unsigned char *>(pData);
    uint32_t crc = ~iPrev;
    for (uint32_t k = 0; k < nLen; k++)
        crc = crc32_table.a[(crc ^ z[k]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
