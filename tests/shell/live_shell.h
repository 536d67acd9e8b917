// A kelto_shell child that keeps running between inputs: lines are sent to it while it runs,
// its standard output is read as it arrives, and the test can end it at a chosen point the way
// a crash or a power loss would (SIGKILL on POSIX, TerminateProcess on Windows).
#ifndef KELTO_TESTS_SHELL_LIVE_SHELL_H
#define KELTO_TESTS_SHELL_LIVE_SHELL_H

#include "shell/shell_runner.h"

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

class LiveShell {
  public:
    LiveShell() = default;
    LiveShell(const LiveShell &) = delete;
    LiveShell &operator=(const LiveShell &) = delete;
    // A child still running is killed.
    ~LiveShell() { (void)Kill(); }

    // Starts kelto_shell with aArgs (argv[0] excluded) in directory zDir (null: ours).
    bool Start(const std::vector<std::string> &aArgs, const char *zDir);
    // Writes sText to the child's standard input, which stays open. Output is collected
    // meanwhile, so a child that answers while it reads cannot block the write.
    void Send(const std::string &sText);
    // Waits until the standard output read so far holds sText; false when the output ended
    // before it came. There is no time limit: a child that stops producing output without
    // ending is a hang of the program under test.
    bool WaitForOutput(const std::string &sText);
    // Ends the child at once and waits for it. True when it was running and the kill ended
    // it; false when there was no child or it had already ended by itself.
    bool Kill();
    // Everything read from standard output and standard error so far (line ends as "\n").
    std::string Out() const;
    std::string Err() const;

  private:
#ifdef _WIN32
    // The exit code given to a killed child: 128 + 9, as POSIX shells report SIGKILL.
    static constexpr UINT kKilledExitCode = 137;
    void Collect(HANDLE h, std::string *pTo, bool *pbEnded);
    static void CloseHandleOf(HANDLE *ph) {
        if (*ph != nullptr && *ph != INVALID_HANDLE_VALUE)
            CloseHandle(*ph);
        *ph = nullptr;
    }

    HANDLE hProcess_ = nullptr;
    HANDLE hIn_ = nullptr;
    HANDLE hOut_ = nullptr;
    HANDLE hErr_ = nullptr;
    std::thread tOut_, tErr_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string sOut_, sErr_;
    bool bOutEnded_ = false;
#else
    // One round of waiting for the child's streams: reads what arrived, writes what is
    // pending. False when no stream is left to wait on.
    bool Pump();
    static void CloseFd(int *pFd) {
        if (*pFd >= 0)
            close(*pFd);
        *pFd = -1;
    }

    pid_t pid_ = -1;
    int fdIn_ = -1, fdOut_ = -1, fdErr_ = -1;
    std::string sPending_; // input not written yet
    std::string sOut_, sErr_;
#endif
};

#ifdef _WIN32

inline bool LiveShell::Start(const std::vector<std::string> &aArgs, const char *zDir) {
    SECURITY_ATTRIBUTES sInherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE hChildIn = nullptr, hChildOut = nullptr, hChildErr = nullptr;
    bool bOk = CreatePipe(&hChildIn, &hIn_, &sInherit, 0) &&
               CreatePipe(&hOut_, &hChildOut, &sInherit, 0) &&
               CreatePipe(&hErr_, &hChildErr, &sInherit, 0);
    // Only the child's ends are inherited.
    for (HANDLE h : {hIn_, hOut_, hErr_}) {
        if (bOk && !SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0))
            bOk = false;
    }
    if (bOk) {
        const std::wstring sProgram = win_test::FromAnsi(KELTO_SHELL_PATH);
        std::wstring sCommand = win_test::QuoteArgument(sProgram);
        for (const std::string &s : aArgs)
            sCommand += L" " + win_test::QuoteArgument(win_test::FromAnsi(s));
        const std::wstring sDir = zDir ? win_test::FromAnsi(zDir) : std::wstring();
        STARTUPINFOW sStart;
        ZeroMemory(&sStart, sizeof(sStart));
        sStart.cb = sizeof(sStart);
        sStart.dwFlags = STARTF_USESTDHANDLES;
        sStart.hStdInput = hChildIn;
        sStart.hStdOutput = hChildOut;
        sStart.hStdError = hChildErr;
        PROCESS_INFORMATION sInfo;
        ZeroMemory(&sInfo, sizeof(sInfo));
        bOk = CreateProcessW(sProgram.c_str(), sCommand.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             zDir ? sDir.c_str() : nullptr, &sStart, &sInfo) != 0;
        if (bOk) {
            CloseHandle(sInfo.hThread);
            hProcess_ = sInfo.hProcess;
        }
    }
    // The child holds its ends now: once it ends, the readers below see the end of its output.
    CloseHandleOf(&hChildIn);
    CloseHandleOf(&hChildOut);
    CloseHandleOf(&hChildErr);
    if (!bOk) {
        CloseHandleOf(&hIn_);
        CloseHandleOf(&hOut_);
        CloseHandleOf(&hErr_);
        return false;
    }
    tOut_ = std::thread([this] { Collect(hOut_, &sOut_, &bOutEnded_); });
    tErr_ = std::thread([this] { Collect(hErr_, &sErr_, nullptr); });
    return true;
}

inline void LiveShell::Collect(HANDLE h, std::string *pTo, bool *pbEnded) {
    // The child's C runtime writes in text mode: "\r\n" is kept as "\n" as it arrives, so that
    // waiting for a text works as on POSIX. A "\r" ending a chunk waits for the next one.
    char aBuf[65536];
    DWORD n = 0;
    bool bCr = false;
    while (ReadFile(h, aBuf, sizeof(aBuf), &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        for (DWORD i = 0; i < n; i++) {
            if (bCr && aBuf[i] != '\n')
                pTo->push_back('\r');
            bCr = aBuf[i] == '\r';
            if (!bCr)
                pTo->push_back(aBuf[i]);
        }
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (bCr)
        pTo->push_back('\r');
    if (pbEnded)
        *pbEnded = true;
    cv_.notify_all();
}

inline void LiveShell::Send(const std::string &sText) {
    // The reader threads keep draining the child's output, so this write always progresses
    // (or fails, once the child has gone).
    if (hIn_ != nullptr)
        win_test::WriteAll(hIn_, sText);
}

inline bool LiveShell::WaitForOutput(const std::string &sText) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sOut_.find(sText) != std::string::npos || bOutEnded_; });
    return sOut_.find(sText) != std::string::npos;
}

inline bool LiveShell::Kill() {
    if (hProcess_ == nullptr)
        return false;
    const bool bTerminated = TerminateProcess(hProcess_, kKilledExitCode) != 0;
    WaitForSingleObject(hProcess_, INFINITE);
    DWORD iCode = 0;
    if (!GetExitCodeProcess(hProcess_, &iCode))
        iCode = 0;
    CloseHandleOf(&hIn_);
    // The process is gone, and with it the only writers of its output pipes.
    tOut_.join();
    tErr_.join();
    CloseHandleOf(&hOut_);
    CloseHandleOf(&hErr_);
    CloseHandleOf(&hProcess_);
    return bTerminated && iCode == kKilledExitCode;
}

inline std::string LiveShell::Out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sOut_;
}

inline std::string LiveShell::Err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sErr_;
}

#else

inline bool LiveShell::Start(const std::vector<std::string> &aArgs, const char *zDir) {
    int aIn[2] = {-1, -1}, aOut[2] = {-1, -1}, aErr[2] = {-1, -1};
    if (pipe(aIn) != 0 || pipe(aOut) != 0 || pipe(aErr) != 0) {
        for (int *p : {aIn, aOut, aErr}) {
            CloseFd(&p[0]);
            CloseFd(&p[1]);
        }
        return false;
    }
    // A write into a pipe whose reader has gone must fail with EPIPE, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    // Our ends must not leak into other children (a second shell started meanwhile would keep
    // this one's input open).
    for (int fd : {aIn[1], aOut[0], aErr[0]})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(aIn[0], 0);
        dup2(aOut[1], 1);
        dup2(aErr[1], 2);
        for (int fd : {aIn[0], aIn[1], aOut[0], aOut[1], aErr[0], aErr[1]})
            close(fd);
        if (zDir && chdir(zDir) != 0)
            _exit(126);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(KELTO_SHELL_PATH));
        for (const std::string &s : aArgs)
            argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        execv(KELTO_SHELL_PATH, argv.data());
        _exit(127);
    }
    CloseFd(&aIn[0]);
    CloseFd(&aOut[1]);
    CloseFd(&aErr[1]);
    if (pid < 0) {
        CloseFd(&aIn[1]);
        CloseFd(&aOut[0]);
        CloseFd(&aErr[0]);
        return false;
    }
    pid_ = pid;
    fdIn_ = aIn[1];
    fdOut_ = aOut[0];
    fdErr_ = aErr[0];
    fcntl(fdIn_, F_SETFL, O_NONBLOCK);
    return true;
}

inline bool LiveShell::Pump() {
    pollfd aPoll[3];
    int nPoll = 0, iOut = -1, iErr = -1, iIn = -1;
    if (fdOut_ >= 0) {
        iOut = nPoll;
        aPoll[nPoll++] = {fdOut_, POLLIN, 0};
    }
    if (fdErr_ >= 0) {
        iErr = nPoll;
        aPoll[nPoll++] = {fdErr_, POLLIN, 0};
    }
    if (fdIn_ >= 0 && !sPending_.empty()) {
        iIn = nPoll;
        aPoll[nPoll++] = {fdIn_, POLLOUT, 0};
    }
    if (nPoll == 0)
        return false;
    if (poll(aPoll, nfds_t(nPoll), -1) < 0)
        return errno == EINTR;
    char aBuf[65536];
    auto drain = [&](int iSlot, int *pFd, std::string *pTo) {
        if (iSlot < 0 || aPoll[iSlot].revents == 0)
            return;
        const ssize_t n = read(*pFd, aBuf, sizeof(aBuf));
        if (n > 0)
            pTo->append(aBuf, size_t(n));
        else if (n == 0 || errno != EINTR)
            CloseFd(pFd);
    };
    drain(iOut, &fdOut_, &sOut_);
    drain(iErr, &fdErr_, &sErr_);
    if (iIn >= 0 && aPoll[iIn].revents != 0) {
        const ssize_t n = write(fdIn_, sPending_.data(), sPending_.size());
        if (n > 0) {
            sPending_.erase(0, size_t(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // The child no longer reads: what it did not take is dropped.
            CloseFd(&fdIn_);
            sPending_.clear();
        }
    }
    return true;
}

inline void LiveShell::Send(const std::string &sText) {
    if (fdIn_ < 0)
        return;
    sPending_ += sText;
    while (!sPending_.empty() && fdIn_ >= 0 && Pump()) {
    }
}

inline bool LiveShell::WaitForOutput(const std::string &sText) {
    while (sOut_.find(sText) == std::string::npos) {
        if (fdOut_ < 0 || !Pump())
            return sOut_.find(sText) != std::string::npos;
    }
    return true;
}

inline bool LiveShell::Kill() {
    if (pid_ < 0)
        return false;
    kill(pid_, SIGKILL);
    CloseFd(&fdIn_);
    CloseFd(&fdOut_);
    CloseFd(&fdErr_);
    sPending_.clear();
    int iStatus = 0;
    while (waitpid(pid_, &iStatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL;
}

inline std::string LiveShell::Out() const {
    return sOut_;
}

inline std::string LiveShell::Err() const {
    return sErr_;
}

#endif

#endif
#endif
