// Runs the kelto_shell binary as a child process: feeds it arbitrary bytes on standard input
// (NUL bytes included) and collects standard output, standard error and the exit status.
#ifndef KELTO_TESTS_SHELL_SHELL_RUNNER_H
#define KELTO_TESTS_SHELL_SHELL_RUNNER_H

#ifdef _WIN32
#include "tests/os/win_process.h"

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
                           const std::vector<std::string> &aArgs = {}, const char *zDir = nullptr) {
    ShellRun run;
    win_test::ChildProcess child;
    if (!child.Start(zProgram, aArgs, zDir))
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
inline ShellRun RunProgram(const char *zProgram, const std::string &sInput,
                           const std::vector<std::string> &aArgs = {}, const char *zDir = nullptr) {
    ShellRun run;
    int aIn[2], aOut[2], aErr[2];
    if (pipe(aIn) != 0 || pipe(aOut) != 0 || pipe(aErr) != 0)
        return run;
    // A write into a pipe whose reader has gone must fail with EPIPE, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aIn[0], 0);
        dup2(aOut[1], 1);
        dup2(aErr[1], 2);
        for (int fd : {aIn[0], aIn[1], aOut[0], aOut[1], aErr[0], aErr[1]})
            close(fd);
        if (zDir && chdir(zDir) != 0)
            _exit(126);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(zProgram));
        for (const std::string &s : aArgs)
            argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        execv(zProgram, argv.data());
        _exit(127);
    }
    close(aIn[0]);
    close(aOut[1]);
    close(aErr[1]);
    if (pid < 0) {
        close(aIn[1]);
        close(aOut[0]);
        close(aErr[0]);
        return run;
    }
    fcntl(aIn[1], F_SETFL, O_NONBLOCK);
    int fdIn = aIn[1];
    size_t nWritten = 0;
    if (sInput.empty()) {
        close(fdIn);
        fdIn = -1;
    }
    int fdOut = aOut[0], fdErr = aErr[0];
    char aBuf[65536];
    while (fdOut >= 0 || fdErr >= 0) {
        pollfd aPoll[3];
        int nPoll = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (fdOut >= 0) {
            iOut = nPoll;
            aPoll[nPoll++] = {fdOut, POLLIN, 0};
        }
        if (fdErr >= 0) {
            iErr = nPoll;
            aPoll[nPoll++] = {fdErr, POLLIN, 0};
        }
        if (fdIn >= 0) {
            iIn = nPoll;
            aPoll[nPoll++] = {fdIn, POLLOUT, 0};
        }
        if (poll(aPoll, nfds_t(nPoll), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        auto drain = [&](int iSlot, int &fd, std::string &sTo) {
            if (iSlot < 0 || aPoll[iSlot].revents == 0)
                return;
            ssize_t n = read(fd, aBuf, sizeof(aBuf));
            if (n > 0) {
                sTo.append(aBuf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        };
        drain(iOut, fdOut, run.out);
        drain(iErr, fdErr, run.err);
        if (iIn >= 0 && aPoll[iIn].revents != 0) {
            ssize_t n = write(fdIn, sInput.data() + nWritten, sInput.size() - nWritten);
            if (n > 0)
                nWritten += size_t(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || nWritten == sInput.size()) {
                close(fdIn);
                fdIn = -1;
            }
        }
    }
    if (fdIn >= 0)
        close(fdIn);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run.exited = WIFEXITED(wstatus);
    run.status = run.exited ? WEXITSTATUS(wstatus) : -1;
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
                         const char *zDir = nullptr) {
    return RunProgram(KELTO_SHELL_PATH, sInput, aArgs, zDir);
}
#endif

#endif
