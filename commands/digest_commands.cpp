// The digest commands "MD5", "SHA1" and "CRC32" over the text of their first argument.
#include "commands/utility_commands.h"

namespace {

using DigestFn = void (*)(const void *pData, uint32_t nLen, unsigned char *aDigest);

// The digest of the first argument as lowercase hex digits, high half first; an empty string
// when there is no argument or the text is empty (not the digest of the empty text).
template <DigestFn xDigest, int NDigest>
[[nodiscard]] int HexDigestCommand(kelto_context *pCtx, int argc, kelto_value **argv) {
    static constexpr char zHex[] = "0123456789abcdef";
    uint32_t nLen;
    const char *zText = keltoArgText(argc, argv, 0, &nLen);
    if (nLen == 0) {
        kelto_result_string(pCtx, "", 0);
        return KELTO_OK;
    }
    unsigned char aDigest[NDigest];
    xDigest(zText, nLen, aDigest);
    char zOut[2 * NDigest];
    for (int k = 0; k < NDigest; k++) {
        zOut[2 * k] = zHex[aDigest[k] >> 4];
        zOut[2 * k + 1] = zHex[aDigest[k] & 0x0F];
    }
    kelto_result_string(pCtx, zOut, 2 * NDigest);
    return KELTO_OK;
}

} // namespace

int kelto_cmd_md5(kelto_context *pCtx, int argc, kelto_value **argv) {
    return HexDigestCommand<keltoMD5, 16>(pCtx, argc, argv);
}

int kelto_cmd_sha1(kelto_context *pCtx, int argc, kelto_value **argv) {
    return HexDigestCommand<keltoSHA1, 20>(pCtx, argc, argv);
}

// The CRC-32 as a 64-bit integer from 0 to 2^32 - 1; 0 without a text.
int kelto_cmd_crc32(kelto_context *pCtx, int argc, kelto_value **argv) {
    uint32_t nLen;
    const char *zText = keltoArgText(argc, argv, 0, &nLen);
    kelto_result_int64(pCtx, nLen ? kelto_int64(keltoCrc32(0, zText, nLen)) : 0);
    return KELTO_OK;
}
