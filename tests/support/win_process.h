// Child processes for tests on Windows: a program started with pipes on its standard input,
// output and error, and the helpers that pump them.
#ifndef KELTO_TESTS_SUPPORT_WIN_PROCESS_H
#define KELTO_TESTS_SUPPORT_WIN_PROCESS_H

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace win_test {

// One command-line argument, quoted so that the child's C runtime parses it back unchanged.
template <typename Ch> std::basic_string<Ch> QuoteArgument(const std::basic_string<Ch> &s) {
    const Ch aSpecial[] = {Ch(' '), Ch('\t'), Ch('\n'), Ch('\v'), Ch('"'), Ch(0)};
    if (!s.empty() && s.find_first_of(aSpecial) == std::basic_string<Ch>::npos)
        return s;
    std::basic_string<Ch> sQuoted(1, Ch('"'));
    size_t nSlash = 0;
    for (Ch c : s) {
        if (c == Ch('\\')) {
            nSlash++;
            continue;
        }
        // Backslashes count only before a quote: double them there, and escape the quote.
        sQuoted.append(c == Ch('"') ? nSlash * 2 + 1 : nSlash, Ch('\\'));
        nSlash = 0;
        sQuoted += c;
    }
    sQuoted.append(nSlash * 2, Ch('\\'));
    sQuoted += Ch('"');
    return sQuoted;
}

// Text of the ANSI code page in UTF-16, as the "A" functions of the system convert it.
inline std::wstring FromAnsi(const std::string &s) {
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// The full path of this process's program; empty when it cannot be had.
inline std::wstring ThisProgram() {
    std::wstring w(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, w.data(), DWORD(w.size()));
        if (n == 0)
            return std::wstring();
        if (n < w.size()) {
            w.resize(n);
            return w;
        }
        w.resize(w.size() * 2);
    }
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

    // Starts zProgram with aArgs (argv[0] excluded) in directory zDir (null: ours); the strings
    // are in the ANSI code page.
    bool Start(const char *zProgram, const std::vector<std::string> &aArgs,
               const char *zDir = nullptr) {
        std::vector<std::wstring> aWide;
        for (const std::string &s : aArgs)
            aWide.push_back(FromAnsi(s));
        const std::wstring sDir = zDir ? FromAnsi(zDir) : std::wstring();
        return Start(FromAnsi(zProgram), aWide, zDir ? sDir.c_str() : nullptr);
    }

    // The same in UTF-16.
    bool Start(const std::wstring &zProgram, const std::vector<std::wstring> &aArgs,
               const wchar_t *zDir = nullptr) {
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
            std::wstring sCommand = QuoteArgument(zProgram);
            for (const std::wstring &s : aArgs)
                sCommand += L" " + QuoteArgument(s);
            STARTUPINFOW sStart;
            ZeroMemory(&sStart, sizeof(sStart));
            sStart.cb = sizeof(sStart);
            sStart.dwFlags = STARTF_USESTDHANDLES;
            sStart.hStdInput = hChildIn;
            sStart.hStdOutput = hChildOut;
            sStart.hStdError = hChildErr;
            PROCESS_INFORMATION sInfo;
            ZeroMemory(&sInfo, sizeof(sInfo));
            bOk = CreateProcessW(zProgram.c_str(), sCommand.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, zDir, &sStart, &sInfo) != 0;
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

    // Ends the child at once with exit code iCode, the way a crash would; Wait() then returns
    // at once. False when there is no child or it could not be ended (it had ended already).
    bool Terminate(UINT iCode) {
        return hProcess_ != nullptr && TerminateProcess(hProcess_, iCode) != 0;
    }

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
