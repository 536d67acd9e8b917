// A handle of the test's own that holds a lock on a shell test's database while shells run on
// it.
#ifndef KELTO_TESTS_SUPPORT_HELD_HANDLE_H
#define KELTO_TESTS_SUPPORT_HELD_HANDLE_H

#include "kelto.h"
#include "tests/support/scratch_dir.h"

#include <string>

// A handle of the test's own on the scratch directory's database, holding a transaction until
// Release: a read transaction keeps the shared lock that a commit of any other process has to
// wait for, a write transaction the reserved lock that any other process's change waits for.
class HeldHandle {
  public:
    explicit HeldHandle(const ScratchDir &dir) {
        if (kelto_open(&pDb_, dir.Db().string().c_str()) != KELTO_OK)
            pDb_ = nullptr;
    }
    ~HeldHandle() {
        if (pDb_)
            (void)kelto_close(pDb_);
    }
    HeldHandle(const HeldHandle &) = delete;
    HeldHandle &operator=(const HeldHandle &) = delete;

    // Starts the read transaction and reads x: its value, or the failure.
    std::string Hold() {
        if (pDb_ == nullptr)
            return "open failed";
        if (kelto_begin_read(pDb_) != KELTO_OK)
            return "kelto_begin_read failed: " + Log();
        return Read();
    }
    // Starts the write transaction: KELTO_OK or the failure.
    int HoldWrite() { return pDb_ ? kelto_begin(pDb_) : KELTO_CORRUPT; }
    // Reads x: its value, or the failure.
    std::string Read() {
        if (pDb_ == nullptr)
            return "open failed";
        if (kelto_exec(pDb_, "GET x", -1) != KELTO_OK)
            return "GET failed: " + Log();
        kelto_value *pValue = nullptr;
        (void)kelto_exec_result(pDb_, &pValue);
        return pValue ? kelto_value_to_string(pValue, nullptr) : "no result";
    }
    // Ends the transaction (which wrote nothing).
    int Release() { return pDb_ ? kelto_commit(pDb_) : KELTO_CORRUPT; }

  private:
    std::string Log() {
        const char *zLog = nullptr;
        (void)kelto_config(pDb_, KELTO_CFG_READ_ERRORS, &zLog, nullptr);
        return zLog ? zLog : "";
    }
    kelto *pDb_ = nullptr;
};

#endif
