// A C++17 host built without exceptions and RTTI: proves that kelto.hpp compiles that way and
// that each of its parts works once in such a build.
#include "kelto.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace {

// Takes the wrapper through a whole session: open a store, run commands, write, read and erase a
// record, commit a transaction, register and delete a command, close. A false condition given to
// check is printed and counted in failed but does not stop the run, and main turns the count into
// the exit code.
int failed = 0;

void check(bool ok, const char *what) {
    if (!ok) {
        failed++;
        std::printf("failed: %s\n", what);
    }
}

} // namespace

int main() {
    Kelto::Result<Kelto::Database> opened = Kelto::Database::open(":mem:");
    check(opened.ok(), "open");
    Kelto::Database db = std::move(opened).value();

    check(db.exec("ECHO 0x10").value() == Kelto::Value(16), "exec gives an integer");
    check(db.exec("FOO").code() == KELTO_UNKNOWN, "an unknown command fails");

    // The explicit length 3 keeps the zero byte in the value; from a plain literal the string
    // would end after "a". The append then makes it 4 bytes, which the fetch compares in full.
    check(db.store("k", std::string("a\0b", 3)).ok(), "store");
    check(db.append("k", "c").ok(), "append");
    const Kelto::Result<std::optional<std::string>> f = db.fetch("k");
    check(f.ok() && f->value_or("") == std::string("a\0bc", 4), "fetch");
    const Kelto::Result<bool> erased = db.erase("k");
    check(erased.ok() && erased.value(), "erase");

    {
        Kelto::Result<Kelto::Transaction> tx = db.begin();
        check(tx.ok() && tx->active(), "begin");
        check(tx->commit().ok(), "commit");
    }

    int calls = 0;
    // The lambda holds calls by reference, so calls must live as long as the command stays
    // registered.
    check(db.register_command("ADD",
                              [&calls](Kelto::Args &args) {
                                  ++calls;
                                  std::int64_t sum = 0;
                                  for (const Kelto::Value &v : args)
                                      sum += v.as_int();
                                  return sum;
                              })
              .ok(),
          "register");
    check(db.exec("ADD 1 2 3").value() == Kelto::Value(6) && calls == 1, "a lambda command");
    check(db.delete_command("ADD").ok(), "delete the command");

    check(db.close().ok(), "close");
    std::printf("%s\n", failed ? "failures" : "all passed");
    return failed ? 1 : 0;
}
