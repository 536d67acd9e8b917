// Ctrl-C caught by a handler that only raises a flag: the shell's loop, its output consumer and
// its busy handler look at the flag and end what they are doing.
#include "interrupt.h"

#include <atomic>
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
#endif

namespace {

// Set by the handler (a signal handler on POSIX, a thread of its own on Windows): a lock-free
// atomic is safe in both.
std::atomic<bool> bInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
bool bCatching = false; // CatchInterrupts was called

#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD iEvent) {
    if (iEvent != CTRL_C_EVENT && iEvent != CTRL_BREAK_EVENT)
        return FALSE;
    bInterrupted = true;
    return TRUE;
}
#else
void OnInterrupt(int) {
    bInterrupted = true;
}

void InstallHandler(bool bCutReads) {
    struct sigaction sAction = {};
    sAction.sa_handler = OnInterrupt;
    sigemptyset(&sAction.sa_mask);
    sAction.sa_flags = bCutReads ? 0 : SA_RESTART;
    (void)sigaction(SIGINT, &sAction, nullptr);
}
#endif

} // namespace

void CatchInterrupts() {
    bCatching = true;
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    InstallHandler(true);
#endif
}

void InterruptsCutReads(bool bCut) {
#ifdef _WIN32
    (void)bCut; // a console read always ends at Ctrl-C
#else
    if (bCatching)
        InstallHandler(bCut);
#endif
}

bool Interrupted() {
    return bInterrupted;
}

void ClearInterrupt() {
    bInterrupted = false;
}

bool ReadWasInterrupted() {
    if (!bCatching)
        return false;
#ifdef _WIN32
    // The console read may end before the handler's thread has run: its error says why, and the
    // flag is waited for (briefly), so that it does not land on the next line's command.
    const bool bCut = bInterrupted || GetLastError() == ERROR_OPERATION_ABORTED;
    for (int i = 0; bCut && !bInterrupted && i < 50; i++)
        Sleep(10);
#else
    const bool bCut = bInterrupted && ferror(stdin) && errno == EINTR;
#endif
    if (bCut)
        clearerr(stdin);
    return bCut;
}
