// The system commands: "DATE" and "TIME" from the operating system's UTC clock, the random
// draws "RAND", "GETRANDMAX" and "RANDSTR", and "OS", the operating system's name and version.
#include "base/random.h"
#include "commands/utility_commands.h"
#include "commands/command_context.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#include <time.h>
#endif

namespace {

// The handle's random generator.
OvRandomState *RandomState(kelto_context *pCtx) {
    return pCtx->pServices->xRandom(pCtx->pDb);
}

struct UtcTime {
    int iYear, iMonth, iDay, iHour, iMinute, iSecond;
};

// The current UTC time from the operating system; false when the clock cannot be read.
bool CurrentUtcTime(UtcTime *pOut) {
#ifdef _WIN32
    SYSTEMTIME st;
    GetSystemTime(&st);
    *pOut = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
    return true;
#else
    struct timespec ts;
    struct tm tm;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &tm) == nullptr)
        return false;
    *pOut = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return true;
#endif
}

#ifdef _WIN32
// The Windows release name for an NT version, "Microsoft Windows" for anything else.
const char *WindowsName(DWORD iPlatform, DWORD iMajor, DWORD iMinor) {
    static const char *const azV5[] = {"Microsoft Windows 2000", "Microsoft Windows XP",
                                       "Microsoft Windows Server 2003"};
    static const char *const azV6[] = {"Microsoft Windows Vista", "Microsoft Windows 7",
                                       "Microsoft Windows 8"};
    if (iPlatform != VER_PLATFORM_WIN32_NT)
        return "Microsoft Windows";
    if (iMajor <= 4)
        return "Microsoft Windows NT";
    if (iMajor == 5 && iMinor <= 2)
        return azV5[iMinor];
    if (iMajor == 6 && iMinor <= 2)
        return azV6[iMinor];
    return "Microsoft Windows";
}
#else
// The system's name when uname cannot say it.
constexpr const char *kBuildSystemName =
#if defined(__linux__)
    "Linux";
#elif defined(__APPLE__)
    "Darwin";
#elif defined(__FreeBSD__)
    "FreeBSD";
#elif defined(__NetBSD__)
    "NetBSD";
#elif defined(__OpenBSD__)
    "OpenBSD";
#else
    "Unix";
#endif
#endif

} // namespace

void keltoParseRelease(const char *zRelease, unsigned int aOut[3]) {
    aOut[0] = aOut[1] = aOut[2] = 0;
    const char *z = zRelease;
    for (int k = 0; k < 3 && *z >= '0' && *z <= '9'; k++) {
        unsigned int v = 0;
        for (; *z >= '0' && *z <= '9'; z++)
            if (v <= 99999999u)
                v = v * 10 + unsigned(*z - '0');
            else
                v = 999999999u;
        aOut[k] = v;
        if (*z != '.')
            break;
        z++;
    }
}

// The current UTC date as "%04d-%02d-%02d"; arguments are ignored.
int kelto_cmd_date(kelto_context *pCtx, int /*argc*/, kelto_value ** /*argv*/) {
    UtcTime t;
    if (CurrentUtcTime(&t))
        kelto_result_string_format(pCtx, "%04d-%02d-%02d", t.iYear, t.iMonth, t.iDay);
    return KELTO_OK;
}

// The current UTC time of day as "%02d:%02d:%02d"; arguments are ignored.
int kelto_cmd_time(kelto_context *pCtx, int /*argc*/, kelto_value ** /*argv*/) {
    UtcTime t;
    if (CurrentUtcTime(&t))
        kelto_result_string_format(pCtx, "%02d:%02d:%02d", t.iHour, t.iMinute, t.iSecond);
    return KELTO_OK;
}

int kelto_cmd_getrandmax(kelto_context *pCtx, int /*argc*/, kelto_value ** /*argv*/) {
    kelto_result_int64(pCtx, kelto_int64(0xFFFFFFFFu));
    return KELTO_OK;
}

// A random unsigned 32-bit number. With a minimum m and a maximum n and m below n, a number from
// m to n; otherwise a non-zero n bounds the draw to 0..n-1 (so equal bounds give a number below
// them) and n of 0 leaves it whole. A bound outside 0..4294967295 is refused with a message and
// a null result: it would otherwise wrap onto another number.
int kelto_cmd_rand(kelto_context *pCtx, int argc, kelto_value **argv) {
    OvRandomState *pState = RandomState(pCtx);
    uint32_t r = pState ? OvRandomNumber(pState) : 0;
    if (argc >= 2) {
        const kelto_int64 iLow = kelto_value_to_int64(argv[0]);
        const kelto_int64 iHigh = kelto_value_to_int64(argv[1]);
        if (iLow < 0 || iLow > kelto_int64(UINT32_MAX) || iHigh < 0 ||
            iHigh > kelto_int64(UINT32_MAX)) {
            kelto_context_throw_error(pCtx, KELTO_MSG_ERROR,
                                      "Bounds must lie between 0 and 4294967295");
            return kelto_result_null(pCtx);
        }
        const uint32_t iMin = uint32_t(iLow);
        const uint32_t iMax = uint32_t(iHigh);
        if (iMin < iMax) {
            uint32_t nSpan = iMax - iMin + 1;
            if (nSpan != 0)
                r = iMin + r % nSpan;
        } else if (iMax != 0) {
            r %= iMax;
        }
    }
    kelto_result_int64(pCtx, kelto_int64(r));
    return KELTO_OK;
}

// A string of random lowercase letters; the length is the argument when it is 1 to 1024,
// else 16.
int kelto_cmd_rand_str(kelto_context *pCtx, int argc, kelto_value **argv) {
    static constexpr int kMaxLength = 1024;
    int nLen = 16;
    if (argc >= 1) {
        // All 64 bits: a length beyond 32 bits must not wrap into the range.
        const kelto_int64 iLen = kelto_value_to_int64(argv[0]);
        if (iLen >= 1 && iLen <= kMaxLength)
            nLen = int(iLen);
    }
    char zBuf[kMaxLength];
    OvRandomState *pState = RandomState(pCtx);
    if (pState == nullptr || OvRandomLetters(pState, zBuf, uint32_t(nLen)) != KELTO_OK)
        memset(zBuf, 'a', size_t(nLen)); // an unseeded generator draws zero bytes
    kelto_result_string(pCtx, zBuf, nLen);
    return KELTO_OK;
}

// "%s localhost %u.%u build %u x86" on Windows, the name coming from the NT version table.
// Elsewhere the same shape from uname: the system's name, the major and minor numbers of its
// release, the third release number as the build, and the machine instead of "x86" (so a
// Linux host reads, e.g., "Linux localhost 6.8 build 0 x86_64").
int kelto_cmd_os(kelto_context *pCtx, int /*argc*/, kelto_value ** /*argv*/) {
#ifdef _WIN32
    OSVERSIONINFOW sInfo;
    static_assert(sizeof(OSVERSIONINFOW) == 276);
    memset(&sInfo, 0, sizeof(sInfo));
    sInfo.dwOSVersionInfoSize = sizeof(sInfo);
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    BOOL bOk = GetVersionExW(&sInfo);
#if defined(__GNUC__) && !defined(_MSC_VER)
#pragma GCC diagnostic pop
#endif
    if (bOk != 1) {
        kelto_result_string(pCtx, "Microsoft Windows", -1);
        return KELTO_OK;
    }
    kelto_result_string_format(
        pCtx, "%s localhost %u.%u build %u x86",
        WindowsName(sInfo.dwPlatformId, sInfo.dwMajorVersion, sInfo.dwMinorVersion),
        unsigned(sInfo.dwMajorVersion), unsigned(sInfo.dwMinorVersion),
        unsigned(sInfo.dwBuildNumber));
#else
    struct utsname sName;
    if (uname(&sName) != 0) {
        kelto_result_string(pCtx, kBuildSystemName, -1);
        return KELTO_OK;
    }
    unsigned int aVersion[3];
    keltoParseRelease(sName.release, aVersion);
    kelto_result_string_format(pCtx, "%s localhost %u.%u build %u %s",
                               sName.sysname[0] ? sName.sysname : kBuildSystemName, aVersion[0],
                               aVersion[1], aVersion[2], sName.machine);
#endif
    return KELTO_OK;
}
