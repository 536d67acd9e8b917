// Ctrl-C caught by a handler that only raises a flag: the shell's reader, its output consumer
// and its busy handler look at the flag and end what they are doing. On POSIX the signal is
// blocked while a line is read and let through only inside pselect, which closes the gap
// between looking at the flag and waiting for input.
#include "interrupt.h"

#include <atomic>
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
#include <sys/select.h>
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

sigset_t InterruptSet() {
    sigset_t sSet;
    sigemptyset(&sSet);
    sigaddset(&sSet, SIGINT);
    return sSet;
}
#endif

} // namespace

void CatchInterrupts() {
    bCatching = true;
#ifdef _WIN32
    // Without the handler Ctrl-C ends the process, as when the shell is not interactive.
    (void)SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    struct sigaction sAction = {};
    sAction.sa_handler = OnInterrupt;
    sigemptyset(&sAction.sa_mask);
    sAction.sa_flags = SA_RESTART;
    // Without the handler Ctrl-C ends the process, as when the shell is not interactive.
    (void)sigaction(SIGINT, &sAction, nullptr);
#endif
}

void HoldInterrupts(bool bHold) {
#ifdef _WIN32
    (void)bHold; // a console read ends at Ctrl-C by itself
#else
    if (!bCatching)
        return;
    const sigset_t sSet = InterruptSet();
    // Fails only on a bad argument, and these are fixed.
    (void)sigprocmask(bHold ? SIG_BLOCK : SIG_UNBLOCK, &sSet, nullptr);
#endif
}

bool WaitForInput(int fd) {
    if (!bCatching)
        return true;
#ifdef _WIN32
    (void)fd;
    return !bInterrupted;
#else
    for (;;) {
        if (bInterrupted)
            return false;
        // A Ctrl-C held back since the flag was read is let through here, and ends the wait.
        sigset_t sOpen;
        // Fails only on a bad argument, and these are fixed.
        (void)sigprocmask(SIG_SETMASK, nullptr, &sOpen);
        sigdelset(&sOpen, SIGINT);
        fd_set sRead;
        FD_ZERO(&sRead);
        FD_SET(fd, &sRead);
        const int rc = pselect(fd + 1, &sRead, nullptr, nullptr, nullptr, &sOpen);
        // Input, or a failure that the read itself reports; another signal waits again.
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return true;
    }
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
