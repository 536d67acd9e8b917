// Child processes, declared in processes.h: forked children on POSIX, the test binary started
// again on Windows.
#include "tests/support/processes.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#ifdef _WIN32
#include "tests/support/win_process.h"

#include <thread>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

std::map<std::string, TestChildMain> &ChildRoles() {
    static std::map<std::string, TestChildMain> sRoles;
    return sRoles;
}

#ifdef _WIN32
// A child's role, the values of its channel's handles and its arguments, each in hexadecimal,
// separated by spaces.
constexpr char kChildVariable[] = "KELTO_TEST_CHILD";
// Exit code of a child whose role is not registered.
constexpr int kNoSuchRole = 127;

std::string gCurrentTest;

std::string ToHex(const std::string &z) {
    static constexpr char kDigit[] = "0123456789abcdef";
    std::string zHex;
    for (unsigned char c : z) {
        zHex += kDigit[c >> 4];
        zHex += kDigit[c & 15];
    }
    return zHex;
}

// The words of a child's variable, decoded.
std::vector<std::string> FromHexWords(const std::string &z) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<std::string> aWord(1);
    for (size_t i = 0; i < z.size(); i++) {
        if (z[i] == ' ') {
            aWord.emplace_back();
        } else if (i + 1 < z.size()) {
            aWord.back() += char(digit(z[i]) * 16 + digit(z[i + 1]));
            i++;
        }
    }
    return aWord;
}

// The value of an environment variable; false when it is not set.
bool GetVariable(const char *zName, std::string *pzValue) {
    const DWORD n = GetEnvironmentVariableA(zName, nullptr, 0);
    if (n == 0)
        return false;
    pzValue->assign(n, '\0');
    const DWORD k = GetEnvironmentVariableA(zName, pzValue->data(), n);
    pzValue->resize(k < n ? k : 0);
    return true;
}
#endif

} // namespace

TestChildRole RegisterTestChild(const char *zName, TestChildMain xMain) {
    if (!ChildRoles().emplace(zName, xMain).second) {
        fprintf(stderr, "child role %s registered twice\n", zName);
        std::abort();
    }
    return TestChildRole{zName, xMain};
}

bool TestChannel::WriteText(const std::string &z) {
    const uint32_t n = uint32_t(z.size());
    return Write(&n, sizeof(n)) && Write(z.data(), n);
}

bool TestChannel::ReadText(std::string *pz) {
    uint32_t n = 0;
    if (!Read(&n, sizeof(n)))
        return false;
    pz->resize(n);
    return Read(pz->data(), n);
}

#ifdef _WIN32

bool TestChannel::Read(void *p, size_t n) {
    auto *z = static_cast<char *>(p);
    while (n > 0) {
        DWORD k = 0;
        if (iIn == -1 || !ReadFile(HANDLE(iIn), z, DWORD(n), &k, nullptr) || k == 0)
            return false;
        z += k;
        n -= k;
    }
    return true;
}

bool TestChannel::Write(const void *p, size_t n) {
    auto *z = static_cast<const char *>(p);
    while (n > 0) {
        DWORD k = 0;
        if (iOut == -1 || !WriteFile(HANDLE(iOut), z, DWORD(n), &k, nullptr) || k == 0)
            return false;
        z += k;
        n -= k;
    }
    return true;
}

// The test binary started again with the role in its environment. The channel is a pair of
// pipes of its own, since the C runtime and the test framework write to standard output
// before the role runs: the child inherits its ends and finds their values in the variable.
// Standard output is read and dropped, standard error is passed on to ours when the child
// ends.
struct TestChild::Process {
    ~Process() { CloseChannel(); }
    void CloseChannel() {
        for (HANDLE *ph : {&hToChild, &hFromChild}) {
            if (*ph != nullptr)
                CloseHandle(*ph);
            *ph = nullptr;
        }
    }

    win_test::ChildProcess sChild;
    HANDLE hToChild = nullptr; // the parent's ends of the channel
    HANDLE hFromChild = nullptr;
    std::thread tOut;
    std::thread tErr;
    std::string zErr;
};

bool TestChild::Start(const TestChildRole &sRole, const std::vector<std::string> &aArg) {
    std::string zValue;
    // A child of a child would run the same test again, and so on without end.
    if (pProcess || GetVariable(kChildVariable, &zValue))
        return false;
    auto p = std::make_unique<Process>();
    SECURITY_ATTRIBUTES sInherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE hChildIn = nullptr, hChildOut = nullptr;
    bool bOk = CreatePipe(&hChildIn, &p->hToChild, &sInherit, 0) &&
               CreatePipe(&p->hFromChild, &hChildOut, &sInherit, 0) &&
               SetHandleInformation(p->hToChild, HANDLE_FLAG_INHERIT, 0) &&
               SetHandleInformation(p->hFromChild, HANDLE_FLAG_INHERIT, 0);
    zValue = ToHex(sRole.zName) + " " + ToHex(std::to_string(uintptr_t(hChildIn))) + " " +
             ToHex(std::to_string(uintptr_t(hChildOut)));
    for (const std::string &z : aArg)
        zValue += " " + ToHex(z);
    const std::string zFilter =
        "--gtest_filter=" + (gCurrentTest.empty() ? std::string("-*") : gCurrentTest);
    const std::wstring zSelf = win_test::ThisProgram();
    bOk = bOk && !zSelf.empty() && SetEnvironmentVariableA(kChildVariable, zValue.c_str()) &&
          p->sChild.Start(zSelf, {win_test::FromAnsi(zFilter)});
    SetEnvironmentVariableA(kChildVariable, nullptr);
    for (HANDLE h : {hChildIn, hChildOut})
        if (h != nullptr)
            CloseHandle(h);
    if (!bOk)
        return false;
    Process *q = p.get();
    q->tOut = std::thread([q] { (void)win_test::ReadAll(q->sChild.Out()); });
    q->tErr = std::thread([q] { q->zErr = win_test::ReadAll(q->sChild.Err()); });
    sChannel = TestChannel(intptr_t(q->hFromChild), intptr_t(q->hToChild));
    pProcess = std::move(p);
    return true;
}

void TestChild::CloseChannel() {
    if (pProcess)
        pProcess->CloseChannel();
    sChannel = TestChannel();
}

int TestChild::Wait() {
    if (pProcess) {
        iStatus = int(pProcess->sChild.Wait());
        pProcess->tOut.join();
        pProcess->tErr.join();
        if (!pProcess->zErr.empty())
            fprintf(stderr, "child process:\n%s", pProcess->zErr.c_str());
        sChannel = TestChannel();
        pProcess.reset();
    }
    return iStatus;
}

bool KilledByCrash(int iStatus) {
    return iStatus == kTestCrashExitCode;
}

bool ExitedWith(int iStatus, int iCode) {
    return iStatus == iCode && iCode != kTestCrashExitCode;
}

void TestChildServe() {
    std::string zValue;
    if (!GetVariable(kChildVariable, &zValue))
        return;
    SetEnvironmentVariableA(kChildVariable, nullptr);
    // The role, the channel's handles, then the role's arguments.
    std::vector<std::string> aArg = FromHexWords(zValue);
    const auto it = ChildRoles().find(aArg[0]);
    if (aArg.size() < 3 || it == ChildRoles().end())
        std::_Exit(kNoSuchRole);
    TestChannel sParent(intptr_t(std::stoull(aArg[1])), intptr_t(std::stoull(aArg[2])));
    aArg.erase(aArg.begin(), aArg.begin() + 3);
    std::_Exit(it->second(sParent, aArg));
}

void TestChildSetCurrentTest(const std::string &zName) {
    gCurrentTest = zName;
}

#else

bool TestChannel::Read(void *p, size_t n) {
    auto *z = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t k = iIn < 0 ? -1 : read(int(iIn), z, n);
        if (k <= 0)
            return false;
        z += k;
        n -= size_t(k);
    }
    return true;
}

bool TestChannel::Write(const void *p, size_t n) {
    auto *z = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t k = iOut < 0 ? -1 : write(int(iOut), z, n);
        if (k <= 0)
            return false;
        z += k;
        n -= size_t(k);
    }
    return true;
}

// A forked child: it shares the open files of its parent, and so their locks.
struct TestChild::Process {
    pid_t pid;
};

bool TestChild::Start(const TestChildRole &sRole, const std::vector<std::string> &aArg) {
    int aToChild[2], aToParent[2];
    if (pProcess || pipe(aToChild) != 0)
        return false;
    if (pipe(aToParent) != 0) {
        close(aToChild[0]);
        close(aToChild[1]);
        return false;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(aToChild[1]);
        close(aToParent[0]);
        TestChannel sParent(aToChild[0], aToParent[1]);
        std::_Exit(sRole.xMain(sParent, aArg));
    }
    close(aToChild[0]);
    close(aToParent[1]);
    sChannel = TestChannel(aToParent[0], aToChild[1]);
    if (pid < 0) {
        CloseChannel();
        return false;
    }
    pProcess = std::make_unique<Process>(Process{pid});
    return true;
}

void TestChild::CloseChannel() {
    for (intptr_t fd : {sChannel.iIn, sChannel.iOut})
        if (fd >= 0)
            close(int(fd));
    sChannel = TestChannel();
}

int TestChild::Wait() {
    if (pProcess) {
        if (waitpid(pProcess->pid, &iStatus, 0) != pProcess->pid)
            iStatus = -1;
        pProcess.reset();
    }
    return iStatus;
}

bool KilledByCrash(int iStatus) {
    return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL;
}

bool ExitedWith(int iStatus, int iCode) {
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iCode;
}

void TestChildServe() {}

void TestChildSetCurrentTest(const std::string &) {}

#endif

TestChild::TestChild() = default;

TestChild::~TestChild() {
    CloseChannel();
    (void)Wait();
}

int RunInChild(const TestChildRole &sRole, const std::vector<std::string> &aArg) {
    TestChild sChild;
    if (!sChild.Start(sRole, aArg))
        return -1;
    sChild.CloseChannel();
    return sChild.Wait();
}
