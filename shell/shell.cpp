// kelto_shell: opens the database named on the command line (in memory by default), checks at
// once that it can be read, prints a banner and runs every line read from standard input as
// command text, printing the results; or runs the one text of -c. Options (options.h) make it
// quiet for scripts or end the session at the first failing line; at a terminal, lines are
// edited with a line editor and Ctrl-C stops what runs, not the session. Lock requests on a
// shared file wait up to 5 seconds (KELTO_BUSY_TIMEOUT_MS overrides it). The exit status is 1
// when the session ended on a failure or its closing commit failed (which it reports on
// standard error), 0 otherwise.
#include "kelto.h"
#include "interrupt.h"
#include "line_reader.h"
#include "options.h"

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

// How long a lock request waits for other handles on the same file, in milliseconds, unless
// the environment variable kBusyTimeoutVariable gives another value.
constexpr int kBusyTimeoutMs = 5000;
constexpr char kBusyTimeoutVariable[] = "KELTO_BUSY_TIMEOUT_MS";

// The web address of line 3 of the banner (24 characters keep it right-aligned at 60).
constexpr char kWebAddress[] = "http://kelto.example.org";
static_assert(sizeof(kWebAddress) - 1 == 24);

void PrintBanner() {
    const char *zRule = "============================================================";
    puts(zRule);
    printf("%-60s\n", " Simple Kelto Shell");
    printf("%60s\n", kWebAddress);
    printf("%-60s\n", " Enter one or more Kelto commands.");
    printf("%-60s\n", "");
    printf("%-60s\n", " Type 'CMD_LIST' for a list of built-in Kelto commands.");
    printf("%-60s\n", "");
    printf("%-60s\n", " Enter a blank line to exit the shell");
    puts(zRule);
    puts("");
}

// Prints one array element as "n) text"; a null element prints "<null>".
int array_render(kelto_value *pElem, void *pUserData) {
    // Ctrl-C stops a long listing.
    if (Interrupted())
        return 1;
    int *pIndex = static_cast<int *>(pUserData);
    ++*pIndex;
    if (kelto_value_is_null(pElem)) {
        printf("%d) %.*s\n", *pIndex, 6, "<null>");
    } else {
        int nLen = 0;
        const char *zText = kelto_value_to_string(pElem, &nLen);
        printf("%d) %.*s\n", *pIndex, nLen, zText);
    }
    return 0;
}

// The output consumer: prints each command result on its own line(s). After Ctrl-C it stops
// the remaining commands of the text.
int command_result_render(kelto_value *pResult, void *) {
    if (Interrupted())
        return KELTO_ABORT;
    if (kelto_value_is_null(pResult)) {
        puts("<null>");
    } else if (kelto_value_is_array(pResult)) {
        int iIndex = 0;
        kelto_array_walk(pResult, array_render, &iIndex);
    } else {
        puts(kelto_value_to_string(pResult, nullptr));
    }
    return KELTO_OK;
}

// The busy timeout of the session: kBusyTimeoutMs, or the environment's value when that is a
// whole number of milliseconds from 0 to one day.
int BusyTimeoutMs() {
    const char *zValue = getenv(kBusyTimeoutVariable);
    if (zValue == nullptr || *zValue == 0)
        return kBusyTimeoutMs;
    char *zEnd = nullptr;
    const long iValue = strtol(zValue, &zEnd, 10);
    if (*zEnd != 0 || iValue < 0 || iValue > 86400000L)
        return kBusyTimeoutMs;
    return int(iValue);
}

// The error log: how much of it has been shown, and where its new lines go.
class ErrorLog {
  public:
    ErrorLog(kelto *pDb, FILE *pOut) : pDb_(pDb), pOut_(pOut) {}

    // The log's text so far.
    const char *Text(int *pnLen) const {
        const char *zLog = nullptr;
        *pnLen = 0;
        // A handle that cannot answer leaves the log empty.
        (void)kelto_config(pDb_, KELTO_CFG_READ_ERRORS, &zLog, pnLen);
        return zLog;
    }
    // Writes the lines not shown before to pOut (null: the log's own stream), each once; a
    // blank line after them on standard output, where they mix with results. Nothing when
    // there is none.
    void ShowNew(FILE *pOut = nullptr) {
        pOut = pOut ? pOut : pOut_;
        int nLog = 0;
        const char *zLog = Text(&nLog);
        if (zLog == nullptr || nLog <= nShown_)
            return;
        fwrite(zLog + nShown_, 1, size_t(nLog - nShown_), pOut);
        if (pOut == stdout)
            putc('\n', pOut);
        nShown_ = nLog;
    }

    // Counts the lines so far as shown.
    void MarkShown() { (void)Text(&nShown_); }

  private:
    kelto *pDb_;
    FILE *pOut_;
    int nShown_ = 0;
};

// Ends the session: commits what it changed and closes the handle. A commit that fails is
// reported on standard error with the lines it added to the error log, and the transaction is
// rolled back. The exit status: 0 when the commit succeeded, 1 otherwise.
int EndSession(kelto *pDb, ErrorLog *pLog) {
    // Only the commit's own lines are reported if it fails.
    pLog->MarkShown();
    if (kelto_commit(pDb) == KELTO_OK) {
        kelto_close(pDb);
        return 0;
    }
    pLog->ShowNew(stderr);
    // A commit refused before it wrote the file leaves the transaction open: end it here, so
    // that closing does not try (and wait for) the commit a second time.
    (void)kelto_rollback(pDb);
    kelto_close(pDb);
    fputs("Commit failed: the transaction was rolled back\n", stderr);
    return 1;
}

void kelto_exit() {
    kelto_lib_shutdown();
}

void PrintHelp() {
    printf("Usage: kelto_shell [OPTION]... [DATABASE]\n"
           "Runs Kelto command text on DATABASE, a database file (created when missing) or\n"
           "\":mem:\" for an in-memory database, the default: each line of standard input, or\n"
           "the TEXT of -c. What the session changed is committed when it ends.\n"
           "\n"
           "  -c TEXT      run the command text TEXT and exit\n"
           "  -q, --quiet  no banner, prompt or closing message; errors go to standard error\n"
           "  --bail       end the session at the first line that fails\n"
           "  -h, --help   print this help and exit\n"
           "  --version    print the version and exit\n"
           "  --           end of the options (for a DATABASE that begins with '-')\n"
           "\n"
           "At a terminal, lines can be edited and recalled from the history (when the shell\n"
           "was built with a line editor); Ctrl-C drops the line being typed or stops the\n"
           "running command. %s waits for other processes' locks (milliseconds,\n"
           "default %d).\n"
           "\n"
           "Exit status: 0 on success; 1 when the database cannot be opened, the session ended\n"
           "on a failing line (with -c: the text failed), or the final commit failed; 2 for a\n"
           "command line it does not understand.\n",
           kBusyTimeoutVariable, kBusyTimeoutMs);
}

void PrintVersion() {
    const char *zEditor = LineEditorName();
    printf("kelto_shell %s\nline editing: %s\n", kelto_lib_version(), zEditor ? zEditor : "none");
}

// The shell's own busy wait in an interactive session: the busy timeout, cut short by Ctrl-C.
struct BusyWait {
    int nTimeoutMs;
    std::chrono::steady_clock::time_point tmStart;
};

int WaitWhileBusy(void *pUserData, int nAttempt) {
    BusyWait *pWait = static_cast<BusyWait *>(pUserData);
    const auto tmNow = std::chrono::steady_clock::now();
    if (nAttempt <= 1)
        pWait->tmStart = tmNow;
    if (Interrupted())
        return 0;
    return tmNow - pWait->tmStart < std::chrono::milliseconds(pWait->nTimeoutMs) ? 1 : 0;
}

// The first access to the database, right after it was opened: a file that cannot be opened,
// a directory or a file that is not a database fails here rather than at some later command.
// False, with the reason written on standard error, when the session cannot go on; a file
// that other processes keep locked past the busy timeout is reported and the session goes on.
bool CheckDatabase(kelto *pDb, ErrorLog *pLog) {
    int rc = kelto_begin_read(pDb);
    if (rc == KELTO_OK)
        rc = kelto_commit(pDb);
    if (rc == KELTO_OK)
        return true;
    pLog->ShowNew(stderr);
    return rc == KELTO_BUSY;
}

// One session of command lines read from standard input (or a terminal).
class Session {
  public:
    Session(kelto *pDb, const ShellOptions &options, bool bInteractive)
        : pDb_(pDb), options_(options), bInteractive_(bInteractive),
          pMessages_(options.bQuiet || options.zCommand ? stderr : stdout), sLog_(pDb, pMessages_) {
    }

    ErrorLog *Log() { return &sLog_; }

    // Runs one command text; true unless it failed. After Ctrl-C what it left in the log is
    // shown, then "Interrupted", and the text counts as done.
    bool Run(const char *zText, int *pRc) {
        *pRc = kelto_exec(pDb_, zText, -1);
        if (bInteractive_ && Interrupted()) {
            sLog_.ShowNew();
            fputs("Interrupted\n", pMessages_);
            return true;
        }
        if (*pRc == KELTO_OK)
            return true;
        sLog_.ShowNew();
        return false;
    }

    // Reads and runs lines until the end of input, a blank line or a line that ends the
    // session; then commits. The exit status.
    int Loop() {
        LineReader reader(options_.bQuiet, bInteractive_ && isatty(fileno(stdout)));
        const char *zPrompt = options_.bQuiet ? "" : "kelto>";
        for (;;) {
            ClearInterrupt();
            InputLine line;
            HoldInterrupts(true);
            const ReadResult eRead = reader.Next(zPrompt, &line);
            HoldInterrupts(false);
            if (eRead == ReadResult::End)
                break;
            if (eRead == ReadResult::Abandoned) {
                putchar('\n');
                continue;
            }
            if (isBlank(line.zText, line.zText + line.nByte)) {
                // The blank rest of a longer line is not an empty line: keep reading.
                if (line.bContinuation)
                    continue;
                break;
            }
            int rc = KELTO_OK;
            if (Run(line.zText, &rc))
                continue;
            // An unknown command keeps the session going, unless it bails out at every failure.
            if (rc != KELTO_UNKNOWN || options_.bBail) {
                fflush(stdout);
                // The session fails with status 1 whatever the commit says.
                (void)EndSession(pDb_, &sLog_);
                return 1;
            }
        }
        if (!options_.bQuiet)
            puts("Exiting...comitting the transaction");
        // The commit may wait for other handles: what the session printed is shown first.
        fflush(stdout);
        return EndSession(pDb_, &sLog_);
    }

  private:
    kelto *pDb_;
    const ShellOptions &options_;
    bool bInteractive_; // standard input is a terminal: Ctrl-C is caught
    FILE *pMessages_;   // where error messages go: standard output, or standard error in quiet mode
    ErrorLog sLog_;
};

} // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    // Bytes in, as read: a 0x1A inside piped data is data, not the end of input.
    (void)_setmode(_fileno(stdin), _O_BINARY);
#endif
    ShellOptions options;
    const char *zBad = nullptr, *zWhy = nullptr;
    if (!ParseShellOptions(argc, argv, &options, &zBad, &zWhy)) {
        fprintf(stderr, "kelto_shell: '%s' %s\nTry 'kelto_shell --help' for more information.\n",
                zBad, zWhy);
        return 2;
    }
    if (options.bHelp || options.bVersion) {
        options.bHelp ? PrintHelp() : PrintVersion();
        return 0;
    }
    kelto *pDb = nullptr;
    const int rcOpen = kelto_open(&pDb, options.zPath);
    if (rcOpen != KELTO_OK) {
        // The handle, and the messages of its failed open, are gone: the result code is the
        // reason.
        if (rcOpen == KELTO_NOMEM)
            fputs("Kelto is running out of memory\n", stderr);
        else
            fprintf(stderr, "Cannot open the database '%s': %s\n", options.zPath,
                    kelto_result_name(rcOpen));
        kelto_lib_shutdown();
        return 1;
    }
    kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, command_result_render, nullptr);
    atexit(kelto_exit);
    // Ctrl-C ends the process unless lines are typed at a terminal.
    const bool bInteractive = options.zCommand == nullptr && isatty(fileno(stdin));
    static BusyWait sWait;
    sWait.nTimeoutMs = BusyTimeoutMs();
    if (bInteractive) {
        CatchInterrupts();
        // A library without busy waits refuses the verb: a busy lock then fails at once.
        (void)kelto_config(pDb, KELTO_CFG_BUSY_HANDLER, WaitWhileBusy, &sWait);
    } else {
        // A library without busy waits refuses the verb: the shell then fails a busy lock at
        // once.
        (void)kelto_config(pDb, KELTO_CFG_BUSY_TIMEOUT, sWait.nTimeoutMs);
    }
    Session session(pDb, options, bInteractive);
    if (!CheckDatabase(pDb, session.Log())) {
        kelto_close(pDb);
        return 1;
    }
    if (options.zCommand) {
        int rc = KELTO_OK;
        const bool bOk = session.Run(options.zCommand, &rc);
        fflush(stdout);
        return EndSession(pDb, session.Log()) != 0 || !bOk ? 1 : 0;
    }
    if (!options.bQuiet)
        PrintBanner();
    return session.Loop();
}
