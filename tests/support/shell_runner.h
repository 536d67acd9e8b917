// Runs the kelto_shell binary as a child process: feeds it arbitrary bytes on standard input
// (NUL bytes included) and collects standard output, standard error and the exit status. A
// child may be given environment variables of its own.
#ifndef KELTO_TESTS_SUPPORT_SHELL_RUNNER_H
#define KELTO_TESTS_SUPPORT_SHELL_RUNNER_H

#ifdef _WIN32
#include "tests/support/win_process.h"

#include <thread>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

// Variables set in a child's environment, beside the ones it inherits: "NAME=VALUE" each.
using ChildEnvironment = std::vector<std::string>;

#ifdef _WIN32
// Sets the variables in this process while a child is started (it inherits them), and puts
// back what they were afterwards.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(const ChildEnvironment &aEnv) {
        for (const std::string &s : aEnv) {
            const size_t iEq = s.find('=');
            Saved saved{s.substr(0, iEq), "", false};
            char zOld[32768];
            const DWORD n = GetEnvironmentVariableA(saved.sName.c_str(), zOld, sizeof(zOld));
            if (n > 0 && n < sizeof(zOld)) {
                saved.sValue.assign(zOld, n);
                saved.bWasSet = true;
            }
            SetEnvironmentVariableA(saved.sName.c_str(),
                                    iEq == std::string::npos ? "" : s.c_str() + iEq + 1);
            aSaved_.push_back(saved);
        }
    }
    ~ScopedEnvironment() {
        for (auto it = aSaved_.rbegin(); it != aSaved_.rend(); ++it)
            SetEnvironmentVariableA(it->sName.c_str(), it->bWasSet ? it->sValue.c_str() : nullptr);
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

  private:
    struct Saved {
        std::string sName;
        std::string sValue;
        bool bWasSet;
    };
    std::vector<Saved> aSaved_;
};
#else
// This process's environment with the variables of aEnv set (replacing inherited ones of the
// same name): the strings for a child's envp.
inline std::vector<std::string> ChildEnvironmentOf(const ChildEnvironment &aEnv) {
    auto name = [](const std::string &s) { return s.substr(0, s.find('=')); };
    std::vector<std::string> aAll;
    for (char **pp = environ; pp && *pp; pp++) {
        const std::string s = *pp;
        bool bReplaced = false;
        for (const std::string &sSet : aEnv)
            bReplaced = bReplaced || name(sSet) == name(s);
        if (!bReplaced)
            aAll.push_back(s);
    }
    aAll.insert(aAll.end(), aEnv.begin(), aEnv.end());
    return aAll;
}
#endif

struct ShellRun {
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
    bool exited = false; // ended through exit (not a signal)
    int status = -1;     // exit status when exited
};

// Runs zProgram with the given arguments (argv[0] excluded) in directory zDir (null: the
// current one), writing sInput to its standard input and then closing it. Input and output
// are pumped together, so large inputs and outputs cannot block each other; input the program
// does not read (because it ended) is dropped.
#ifdef _WIN32
// The child's C runtime writes its output in text mode; the "\r\n" line ends come back as "\n".
inline ShellRun RunProgram(const char *zProgram, const std::string &sInput,
                           const std::vector<std::string> &aArgs = {}, const char *zDir = nullptr,
                           const ChildEnvironment &aEnv = {}) {
    ShellRun run;
    win_test::ChildProcess child;
    bool bStarted;
    {
        ScopedEnvironment env(aEnv);
        bStarted = child.Start(zProgram, aArgs, zDir);
    }
    if (!bStarted)
        return run;
    std::thread tOut([&] { run.out = win_test::ReadAll(child.Out()); });
    std::thread tErr([&] { run.err = win_test::ReadAll(child.Err()); });
    win_test::WriteAll(child.In(), sInput);
    child.CloseInput();
    tOut.join();
    tErr.join();
    const DWORD iCode = child.Wait();
    // Exception codes (0xC0000005 and the like) are how a crashed process ends.
    run.exited = iCode < 0xC0000000u;
    run.status = run.exited ? int(iCode) : -1;
    run.out = win_test::FromTextMode(run.out);
    run.err = win_test::FromTextMode(run.err);
    return run;
}
#else
// A started child with our ends of the pipes on its standard input, output and error; an end
// is -1 once closed.
struct ChildPipes {
    pid_t pid = -1;
    int fdIn = -1;  // writes to the child's standard input; non-blocking
    int fdOut = -1; // reads the child's standard output
    int fdErr = -1; // reads the child's standard error
};

inline void ClosePipeEnd(int *pFd) {
    if (*pFd >= 0)
        close(*pFd);
    *pFd = -1;
}

// Starts zProgram with aArgs (argv[0] excluded) in directory zDir (null: ours) and the
// variables of aEnv added to its environment, its standard input, output and error on pipes.
// Our ends are close-on-exec, so that they do not leak into other children (a second child
// started meanwhile would keep this one's input open). False, with nothing left open, when the
// pipes or the process could not be made; a program that cannot be run or a directory that
// cannot be entered is a child ending with 127 or 126.
inline bool StartProgram(const char *zProgram, const std::vector<std::string> &aArgs,
                         const char *zDir, ChildPipes *pChild, const ChildEnvironment &aEnv = {}) {
    *pChild = ChildPipes();
    // Everything the child needs is made before the fork: it only calls exec.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(zProgram));
    for (const std::string &s : aArgs)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> aEnvText = ChildEnvironmentOf(aEnv);
    std::vector<char *> envp;
    for (const std::string &s : aEnvText)
        envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    int aIn[2] = {-1, -1}, aOut[2] = {-1, -1}, aErr[2] = {-1, -1};
    if (pipe(aIn) != 0 || pipe(aOut) != 0 || pipe(aErr) != 0) {
        for (int *p : {aIn, aOut, aErr}) {
            ClosePipeEnd(&p[0]);
            ClosePipeEnd(&p[1]);
        }
        return false;
    }
    // A write into a pipe whose reader has gone must fail with EPIPE, not kill the test.
    signal(SIGPIPE, SIG_IGN);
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
        execve(zProgram, argv.data(), envp.data());
        _exit(127);
    }
    ClosePipeEnd(&aIn[0]);
    ClosePipeEnd(&aOut[1]);
    ClosePipeEnd(&aErr[1]);
    if (pid < 0) {
        ClosePipeEnd(&aIn[1]);
        ClosePipeEnd(&aOut[0]);
        ClosePipeEnd(&aErr[0]);
        return false;
    }
    fcntl(aIn[1], F_SETFL, O_NONBLOCK);
    pChild->pid = pid;
    pChild->fdIn = aIn[1];
    pChild->fdOut = aOut[0];
    pChild->fdErr = aErr[0];
    return true;
}

// One round of pumping the child's pipes: waits until one of them is ready, appends what
// arrived to *pOut and *pErr (closing a pipe at its end) and writes what the child takes of
// sInput from *pnInputDone on (the input is waited on only while some is left). A write the
// child no longer reads closes the input. False when there is no pipe to wait on or the wait
// failed.
inline bool PumpPipes(ChildPipes *pChild, const std::string &sInput, size_t *pnInputDone,
                      std::string *pOut, std::string *pErr) {
    pollfd aPoll[3];
    int nPoll = 0, iOut = -1, iErr = -1, iIn = -1;
    if (pChild->fdOut >= 0) {
        iOut = nPoll;
        aPoll[nPoll++] = {pChild->fdOut, POLLIN, 0};
    }
    if (pChild->fdErr >= 0) {
        iErr = nPoll;
        aPoll[nPoll++] = {pChild->fdErr, POLLIN, 0};
    }
    if (pChild->fdIn >= 0 && *pnInputDone < sInput.size()) {
        iIn = nPoll;
        aPoll[nPoll++] = {pChild->fdIn, POLLOUT, 0};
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
            ClosePipeEnd(pFd);
    };
    drain(iOut, &pChild->fdOut, pOut);
    drain(iErr, &pChild->fdErr, pErr);
    if (iIn >= 0 && aPoll[iIn].revents != 0) {
        const ssize_t n =
            write(pChild->fdIn, sInput.data() + *pnInputDone, sInput.size() - *pnInputDone);
        if (n > 0)
            *pnInputDone += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            ClosePipeEnd(&pChild->fdIn);
    }
    return true;
}

// Waits for the child to end: its wait status.
inline int WaitProgram(pid_t pid) {
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return iStatus;
}

inline ShellRun RunProgram(const char *zProgram, const std::string &sInput,
                           const std::vector<std::string> &aArgs = {}, const char *zDir = nullptr,
                           const ChildEnvironment &aEnv = {}) {
    ShellRun run;
    ChildPipes child;
    if (!StartProgram(zProgram, aArgs, zDir, &child, aEnv))
        return run;
    size_t nWritten = 0;
    for (;;) {
        // All input written: the child sees its end.
        if (nWritten == sInput.size())
            ClosePipeEnd(&child.fdIn);
        if (child.fdOut < 0 && child.fdErr < 0)
            break;
        if (!PumpPipes(&child, sInput, &nWritten, &run.out, &run.err))
            break;
    }
    ClosePipeEnd(&child.fdIn);
    ClosePipeEnd(&child.fdOut);
    ClosePipeEnd(&child.fdErr);
    const int iStatus = WaitProgram(child.pid);
    run.exited = WIFEXITED(iStatus);
    run.status = run.exited ? WEXITSTATUS(iStatus) : -1;
    return run;
}
#endif

// A new empty directory below the system's temporary directory, named zPrefix plus a unique
// suffix; empty when none could be made.
inline std::string MakeScratchDir(const char *zPrefix) {
#ifdef _WIN32
    char zTemp[MAX_PATH + 1];
    const DWORD nTemp = GetTempPathA(sizeof(zTemp), zTemp);
    if (nTemp == 0 || nTemp > MAX_PATH)
        return "";
    for (unsigned i = 0; i < 1000; i++) {
        const std::string sDir = std::string(zTemp) + zPrefix +
                                 std::to_string(GetCurrentProcessId()) + "_" + std::to_string(i);
        if (CreateDirectoryA(sDir.c_str(), nullptr))
            return sDir;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return "";
#else
    std::string sTemplate = std::string("/tmp/") + zPrefix + "XXXXXX";
    return mkdtemp(sTemplate.data()) ? sTemplate : "";
#endif
}

#ifdef KELTO_SHELL_PATH
// Runs kelto_shell with sInput on standard input and an optional database path argument.
inline ShellRun RunShell(const std::string &sInput, const std::vector<std::string> &aArgs = {},
                         const char *zDir = nullptr, const ChildEnvironment &aEnv = {}) {
    return RunProgram(KELTO_SHELL_PATH, sInput, aArgs, zDir, aEnv);
}
#endif

#endif
