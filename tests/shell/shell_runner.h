// Runs the kelto_shell binary as a child process: feeds it arbitrary bytes on standard input
// (NUL bytes included) and collects standard output, standard error and the exit status.
#ifndef KELTO_TESTS_SHELL_SHELL_RUNNER_H
#define KELTO_TESTS_SHELL_SHELL_RUNNER_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#ifdef KELTO_SHELL_PATH
// Runs kelto_shell with sInput on standard input and an optional database path argument.
inline ShellRun RunShell(const std::string &sInput, const std::vector<std::string> &aArgs = {},
                         const char *zDir = nullptr) {
    return RunProgram(KELTO_SHELL_PATH, sInput, aArgs, zDir);
}
#endif

#endif
