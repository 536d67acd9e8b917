// A kelto_shell child that keeps running between inputs: lines are sent to it while it runs,
// its standard output is read as it arrives, and the test can end it at a chosen point the way
// a crash or a power loss would (SIGKILL on POSIX, TerminateProcess on Windows).
#ifndef KELTO_TESTS_SUPPORT_LIVE_SHELL_H
#define KELTO_TESTS_SUPPORT_LIVE_SHELL_H

#include "tests/support/shell_runner.h"

#ifdef _WIN32
#include <condition_variable>
#include <memory>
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

    // Starts kelto_shell with aArgs (argv[0] excluded) in directory zDir (null: ours), with the
    // variables of aEnv added to its environment.
    bool Start(const std::vector<std::string> &aArgs, const char *zDir,
               const ChildEnvironment &aEnv = {});
    // Writes sText to the child's standard input, which stays open. Output is collected
    // meanwhile, so a child that answers while it reads cannot block the write.
    void Send(const std::string &sText);
    // Waits until the standard output read so far holds sText; false when the output ended
    // before it came. There is no time limit: a child that stops producing output without
    // ending is a hang of the program under test.
    bool WaitForOutput(const std::string &sText);
    // Closes the child's standard input, reads its output to the end and waits for it to
    // exit: everything it wrote and its exit status (a child that ignores the end of its input
    // is a hang of the program under test).
    ShellRun Finish();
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

    std::unique_ptr<win_test::ChildProcess> child_; // null when no child runs
    std::thread tOut_, tErr_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string sOut_, sErr_;
    bool bOutEnded_ = false;
#else
    // One round of waiting for the child's streams: reads what arrived, writes what is
    // pending. False when no stream is left to wait on.
    bool Pump();

    ChildPipes child_;     // pid -1 when no child runs
    std::string sPending_; // input not written yet, from nPendingDone_ on
    size_t nPendingDone_ = 0;
    std::string sOut_, sErr_;
#endif
};

#ifdef _WIN32

inline bool LiveShell::Start(const std::vector<std::string> &aArgs, const char *zDir,
                             const ChildEnvironment &aEnv) {
    auto child = std::make_unique<win_test::ChildProcess>();
    bool bStarted;
    {
        ScopedEnvironment env(aEnv);
        bStarted = child->Start(KELTO_SHELL_PATH, aArgs, zDir);
    }
    if (!bStarted)
        return false;
    child_ = std::move(child);
    // The child holds the only writers of its output pipes: once it ends, these readers see
    // the end of its output.
    tOut_ = std::thread([this] { Collect(child_->Out(), &sOut_, &bOutEnded_); });
    tErr_ = std::thread([this] { Collect(child_->Err(), &sErr_, nullptr); });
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
    if (child_ && child_->In() != nullptr)
        win_test::WriteAll(child_->In(), sText);
}

inline bool LiveShell::WaitForOutput(const std::string &sText) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sOut_.find(sText) != std::string::npos || bOutEnded_; });
    return sOut_.find(sText) != std::string::npos;
}

inline bool LiveShell::Kill() {
    if (!child_)
        return false;
    const bool bTerminated = child_->Terminate(kKilledExitCode);
    const DWORD iCode = child_->Wait();
    child_->CloseInput();
    // The process is gone, and with it the only writers of its output pipes.
    tOut_.join();
    tErr_.join();
    child_.reset();
    return bTerminated && iCode == kKilledExitCode;
}

inline ShellRun LiveShell::Finish() {
    ShellRun run;
    if (!child_)
        return run;
    child_->CloseInput();
    const DWORD iCode = child_->Wait();
    tOut_.join();
    tErr_.join();
    child_.reset();
    run.exited = iCode < 0xC0000000u;
    run.status = run.exited ? int(iCode) : -1;
    run.out = Out();
    run.err = Err();
    return run;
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

inline bool LiveShell::Start(const std::vector<std::string> &aArgs, const char *zDir,
                             const ChildEnvironment &aEnv) {
    return StartProgram(KELTO_SHELL_PATH, aArgs, zDir, &child_, aEnv);
}

inline bool LiveShell::Pump() {
    const bool bWaited = PumpPipes(&child_, sPending_, &nPendingDone_, &sOut_, &sErr_);
    // Input all written is forgotten; once the child no longer reads, what it did not take is
    // dropped.
    if (nPendingDone_ == sPending_.size() || child_.fdIn < 0) {
        sPending_.clear();
        nPendingDone_ = 0;
    }
    return bWaited;
}

inline void LiveShell::Send(const std::string &sText) {
    if (child_.fdIn < 0)
        return;
    sPending_ += sText;
    while (!sPending_.empty() && child_.fdIn >= 0 && Pump()) {
    }
}

inline bool LiveShell::WaitForOutput(const std::string &sText) {
    while (sOut_.find(sText) == std::string::npos) {
        if (child_.fdOut < 0 || !Pump())
            return sOut_.find(sText) != std::string::npos;
    }
    return true;
}

inline bool LiveShell::Kill() {
    if (child_.pid < 0)
        return false;
    kill(child_.pid, SIGKILL);
    ClosePipeEnd(&child_.fdIn);
    ClosePipeEnd(&child_.fdOut);
    ClosePipeEnd(&child_.fdErr);
    sPending_.clear();
    nPendingDone_ = 0;
    const int iStatus = WaitProgram(child_.pid);
    child_.pid = -1;
    return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL;
}

inline ShellRun LiveShell::Finish() {
    ShellRun run;
    if (child_.pid < 0)
        return run;
    sPending_.clear();
    nPendingDone_ = 0;
    ClosePipeEnd(&child_.fdIn);
    while ((child_.fdOut >= 0 || child_.fdErr >= 0) && Pump()) {
    }
    ClosePipeEnd(&child_.fdOut);
    ClosePipeEnd(&child_.fdErr);
    const int iStatus = WaitProgram(child_.pid);
    child_.pid = -1;
    run.exited = WIFEXITED(iStatus);
    run.status = run.exited ? WEXITSTATUS(iStatus) : -1;
    run.out = sOut_;
    run.err = sErr_;
    return run;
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
