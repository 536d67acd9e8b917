// Child processes for tests: a role (a function registered under a name) run in another
// process with a channel to its parent, and the exit status of a child killed by the fault OS
// layer.
#ifndef KELTO_TESTS_SUPPORT_PROCESSES_H
#define KELTO_TESTS_SUPPORT_PROCESSES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A test reaches another process through a child role: a function registered under a name,
// run in a new process with string arguments and a channel to its parent; its result is the
// child's exit code. On POSIX the child is forked and calls the function. On Windows the test
// binary starts itself again, with a --gtest_filter naming the running test and the role, its
// arguments and the channel's pipe handles in the environment, and TestChildServe() runs the
// role there before any test starts.

// Two byte streams: one from the other process, one to it.
class TestChannel {
  public:
    TestChannel() = default;
    TestChannel(intptr_t iIn, intptr_t iOut) : iIn(iIn), iOut(iOut) {}
    // Exactly n bytes; false at the end of the stream or on an error.
    bool Read(void *p, size_t n);
    bool Write(const void *p, size_t n);
    bool ReadInt(int *pi) { return Read(pi, sizeof(*pi)); }
    bool WriteInt(int i) { return Write(&i, sizeof(i)); }
    // Text as its length and then its bytes.
    bool ReadText(std::string *pz);
    bool WriteText(const std::string &z);

    // File descriptors, or HANDLEs on Windows; -1 when closed.
    intptr_t iIn = -1;
    intptr_t iOut = -1;
};

using TestChildMain = int (*)(TestChannel &sParent, const std::vector<std::string> &aArg);

struct TestChildRole {
    const char *zName;
    TestChildMain xMain;
};

// Registers a role at static initialisation; each name is registered once in the binary:
//   const TestChildRole kRole = RegisterTestChild("suite.role", RoleMain);
TestChildRole RegisterTestChild(const char *zName, TestChildMain xMain);

// A child running a role. The destructor closes the channel and waits for the child.
class TestChild {
  public:
    TestChild();
    ~TestChild();
    TestChild(const TestChild &) = delete;
    TestChild &operator=(const TestChild &) = delete;

    bool Start(const TestChildRole &sRole, const std::vector<std::string> &aArg = {});
    TestChannel &Channel() { return sChannel; }
    // Ends both streams: the child reads the end of its input, its writes fail.
    void CloseChannel();
    // Waits for the child to end (once; later calls repeat the answer): its status, for
    // KilledByCrash and ExitedWith, or -1 when no child was started.
    int Wait();

  private:
    struct Process; // the platform's side of a running child
    TestChannel sChannel;
    std::unique_ptr<Process> pProcess;
    int iStatus = -1;
};

// Runs the role in a child to its end, with no channel; the child's status. On POSIX the caller
// must hold no open database handle, or the child would share its file locks.
int RunInChild(const TestChildRole &sRole, const std::vector<std::string> &aArg = {});

// Killed by the fault OS layer, not by a sanitizer's abort or any other fault.
bool KilledByCrash(int iStatus);
bool ExitedWith(int iStatus, int iCode);

// The exit code of a process that the fault OS layer kills on Windows: 128 + 9, as a shell
// reports a process killed by SIGKILL on POSIX.
constexpr int kTestCrashExitCode = 137;

// In a process started by TestChild on Windows: runs its role and ends the process. Anywhere
// else it returns at once. The tests' event listener calls it before the first test.
void TestChildServe();
// The running test's full name: children started on Windows run under a filter naming it.
void TestChildSetCurrentTest(const std::string &zName);

#endif
