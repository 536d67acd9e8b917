// The encoding commands "BASE64", "BASE64_DEC" and "SOUNDEX", and the Base64 and Soundex
// routines behind them.
#include "commands/utility_commands.h"

namespace {

constexpr char zBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 value of each 7-bit character; 0 for characters outside the alphabet.
struct Base64Trans {
    uint32_t a[128];
    constexpr uint32_t operator[](unsigned char c) const { return a[c]; }
};
constexpr Base64Trans MakeBase64Trans() {
    Base64Trans t{};
    for (uint32_t v = 0; v < 64; v++)
        t.a[uint8_t(zBase64Alphabet[v])] = v;
    return t;
}
constexpr Base64Trans aBase64Trans = MakeBase64Trans();
static_assert(aBase64Trans['A'] == 0 && aBase64Trans['a'] == 26 && aBase64Trans['0'] == 52 &&
              aBase64Trans['+'] == 62 && aBase64Trans['/'] == 63 && aBase64Trans['='] == 0);

// Bytes of 0x80 and above are outside the alphabet too (not folded onto 7 bits).
inline uint32_t Base64Value(unsigned char c) {
    return c < 128 ? aBase64Trans.a[c] : 0;
}

// Soundex codes of the 7-bit characters: B F P V 1, C G J K Q S X Z 2, D T 3, L 4, M N 5, R 6,
// everything else (vowels, H, W, Y, digits, punctuation) 0.
struct SoundexCodes {
    uint8_t a[128];
    constexpr uint8_t operator[](unsigned char c) const { return a[c]; }
};
constexpr SoundexCodes MakeSoundexCodes() {
    SoundexCodes t{};
    const char *azGroup[] = {"BFPV", "CGJKQSXZ", "DT", "L", "MN", "R"};
    for (int g = 0; g < 6; g++)
        for (const char *z = azGroup[g]; *z; z++) {
            t.a[uint8_t(*z)] = uint8_t(g + 1);
            t.a[uint8_t(*z - 'A' + 'a')] = uint8_t(g + 1);
        }
    return t;
}
constexpr SoundexCodes iCode = MakeSoundexCodes();
static_assert(iCode['b'] == 1 && iCode['Z'] == 2 && iCode['t'] == 3 && iCode['L'] == 4 &&
              iCode['n'] == 5 && iCode['R'] == 6 && iCode['H'] == 0 && iCode['7'] == 0);

// Gathers produced bytes and hands them to the consumer in chunks.
struct ChunkedOutput {
    OvByteConsumer xConsumer;
    void *pUserData;
    uint32_t nUsed = 0;
    int rc = KELTO_OK;
    unsigned char aBuf[240];

    ChunkedOutput(OvByteConsumer x, void *p) : xConsumer(x), pUserData(p) {}
    void Put(const unsigned char *z, uint32_t n) {
        if (nUsed + n > sizeof(aBuf))
            Flush();
        memcpy(aBuf + nUsed, z, n);
        nUsed += n;
    }
    int Flush() {
        if (nUsed && rc == KELTO_OK)
            rc = xConsumer(aBuf, nUsed, pUserData);
        nUsed = 0;
        return rc;
    }
};

// Appends produced bytes to the command's string result.
[[nodiscard]] int ResultConsumer(const void *pData, uint32_t nLen, void *pUserData) {
    kelto_result_string(static_cast<kelto_context *>(pUserData), static_cast<const char *>(pData),
                        int(nLen));
    return KELTO_OK;
}

} // namespace

int keltoBase64Encode(const void *pData, uint32_t nLen, OvByteConsumer xConsumer, void *pUserData) {
    const unsigned char *z = static_cast<const unsigned char *>(pData);
    ChunkedOutput sOut(xConsumer, pUserData);
    uint32_t i = 0;
    for (; nLen - i >= 3 && sOut.rc == KELTO_OK; i += 3) {
        uint32_t v = uint32_t(z[i]) << 16 | uint32_t(z[i + 1]) << 8 | z[i + 2];
        const unsigned char aGroup[4] = {
            uint8_t(zBase64Alphabet[v >> 18]), uint8_t(zBase64Alphabet[(v >> 12) & 63]),
            uint8_t(zBase64Alphabet[(v >> 6) & 63]), uint8_t(zBase64Alphabet[v & 63])};
        sOut.Put(aGroup, 4);
    }
    uint32_t nRest = nLen - i;
    if (nRest && sOut.rc == KELTO_OK) {
        uint32_t v = uint32_t(z[i]) << 16 | (nRest > 1 ? uint32_t(z[i + 1]) << 8 : 0);
        const unsigned char aGroup[4] = {
            uint8_t(zBase64Alphabet[v >> 18]), uint8_t(zBase64Alphabet[(v >> 12) & 63]),
            nRest > 1 ? uint8_t(zBase64Alphabet[(v >> 6) & 63]) : uint8_t('='), uint8_t('=')};
        sOut.Put(aGroup, 4);
    }
    return sOut.Flush();
}

int keltoBase64Decode(const char *zText, uint32_t nLen, OvByteConsumer xConsumer, void *pUserData) {
    const unsigned char *z = reinterpret_cast<const unsigned char *>(zText);
    while (nLen > 0 && z[nLen - 1] == '=')
        nLen--;
    if (nLen == 0)
        return KELTO_EMPTY;
    ChunkedOutput sOut(xConsumer, pUserData);
    uint32_t i = 0;
    for (; nLen - i >= 4 && sOut.rc == KELTO_OK; i += 4) {
        uint32_t v = Base64Value(z[i]) << 18 | Base64Value(z[i + 1]) << 12 |
                     Base64Value(z[i + 2]) << 6 | Base64Value(z[i + 3]);
        const unsigned char aBytes[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        sOut.Put(aBytes, 3);
    }
    uint32_t nRest = nLen - i; // a final lone character carries no whole byte
    if (nRest >= 2 && sOut.rc == KELTO_OK) {
        uint32_t v = Base64Value(z[i]) << 18 | Base64Value(z[i + 1]) << 12 |
                     (nRest > 2 ? Base64Value(z[i + 2]) << 6 : 0);
        const unsigned char aBytes[2] = {uint8_t(v >> 16), uint8_t(v >> 8)};
        sOut.Put(aBytes, nRest - 1);
    }
    return sOut.Flush();
}

uint32_t keltoSoundex(const char *zText, uint32_t nLen, char zOut[KELTO_SOUNDEX_MAX]) {
    const unsigned char *z = reinterpret_cast<const unsigned char *>(zText);
    uint32_t i = 0;
    while (i < nLen && !keltoIsAsciiLetter(z[i]) && z[i] < 0xC0)
        i++;
    if (i >= nLen) {
        memcpy(zOut, "?000", 4);
        return 4;
    }
    uint32_t nOut = 0;
    int iLast;
    if (z[i] >= 0xC0) {
        // A letter outside ASCII: the whole UTF-8 sequence (lead byte and up to three
        // continuation bytes) is the first letter, so the code stays valid text.
        zOut[nOut++] = char(z[i++]);
        while (i < nLen && nOut < 4 && z[i] >= 0x80 && z[i] < 0xC0)
            zOut[nOut++] = char(z[i++]);
        iLast = 0;
    } else {
        zOut[nOut++] = char(z[i] >= 'a' ? z[i] - 'a' + 'A' : z[i]);
        iLast = iCode.a[z[i]];
        i++;
    }
    uint32_t nDigit = 0;
    for (; i < nLen && nDigit < 3; i++) {
        // Bytes of 0x80 and above (the rest of a non-ASCII letter) separate codes like vowels.
        int c = z[i] < 128 ? iCode.a[z[i]] : 0;
        if (c == 0) {
            iLast = 0;
        } else if (c != iLast) {
            zOut[nOut++] = char('0' + c);
            nDigit++;
            iLast = c;
        }
    }
    for (; nDigit < 3; nDigit++)
        zOut[nOut++] = '0';
    return nOut;
}

// The Base64 text of the first argument; false without a text.
int kelto_cmd_base64_encode(kelto_context *pCtx, int argc, kelto_value **argv) {
    uint32_t nLen;
    const char *zText = keltoArgText(argc, argv, 0, &nLen);
    if (nLen == 0) {
        kelto_result_bool(pCtx, 0);
        return KELTO_OK;
    }
    // The result consumer never refuses bytes, so the encoding cannot fail.
    (void)keltoBase64Encode(zText, nLen, ResultConsumer, pCtx);
    return KELTO_OK;
}

// The decoded bytes as a string; false without a text, null when it held only padding.
int kelto_cmd_base64_decode(kelto_context *pCtx, int argc, kelto_value **argv) {
    uint32_t nLen;
    const char *zText = keltoArgText(argc, argv, 0, &nLen);
    if (nLen == 0) {
        kelto_result_bool(pCtx, 0);
        return KELTO_OK;
    }
    kelto_result_null(pCtx);
    // The consumer never refuses bytes; KELTO_EMPTY (padding only) leaves the null result.
    (void)keltoBase64Decode(zText, nLen, ResultConsumer, pCtx);
    return KELTO_OK;
}

// The Soundex code of the first argument; an empty string without an argument.
int kelto_cmd_soundex(kelto_context *pCtx, int argc, kelto_value **argv) {
    if (argc < 1) {
        kelto_result_string(pCtx, "", 0);
        return KELTO_OK;
    }
    uint32_t nLen;
    const char *zText = keltoArgText(argc, argv, 0, &nLen);
    char zCode[KELTO_SOUNDEX_MAX];
    uint32_t nCode = keltoSoundex(zText, nLen, zCode);
    kelto_result_string(pCtx, zCode, int(nCode));
    return KELTO_OK;
}
