// The command line of kelto_shell: its options and the database path.
#ifndef KELTO_SHELL_OPTIONS_H
#define KELTO_SHELL_OPTIONS_H

struct ShellOptions {
    const char *zPath = ":mem:";    // the first argument that is not an option
    const char *zCommand = nullptr; // -c TEXT: the command text to run instead of reading lines
    bool bQuiet = false;            // -q, --quiet: no banner, prompt or closing message
    bool bBail = false;             // --bail: the first failing line ends the session
    bool bHelp = false;             // -h, --help
    bool bVersion = false;          // --version
};

// Reads the options and the database path from argv (arguments after the path are ignored;
// "--" ends the options, so that a path may begin with "-"). False for an unknown option or a
// -c without its text: *pzBad is then that argument and *pzWhy says what is wrong with it.
bool ParseShellOptions(int argc, char **argv, ShellOptions *pOptions, const char **pzBad,
                       const char **pzWhy);

#endif
