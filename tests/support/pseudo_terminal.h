// A kelto_shell child on a pseudo-terminal of its own (POSIX only): the test types keys as a
// user would (Ctrl-C included, which the terminal turns into SIGINT for the child) and reads
// what the terminal shows.
#ifndef KELTO_TESTS_SUPPORT_PSEUDO_TERMINAL_H
#define KELTO_TESTS_SUPPORT_PSEUDO_TERMINAL_H

#ifndef _WIN32

#include "tests/support/shell_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#ifdef KELTO_SHELL_PATH

// Keys as a terminal sends them.
inline constexpr char kKeyEnter[] = "\r";
inline constexpr char kKeyLeft[] = "\x1b[D";
inline constexpr char kKeyUp[] = "\x1b[A";
inline constexpr char kKeyBackspace[] = "\x7f";
inline constexpr char kKeyCtrlC[] = "\x03";
inline constexpr char kKeyCtrlD[] = "\x04";

class TerminalShell {
  public:
    // bLineEditor: the shell edits lines with its line editor (its --version says so).
    explicit TerminalShell(bool bLineEditor) : bLineEditor_(bLineEditor) {}
    TerminalShell(const TerminalShell &) = delete;
    TerminalShell &operator=(const TerminalShell &) = delete;
    ~TerminalShell() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            (void)WaitProgram(pid_);
        }
        if (fdMaster_ >= 0)
            close(fdMaster_);
    }

    // Starts kelto_shell with aArgs in directory zDir on a new terminal of 80 columns, with a
    // terminal type the line editor knows, HOME in zDir (no configuration file of the user's)
    // and the variables of aEnv.
    bool Start(const std::vector<std::string> &aArgs, const char *zDir,
               const ChildEnvironment &aEnv = {}) {
        fdMaster_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fdMaster_ < 0 || grantpt(fdMaster_) != 0 || unlockpt(fdMaster_) != 0)
            return false;
        const char *zSlave = ptsname(fdMaster_);
        if (zSlave == nullptr)
            return false;
        const std::string sSlave = zSlave;
        fcntl(fdMaster_, F_SETFD, FD_CLOEXEC);
        ChildEnvironment aAll = {"TERM=xterm", std::string("HOME=") + zDir,
                                 std::string("EDITRC=") + zDir + "/no-editrc"};
        aAll.insert(aAll.end(), aEnv.begin(), aEnv.end());
        const std::vector<std::string> aEnvText = ChildEnvironmentOf(aAll);
        std::vector<char *> argv, envp;
        argv.push_back(const_cast<char *>(KELTO_SHELL_PATH));
        for (const std::string &s : aArgs)
            argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        for (const std::string &s : aEnvText)
            envp.push_back(const_cast<char *>(s.c_str()));
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A session of its own, whose controlling terminal is the new one.
            setsid();
            const int fd = open(sSlave.c_str(), O_RDWR);
            if (fd < 0)
                _exit(126);
            (void)ioctl(fd, TIOCSCTTY, 0);
            winsize sSize = {};
            sSize.ws_row = 24;
            sSize.ws_col = 80;
            (void)ioctl(fd, TIOCSWINSZ, &sSize);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2)
                close(fd);
            signal(SIGINT, SIG_DFL);
            if (zDir && chdir(zDir) != 0)
                _exit(126);
            execve(KELTO_SHELL_PATH, argv.data(), envp.data());
            _exit(127);
        }
        return pid_ > 0;
    }

    // Types keys at the prompt: with the line editor, once the editor has the terminal in its
    // own mode (keys typed before that would be echoed twice, by the terminal and the editor).
    bool TypeAtPrompt(const std::string &sKeys) {
        if (bLineEditor_ && !WaitForEditorMode())
            return false;
        Type(sKeys);
        return true;
    }

    // Writes the keys to the terminal, whatever the shell is doing.
    void Type(const std::string &sKeys) {
        size_t nDone = 0;
        while (nDone < sKeys.size()) {
            const ssize_t n = write(fdMaster_, sKeys.data() + nDone, sKeys.size() - nDone);
            if (n <= 0)
                return;
            nDone += size_t(n);
        }
    }

    // Waits until the terminal shows sText after what earlier waits found (the terminal's "\r"
    // left out), and moves past it. False when the child's terminal closed first, or after
    // kHangSeconds without it: a hang of the program under test, ended here rather than
    // blocking the test run.
    bool WaitFor(const std::string &sText) {
        const auto tmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
        for (;;) {
            const size_t iAt = sShown_.find(sText, iFrom_);
            if (iAt != std::string::npos) {
                iFrom_ = iAt + sText.size();
                return true;
            }
            if (bEnded_ || std::chrono::steady_clock::now() > tmEnd)
                return false;
            (void)ReadSome(100);
        }
    }

    // Reads the terminal until the child closes it, and waits for the child: what it showed
    // and its exit status.
    ShellRun Finish() {
        ShellRun run;
        const auto tmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
        while (!bEnded_ && std::chrono::steady_clock::now() < tmEnd)
            (void)ReadSome(100);
        if (!bEnded_)
            kill(pid_, SIGKILL);
        const int iStatus = WaitProgram(pid_);
        pid_ = -1;
        run.exited = WIFEXITED(iStatus);
        run.status = run.exited ? WEXITSTATUS(iStatus) : -1;
        run.out = sShown_;
        return run;
    }

    // Everything shown so far.
    const std::string &Shown() const { return sShown_; }

  private:
    static constexpr int kHangSeconds = 30;

    // Waits until the terminal no longer collects whole lines (the line editor reads keys);
    // false when the child ended or hung first. A pseudo-terminal's settings are read from
    // either side.
    bool WaitForEditorMode() {
        const auto tmEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
        for (;;) {
            termios sMode = {};
            if (tcgetattr(fdMaster_, &sMode) == 0 && (sMode.c_lflag & ICANON) == 0)
                return true;
            if (bEnded_ || std::chrono::steady_clock::now() > tmEnd)
                return false;
            (void)ReadSome(1);
        }
    }

    // Waits up to nMillis for output and appends it; false when the terminal closed.
    bool ReadSome(int nMillis) {
        pollfd sPoll = {fdMaster_, POLLIN, 0};
        const int rc = poll(&sPoll, 1, nMillis);
        if (rc <= 0)
            return rc == 0 || errno == EINTR;
        char aBuf[4096];
        const ssize_t n = read(fdMaster_, aBuf, sizeof(aBuf));
        if (n <= 0) {
            // EIO once the child's side is closed.
            bEnded_ = true;
            return false;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (aBuf[i] != '\r')
                sShown_.push_back(aBuf[i]);
        }
        return true;
    }

    bool bLineEditor_;
    pid_t pid_ = -1;
    int fdMaster_ = -1;
    std::string sShown_;
    size_t iFrom_ = 0;
    bool bEnded_ = false;
};

#endif
#endif
#endif
