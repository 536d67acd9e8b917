// A program run as a child process by the multi-process tests: started with its standard output
// and error going to a file, polled, ended at once the way a crash would end it (SIGKILL on
// POSIX, TerminateProcess on Windows) or waited for.
#ifndef KELTO_TESTS_SUPPORT_PEER_PROCESS_H
#define KELTO_TESTS_SUPPORT_PEER_PROCESS_H

#ifdef _WIN32
#include "tests/support/win_process.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

class PeerProcess {
  public:
    // What Wait gives for a process that a signal (or TerminateProcess) ended.
    static constexpr int kKilled = -1;

    PeerProcess() = default;
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    // A child still running is killed.
    ~PeerProcess() { (void)Kill(); }

    // Starts zProgram with aArgs (argv[0] excluded), its standard output and error appended to
    // the file sOutPath. False when it could not be started.
    bool Start(const std::string &sProgram, const std::vector<std::string> &aArgs,
               const std::string &sOutPath);
    // True while the child runs.
    bool Running();
    // Ends the child at once and waits for it; true when it was still running.
    bool Kill();
    // Ends the child at once without waiting for it (Wait then collects it), so that several
    // children can be ended together.
    void Signal();
    // Waits for the child to end: its exit status, or kKilled.
    int Wait();

  private:
#ifdef _WIN32
    static constexpr UINT kKilledExitCode = 137;
    HANDLE hProcess_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
    int iStatus_ = kKilled;
};

#ifdef _WIN32

inline bool PeerProcess::Start(const std::string &sProgram, const std::vector<std::string> &aArgs,
                               const std::string &sOutPath) {
    SECURITY_ATTRIBUTES sInherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE hOut =
        CreateFileA(sOutPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &sInherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE hIn = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sInherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOut == INVALID_HANDLE_VALUE || hIn == INVALID_HANDLE_VALUE) {
        for (HANDLE h : {hOut, hIn})
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        return false;
    }
    std::string sCommand = win_test::QuoteArgument(sProgram);
    for (const std::string &s : aArgs)
        sCommand += " " + win_test::QuoteArgument(s);
    STARTUPINFOA sStart;
    ZeroMemory(&sStart, sizeof(sStart));
    sStart.cb = sizeof(sStart);
    sStart.dwFlags = STARTF_USESTDHANDLES;
    sStart.hStdInput = hIn;
    sStart.hStdOutput = hOut;
    sStart.hStdError = hOut;
    PROCESS_INFORMATION sInfo;
    ZeroMemory(&sInfo, sizeof(sInfo));
    const bool bOk = CreateProcessA(sProgram.c_str(), sCommand.data(), nullptr, nullptr, TRUE, 0,
                                    nullptr, nullptr, &sStart, &sInfo) != 0;
    CloseHandle(hOut);
    CloseHandle(hIn);
    if (!bOk)
        return false;
    CloseHandle(sInfo.hThread);
    hProcess_ = sInfo.hProcess;
    return true;
}

inline bool PeerProcess::Running() {
    if (hProcess_ == nullptr)
        return false;
    return WaitForSingleObject(hProcess_, 0) == WAIT_TIMEOUT;
}

inline bool PeerProcess::Kill() {
    if (hProcess_ == nullptr)
        return false;
    const bool bRunning = Running() && TerminateProcess(hProcess_, kKilledExitCode);
    (void)Wait();
    return bRunning;
}

inline void PeerProcess::Signal() {
    if (hProcess_ != nullptr)
        TerminateProcess(hProcess_, kKilledExitCode);
}

inline int PeerProcess::Wait() {
    if (hProcess_ != nullptr) {
        WaitForSingleObject(hProcess_, INFINITE);
        DWORD iCode = 0;
        GetExitCodeProcess(hProcess_, &iCode);
        CloseHandle(hProcess_);
        hProcess_ = nullptr;
        iStatus_ = iCode == kKilledExitCode || iCode >= 0xC0000000u ? kKilled : int(iCode);
    }
    return iStatus_;
}

#else

inline bool PeerProcess::Start(const std::string &sProgram, const std::vector<std::string> &aArgs,
                               const std::string &sOutPath) {
    // Everything the child needs is made before the fork: it only redirects and calls exec.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(sProgram.c_str()));
    for (const std::string &s : aArgs)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    const int fdOut = open(sOutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fdOut < 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fdNull = open("/dev/null", O_RDONLY);
        if (fdNull < 0 || dup2(fdNull, 0) < 0 || dup2(fdOut, 1) < 0 || dup2(fdOut, 2) < 0)
            _exit(126);
        execv(sProgram.c_str(), argv.data());
        _exit(127);
    }
    close(fdOut);
    if (pid < 0)
        return false;
    pid_ = pid;
    return true;
}

inline bool PeerProcess::Running() {
    if (pid_ < 0)
        return false;
    int iStatus = 0;
    pid_t r;
    while ((r = waitpid(pid_, &iStatus, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0)
        return true;
    pid_ = -1;
    iStatus_ = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : kKilled;
    return false;
}

inline bool PeerProcess::Kill() {
    if (!Running())
        return false;
    kill(pid_, SIGKILL);
    (void)Wait();
    return true;
}

inline void PeerProcess::Signal() {
    if (pid_ >= 0)
        kill(pid_, SIGKILL);
}

inline int PeerProcess::Wait() {
    if (pid_ >= 0) {
        int iStatus = 0;
        while (waitpid(pid_, &iStatus, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        iStatus_ = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : kKilled;
    }
    return iStatus_;
}

#endif

#endif
