// The command line of kelto_shell: options in the usual short and long forms, then the path.
#include "options.h"

#include <string.h>

namespace {

// A flag option: its short form (null for none), its long form, the field it sets.
struct FlagOption {
    const char *zShort;
    const char *zLong;
    bool ShellOptions::*pbField;
};

const FlagOption aFlag[] = {
    {"-h", "--help", &ShellOptions::bHelp},
    {nullptr, "--version", &ShellOptions::bVersion},
    {"-q", "--quiet", &ShellOptions::bQuiet},
    {nullptr, "--bail", &ShellOptions::bBail},
};

bool SetFlag(const char *zArg, ShellOptions *pOptions) {
    for (const FlagOption &flag : aFlag) {
        if ((flag.zShort && strcmp(zArg, flag.zShort) == 0) || strcmp(zArg, flag.zLong) == 0) {
            pOptions->*flag.pbField = true;
            return true;
        }
    }
    return false;
}

} // namespace

bool ParseShellOptions(int argc, char **argv, ShellOptions *pOptions, const char **pzBad,
                       const char **pzWhy) {
    *pOptions = ShellOptions();
    bool bOptionsEnded = false, bPathSeen = false;
    for (int i = 1; i < argc; i++) {
        const char *zArg = argv[i];
        if (bOptionsEnded || zArg[0] != '-' || zArg[1] == 0) {
            // Further arguments are ignored, as they always were.
            if (!bPathSeen)
                pOptions->zPath = zArg;
            bPathSeen = true;
        } else if (strcmp(zArg, "--") == 0) {
            bOptionsEnded = true;
        } else if (strcmp(zArg, "-c") == 0) {
            if (i + 1 == argc) {
                *pzBad = zArg;
                *pzWhy = "needs the command text to run";
                return false;
            }
            pOptions->zCommand = argv[++i];
        } else if (!SetFlag(zArg, pOptions)) {
            *pzBad = zArg;
            *pzWhy = "is not an option";
            return false;
        }
    }
    return true;
}
