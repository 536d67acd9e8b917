// kelto_shell: opens the database named on the command line (in memory by default), prints a
// banner and runs every line read from standard input as command text, printing the results.
// Lock requests on a shared file wait up to 5 seconds (KELTO_BUSY_TIMEOUT_MS overrides it); a
// session whose closing commit fails says so on standard error and exits with status 1.
#include "kelto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kLineBuffer = 4096; // one line of at most 4095 bytes plus its NUL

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

bool IsShellSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when every byte of [zText, zEnd) before the first NUL is white space.
bool isBlank(const char *zText, const char *zEnd) {
    for (; zText < zEnd && *zText; zText++) {
        if (!IsShellSpace(static_cast<unsigned char>(*zText)))
            return false;
    }
    return true;
}

// Prints one array element as "n) text"; a null element prints "<null>".
int array_render(kelto_value *pElem, void *pUserData) {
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

// The output consumer: prints each command result on its own line(s).
int command_result_render(kelto_value *pResult, void *) {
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

// The length of the handle's error log so far.
int ErrorLogLength(kelto *pStore) {
    const char *zLog = nullptr;
    int nLog = 0;
    (void)kelto_config(pStore, KELTO_CFG_READ_ERRORS, &zLog, &nLog);
    return nLog;
}

// Ends the session: commits what it changed and closes the handle. A commit that fails is
// reported on standard error with the lines it added to the error log, and the transaction is
// rolled back. The exit status: 0 when the commit succeeded, 1 otherwise.
int EndSession(kelto *pStore) {
    const int nLogBefore = ErrorLogLength(pStore);
    if (kelto_commit(pStore) == KELTO_OK) {
        kelto_close(pStore);
        return 0;
    }
    const char *zLog = nullptr;
    int nLog = 0;
    (void)kelto_config(pStore, KELTO_CFG_READ_ERRORS, &zLog, &nLog);
    if (zLog && nLog > nLogBefore)
        fwrite(zLog + nLogBefore, 1, size_t(nLog - nLogBefore), stderr);
    // A commit refused before it wrote the file leaves the transaction open: end it here, so
    // that closing does not try (and wait for) the commit a second time.
    (void)kelto_rollback(pStore);
    kelto_close(pStore);
    fputs("Commit failed: the transaction was rolled back\n", stderr);
    return 1;
}

void kelto_exit() {
    kelto_lib_shutdown();
}

// Reads the next chunk of a line (at most 4095 bytes) into zLine. On return *pnRead holds the
// bytes read, which may contain NUL bytes of their own; false at end of input.
bool ReadChunk(char *zLine, int *pnRead) {
    // Every byte fgets does not write stays non-zero, so the NUL it puts after the bytes read is
    // the last NUL of the buffer, wherever the input's own NUL bytes are.
    memset(zLine, '\n', kLineBuffer);
    if (fgets(zLine, kLineBuffer, stdin) == nullptr)
        return false;
    int n = kLineBuffer - 1;
    while (n > 0 && zLine[n] != 0)
        n--;
    *pnRead = n;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const char *zPath = argc > 1 ? argv[1] : ":mem:";
    kelto *pStore = nullptr;
    if (kelto_open(&pStore, zPath) != KELTO_OK) {
        puts("Kelto is running out of memory");
        kelto_lib_shutdown();
        return 0;
    }
    kelto_config(pStore, KELTO_CFG_RESULT_CONSUMER, command_result_render, nullptr);
    // A library without busy waits refuses the verb: the shell then fails a busy lock at once.
    (void)kelto_config(pStore, KELTO_CFG_BUSY_TIMEOUT, BusyTimeoutMs());
    atexit(kelto_exit);
    PrintBanner();

    static char zLine[kLineBuffer];
    bool bContinued = false; // the previous chunk ended inside a longer line
    for (;;) {
        fputs("kelto>", stdout);
        int nRead = 0;
        if (!ReadChunk(zLine, &nRead))
            break;
        const bool bPartOfLine = bContinued;
        bContinued = nRead == kLineBuffer - 1 && zLine[nRead - 1] != '\n';
        if (isBlank(zLine, zLine + nRead)) {
            // The blank rest of a longer line is not an empty line: keep reading.
            if (bPartOfLine)
                continue;
            break;
        }
        int rc = kelto_exec(pStore, zLine, -1);
        if (rc == KELTO_OK)
            continue;
        const char *zErr = nullptr;
        int nErr = 0;
        kelto_config(pStore, KELTO_CFG_READ_ERRORS, &zErr, &nErr);
        if (nErr >= 1) {
            fwrite(zErr, 1, size_t(nErr), stdout);
            putchar('\n');
        }
        if (rc != KELTO_UNKNOWN) {
            fflush(stdout);
            return EndSession(pStore);
        }
    }
    puts("Exiting...comitting the transaction");
    // The commit may wait for other handles: what the session printed is shown first.
    fflush(stdout);
    return EndSession(pStore);
}
