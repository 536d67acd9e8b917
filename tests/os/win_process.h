// Child processes for tests on Windows: a program started with pipes on its standard input,
// output and error, and the helpers that pump them.
#ifndef KELTO_TESTS_OS_WIN_PROCESS_H
#define KELTO_TESTS_OS_WIN_PROCESS_H

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace win_test {

// One command-line argument, quoted so that the child's C runtime parses it back unchanged.
inline std::string QuoteArgument(const std::string &s) {
    if (!s.empty() && s.find_first_of(" \t\n\v\"") == std::string::npos)
        return s;
    std::string sQuoted = "\"";
    size_t nSlash = 0;
    for (char c : s) {
        if (c == '\\') {
            nSlash++;
            continue;
        }
        // Backslashes count only before a quote: double them there, and escape the quote.
        sQuoted.append(c == '"' ? nSlash * 2 + 1 : nSlash, '\\');
        nSlash = 0;
        sQuoted += c;
    }
    sQuoted.append(nSlash * 2, '\\');
    sQuoted += '"';
    return sQuoted;
}

// A running child with the parent's ends of its three pipes. The destructor closes the child's
// input, waits for it to end and closes every handle.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() {
        CloseInput();
        (void)Wait();
        Close(&hOut_);
        Close(&hErr_);
        Close(&hProcess_);
    }

    // Starts zProgram with aArgs (argv[0] excluded) in directory zDir (null: ours).
    bool Start(const char *zProgram, const std::vector<std::string> &aArgs,
               const char *zDir = nullptr) {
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
            std::string sCommand = QuoteArgument(zProgram);
            for (const std::string &s : aArgs)
                sCommand += " " + QuoteArgument(s);
            STARTUPINFOA sStart;
            ZeroMemory(&sStart, sizeof(sStart));
            sStart.cb = sizeof(sStart);
            sStart.dwFlags = STARTF_USESTDHANDLES;
            sStart.hStdInput = hChildIn;
            sStart.hStdOutput = hChildOut;
            sStart.hStdError = hChildErr;
            PROCESS_INFORMATION sInfo;
            ZeroMemory(&sInfo, sizeof(sInfo));
            bOk = CreateProcessA(zProgram, sCommand.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 zDir, &sStart, &sInfo) != 0;
            if (bOk) {
                CloseHandle(sInfo.hThread);
                hProcess_ = sInfo.hProcess;
            }
        }
        Close(&hChildIn);
        Close(&hChildOut);
        Close(&hChildErr);
        return bOk;
    }

    HANDLE In() const { return hIn_; }
    HANDLE Out() const { return hOut_; }
    HANDLE Err() const { return hErr_; }

    // Ends the child's standard input.
    void CloseInput() { Close(&hIn_); }

    // Waits for the child to end: its exit code (0xFFFFFFFF when there is no child).
    DWORD Wait() {
        if (hProcess_ == nullptr)
            return 0xFFFFFFFFu;
        WaitForSingleObject(hProcess_, INFINITE);
        DWORD iCode = 0xFFFFFFFFu;
        if (!GetExitCodeProcess(hProcess_, &iCode))
            iCode = 0xFFFFFFFFu;
        return iCode;
    }

  private:
    static void Close(HANDLE *ph) {
        if (*ph != nullptr && *ph != INVALID_HANDLE_VALUE)
            CloseHandle(*ph);
        *ph = nullptr;
    }

    HANDLE hProcess_ = nullptr;
    HANDLE hIn_ = nullptr;
    HANDLE hOut_ = nullptr;
    HANDLE hErr_ = nullptr;
};

// Everything the pipe delivers until its writer closes it.
inline std::string ReadAll(HANDLE h) {
    std::string s;
    char aBuf[65536];
    DWORD n = 0;
    while (ReadFile(h, aBuf, sizeof(aBuf), &n, nullptr) && n > 0)
        s.append(aBuf, n);
    return s;
}

// Writes s into the pipe; stops early when the reader has gone.
inline void WriteAll(HANDLE h, const std::string &s) {
    size_t nDone = 0;
    while (nDone < s.size()) {
        DWORD n = 0;
        const DWORD nChunk = DWORD(s.size() - nDone < 65536 ? s.size() - nDone : 65536);
        if (!WriteFile(h, s.data() + nDone, nChunk, &n, nullptr) || n == 0)
            return;
        nDone += n;
    }
}

// Text written by a C runtime in text mode, with its "\r\n" line ends turned back into "\n".
inline std::string FromTextMode(const std::string &s) {
    std::string sOut;
    sOut.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        sOut += s[i];
    }
    return sOut;
}

} // namespace win_test

#endif

#endif
