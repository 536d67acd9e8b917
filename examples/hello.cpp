// hello.cpp - a first C++17 program on Kelto: open a database, run commands and read their
// typed results, store and fetch raw records, guard a transaction, add a command of your own.
//   usage: hello [DATABASE]   (default hello.db; ":mem:" is an in-memory database, which
//                              keeps its changes at rollback: it has no journal)
#include <kelto.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    Kelto::Result<Kelto::Database> opened = Kelto::Database::open(argc > 1 ? argv[1] : "hello.db");
    if (!opened) {
        std::printf("cannot open: %s\n", Kelto::code_name(opened.code()));
        return 1;
    }
    Kelto::Database db = std::move(opened).value();

    // Failures are statuses carrying the library's own message; nothing throws.
    Kelto::Status st = db.store("counter", "41");
    if (!st) {
        std::printf("%s: %s", Kelto::code_name(st.code()), st.message().c_str());
        return 1;
    }

    // Commands give typed values: a string, an array of strings, a boolean.
    (void)db.exec("SET greeting 'Hello, world'");
    std::printf("%s\n", db.exec("GET greeting").value().as_string().c_str());
    for (const Kelto::Value &part : db.exec("STR_SPLIT abcdef 2").value().as_array())
        std::printf("part %s\n", part.as_string().c_str());
    std::printf("exists: %d\n", db.exec("EXISTS counter").value().as_bool());

    // Raw records hold any bytes; a missing one is an empty optional.
    std::optional<std::string> data = db.fetch("counter").value();
    std::printf("counter = %s\n", data ? data->c_str() : "(none)");

    // Changes made under a guard vanish unless it is committed.
    {
        Kelto::Result<Kelto::Transaction> tx = db.begin();
        (void)db.store("draft", "not kept");
        // (void)tx->commit(); would keep it
    }
    std::printf("draft %s\n", db.fetch("draft").value() ? "kept" : "rolled back");

    // A command of your own, from a lambda that captures what it needs.
    int calls = 0;
    (void)db.register_command("ADD", [&calls](Kelto::Args &args) {
        ++calls;
        std::int64_t sum = 0;
        for (const Kelto::Value &v : args)
            sum += v.as_int();
        return sum;
    });
    const Kelto::Value sum = db.exec("ADD 1 2 3").value();
    std::printf("ADD 1 2 3 = %lld (%d call)\n", static_cast<long long>(sum.as_int()), calls);

    Kelto::Result<Kelto::Value> bad = db.exec("NO_SUCH_COMMAND");
    std::printf("%s: %s", Kelto::code_name(bad.code()), bad.status().message().c_str());
    return 0; // db closes here, committing
}
