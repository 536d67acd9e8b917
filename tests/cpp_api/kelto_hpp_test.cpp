// The C++ interface (kelto.hpp) as a C++17 host uses it: ownership of the handle across moves,
// typed results of command texts, raw records on both engines, the transaction guard, host
// commands from callables and the lifetime of those callables, and errors as statuses.
#include "kelto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Kelto {
// Values in failure messages, as JSON-like text.
void PrintTo(const Value &v, std::ostream *os) {
    // Each scalar kind returns from its own case; arrays print their elements by calling this
    // function again, so Array{1, "x", nullptr} prints as [1,"x",null].
    switch (v.type()) {
    case Value::Type::Null: *os << "null"; return;
    case Value::Type::Bool: *os << (v.as_bool() ? "true" : "false"); return;
    case Value::Type::Int: *os << v.as_int(); return;
    // The trailing r keeps reals apart from integers: the stream prints 2.0 as 2, so Value(2.0)
    // shows as 2r and Value(2) as 2.
    case Value::Type::Real: *os << v.as_real() << "r"; return;
    case Value::Type::String: *os << '"' << v.as_string() << '"'; return;
    case Value::Type::Array:
        *os << '[';
        for (std::size_t i = 0; i < v.as_array().size(); i++) {
            *os << (i ? "," : "");
            PrintTo(v.as_array()[i], os);
        }
        *os << ']';
        return;
    }
}
} // namespace Kelto

namespace {

using Kelto::Args;
using Kelto::Context;
using Kelto::Database;
using Kelto::Transaction;
using Kelto::Value;
using Array = Value::Array;

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with its content.
class ScratchDir {
  public:
    ScratchDir() {
        std::random_device seed;
        for (;;) {
            dir_ = fs::temp_directory_path() / ("kelto-hpp-" + std::to_string(seed()));
            // create_directory returns false when the name is already taken, and the loop then
            // draws another. Other failures, such as a missing parent, throw and so end the loop.
            if (fs::create_directory(dir_))
                return;
        }
    }
    ~ScratchDir() {
        // With an error_code, a failed removal is reported in ec instead of being thrown out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would hold the same path, and the first of the two destroyed would remove the
    // directory under the other.
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    // Builds the path and creates nothing, so a name with a missing subdirectory can be used to
    // provoke an open failure.
    std::string file(const char *name) const { return (dir_ / name).string(); }

  private:
    fs::path dir_;
};

Database Open(const std::string &path) {
    Kelto::Result<Database> r = Database::open(path);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On failure the
    // caller still gets the Database held by the Result.
    EXPECT_TRUE(r.ok()) << path << ": " << Kelto::code_name(r.code());
    return std::move(r).value();
}

// The record's data, "<none>" when absent, "<code name>" on failure.
std::string Fetch(Database &db, std::string_view key) {
    Kelto::Result<std::optional<std::string>> r = db.fetch(key);
    if (!r.ok())
        return std::string("<") + Kelto::code_name(r.code()) + ">";
    return r->value_or("<none>");
}

// n arrays, each holding the next, around the innermost value.
Value Nest(int n, Value inner) {
    // Each pass wraps the value once more: Nest(2, Value(1)) gives [[1]], and n = 0 returns inner
    // unchanged.
    for (int i = 0; i < n; i++)
        inner = Value(Array{std::move(inner)});
    return inner;
}

// ------------------------------------------------------------------ the handle

TEST(CppApiDatabase, MoveHandsTheHandleAndItsCommandsOver) {
    Database a = Open(":mem:");
    // Kept to show that both moves below pass on this very handle instead of opening another.
    kelto *const h = a.handle();
    ASSERT_TRUE(a.store("k", "v").ok());
    ASSERT_TRUE(a.register_command("PING", [] { return "pong"; }).ok());

    Database b(std::move(a));
    // The moved-from object is used on purpose from here on: it must answer like a closed
    // database, with KELTO_CORRUPT from each call and no crash.
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(a.handle(), nullptr);
    EXPECT_EQ(a.exec("ECHO 1").code(), KELTO_CORRUPT);
    EXPECT_EQ(a.store("k", "w").code(), KELTO_CORRUPT);
    EXPECT_EQ(a.fetch("k").code(), KELTO_CORRUPT);
    EXPECT_EQ(a.register_command("X", [] {}).code(), KELTO_CORRUPT);
    EXPECT_EQ(b.handle(), h);
    EXPECT_EQ(Fetch(b, "k"), "v");
    EXPECT_EQ(b.exec("PING").value(), Value("pong"));

    // Move assignment is the second way to hand the handle over; here the target starts without a
    // database.
    Database c;
    c = std::move(b);
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(c.handle(), h);
    EXPECT_EQ(c.exec("PING").value(), Value("pong"));
}

TEST(CppApiDatabase, ReplacingOrDestroyingAnOpenDatabaseCommitsIt) {
    ScratchDir dir;
    const std::string first = dir.file("first.db"), second = dir.file("second.db");
    {
        // The inner block ends before the files are opened again below, so what is read there is
        // what closing left on disk. Neither store is followed by an explicit commit.
        Database db = Open(first);
        ASSERT_TRUE(db.store("x", "1").ok());
        db = Open(second); // closes first.db, committing it
        ASSERT_TRUE(db.store("y", "2").ok());
    } // closes second.db
    Database one = Open(first), two = Open(second);
    EXPECT_EQ(Fetch(one, "x"), "1");
    EXPECT_EQ(Fetch(two, "y"), "2");
    // The record written before the assignment must have gone to first.db alone.
    EXPECT_EQ(Fetch(two, "x"), "<none>");
}

TEST(CppApiDatabase, CloseEndsEveryCall) {
    Database db = Open(":mem:");
    EXPECT_TRUE(db.close().ok());
    EXPECT_FALSE(db.is_open());
    // Closing again is a successful no-op, while the other calls on a closed database fail.
    EXPECT_TRUE(db.close().ok());
    EXPECT_EQ(db.exec("ECHO 1").code(), KELTO_CORRUPT);
    EXPECT_EQ(db.erase("k").code(), KELTO_CORRUPT);
    EXPECT_EQ(db.begin().code(), KELTO_CORRUPT);
    EXPECT_EQ(db.commit().code(), KELTO_CORRUPT);
    EXPECT_EQ(db.checkpoint().code(), KELTO_CORRUPT);
}

TEST(CppApiDatabase, FailuresFoundBeforeTheLibraryAreStatuses) {
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
    // end after "a" and be an ordinary path.
    const Kelto::Result<Database> r = Database::open(std::string("a\0b", 3));
    EXPECT_EQ(r.code(), KELTO_INVALID);
    // A failed Result still holds a Database that can be inspected; it is simply not open.
    EXPECT_FALSE(r->is_open());
    Database db = Open(":mem:");
    EXPECT_EQ(db.register_command(std::string("A\0B", 3), [] {}).code(), KELTO_INVALID);
    EXPECT_EQ(Kelto::code_name(KELTO_NOTFOUND), std::string("KELTO_NOTFOUND"));
    EXPECT_EQ(Kelto::code_name(12345), std::string("KELTO_?"));
}

TEST(CppApiDatabase, AFileThatCannotBeOpenedFailsAtFirstUseWithItsMessage) {
    ScratchDir dir;
    // Open expects success here although the directory does not exist: the file is not reached
    // until the store below, which is where the error and its message appear.
    Database db = Open(dir.file("missing/x.db"));
    const Kelto::Status st = db.store("a", "b");
    EXPECT_EQ(st.code(), KELTO_IOERR);
    EXPECT_NE(st.message().find("missing"), std::string::npos) << st.message();
}

// ------------------------------------------------------------------ command texts

struct ExecCase {
    const char *text;
    Value expected;
};

TEST(CppApiExec, ResultsComeBackTyped) {
    // The rows run in order on one database: the MGET row finds the "1" that the SET row stored,
    // as a string. A number token starts with a digit, so -5 comes back as a string while 0x1F
    // becomes the integer 31.
    const ExecCase cases[] = {
        {"ECHO", Value()},
        {"SET a 1", Value(true)},
        {"EXISTS nothing", Value(false)},
        {"ECHO 0x1F", Value(31)},
        {"ECHO -5", Value("-5")},
        {"ECHO 1.5", Value(1.5)},
        {"ECHO 'x y'", Value("x y")},
        {"ECHO ''", Value("")},
        {"MGET a nothing", Value(Array{"1", nullptr})},
        {"STR_SPLIT abcdef 2", Value(Array{"ab", "cd", "ef"})},
    };
    Database db = Open(":mem:");
    for (const ExecCase &c : cases) {
        const Kelto::Result<Value> r = db.exec(c.text);
        EXPECT_TRUE(r.ok()) << c.text << ": " << r.status().message();
        EXPECT_EQ(r.value(), c.expected) << c.text;
        // The kind is compared as well, so the check does not depend on how == treats values of
        // different kinds.
        EXPECT_EQ(r->type(), c.expected.type()) << c.text;
    }
}

TEST(CppApiExec, ReadingTheResultLeavesTheHandlesValueAsItIs) {
    Database db = Open(":mem:");
    ASSERT_TRUE(db.store("a", "1").ok());
    struct Raw {
        const char *text;
        int (*is)(kelto_value *);
    };
    // Each text is paired with the C predicate that its result must still satisfy after the C++
    // side has read it.
    const Raw cases[] = {{"ECHO 12", kelto_value_is_int},
                         {"ECHO 2.5", kelto_value_is_float},
                         {"EXISTS a", kelto_value_is_bool},
                         {"MGET a a", kelto_value_is_array}};
    for (const Raw &c : cases) {
        ASSERT_TRUE(db.exec(c.text).ok()) << c.text;
        kelto_value *v = nullptr;
        // exec has already turned the result into a Value by now; this fetches the handle's own
        // value again to see that the reading did not convert it in place.
        ASSERT_EQ(kelto_exec_result(db.handle(), &v), KELTO_OK);
        EXPECT_TRUE(c.is(v)) << c.text;
    }
}

// Whether -> can be applied to an R (deleted on a temporary Result, which would dangle).
template <typename R, typename = void> struct HasArrow : std::false_type {};
// Chosen only when calling operator->() on the given type compiles; otherwise the primary template
// answers false. An lvalue reference type tests a named Result, a plain type tests a temporary
// one.
template <typename R>
struct HasArrow<R, std::void_t<decltype(std::declval<R>().operator->())>> : std::true_type {};
static_assert(HasArrow<Kelto::Result<Value> &>::value);
static_assert(!HasArrow<Kelto::Result<Value>>::value);

TEST(CppApiExec, ATemporaryResultHandsItsContentOut) {
    Database db = Open(":mem:");
    std::string parts;
    // In C++17 a range-for extends the life of the range expression's final object, not of
    // temporaries inside it. The loop therefore relies on as_array() handing out the array itself
    // when called on a temporary.
    for (const Value &v : db.exec("STR_SPLIT abcdef 2").value().as_array())
        parts += v.as_string() + ",";
    EXPECT_EQ(parts, "ab,cd,ef,");
    const std::string &kept = db.exec("ECHO 'kept'").value().as_string();
    EXPECT_EQ(kept, "kept"); // bound to the returned string itself, not into the gone Result
}

TEST(CppApiExec, TheTextIsTheViewAndNothingBeyondIt) {
    Database db = Open(":mem:");
    // The view covers "ECHO 12" out of "ECHO 12345". Reading on to the terminator would give 12345
    // instead of 12.
    EXPECT_EQ(db.exec(std::string_view("ECHO 12345", 7)).value(), Value(12));
}

TEST(CppApiExec, ATextWithoutACommandHasANullResult) {
    Database db = Open(":mem:");
    // Leaves 12 as the handle's last result, so a text without a command that returned a stale
    // value would be noticed below.
    ASSERT_EQ(db.exec("ECHO 12").value(), Value(12));
    for (const char *none : {"", " \t\r\n", ";;", " ; "}) {
        const Kelto::Result<Value> r = db.exec(none);
        EXPECT_TRUE(r.ok()) << none;
        EXPECT_EQ(r.value(), Value()) << '"' << none << '"';
    }
    // A default string_view has a null data pointer as well as length 0, unlike the "" in the
    // loop.
    EXPECT_EQ(db.exec(std::string_view()).value(), Value());
}

TEST(CppApiExec, EachStatusCarriesTheLinesItsCallLogged) {
    Database db = Open(":mem:");
    struct Case {
        const char *text;
        int code;
        const char *message;
    };
    // The rows share one handle, so their order matters: the empty message of ECHO 1 after two
    // failures shows that earlier lines are not carried over. The SET row shows that a command can
    // log an error while the call still returns KELTO_OK.
    const Case cases[] = {
        {"FOO", KELTO_UNKNOWN, "Unknown Kelto command: 'FOO'\n"},
        {"BAR", KELTO_UNKNOWN, "Unknown Kelto command: 'BAR'\n"},
        {"ECHO 1", KELTO_OK, ""},
        {"SET", KELTO_OK, "SET: -Error- Missing key/value pair\n"},
        {"123", KELTO_INVALID, "Invalid Kelto command\n"},
        {"ECHO 1; FOO; ECHO 2", KELTO_UNKNOWN, "Unknown Kelto command: 'FOO'\n"},
        {"ABORT", KELTO_ABORT,
         "ABORT: -Error- User request an operation abort\n"
         "Kelto command 'ABORT' request an operation abort\n"},
    };
    for (const Case &c : cases) {
        const Kelto::Result<Value> r = db.exec(c.text);
        EXPECT_EQ(r.code(), c.code) << c.text;
        EXPECT_EQ(r.status().message(), c.message) << c.text;
        // A failed text gives a null value even if an earlier command in it had a result, as ECHO
        // 1 does in "ECHO 1; FOO; ECHO 2".
        if (!r.ok()) {
            EXPECT_TRUE(r->is_null()) << c.text;
        }
    }
    const Kelto::Status st = db.store("", "x");
    EXPECT_EQ(st.code(), KELTO_EMPTY);
    EXPECT_EQ(st.message(), "Empty key\n");
}

// ------------------------------------------------------------------ raw records

class CppApiRecords : public ::testing::TestWithParam<bool> {
  protected:
    // Declared before db because db's initializer uses it, and because members are destroyed in
    // reverse: the database closes before its directory is removed.
    ScratchDir dir;
    // The parameter picks the engine: true opens a file in the scratch directory, false a database
    // in memory.
    Database db = Open(GetParam() ? dir.file("records.db") : ":mem:");
};

TEST_P(CppApiRecords, AnyBytesOfAnyLengthComeBackExactly) {
    // Holds each byte value from 0 to 255 once, NUL included, and serves as a key below; its
    // reverse is the data.
    std::string every;
    for (int i = 0; i < 256; i++)
        every += static_cast<char>(i);
    const std::string reversed(every.rbegin(), every.rend());
    std::string longer; // many pages of data
    // Each pass adds one letter and one digit, 100000 bytes in total. For i = 24 it adds "b3",
    // since 24 % 23 is 1 and 24 % 7 is 3.
    for (int i = 0; i < 50000; i++)
        longer += static_cast<char>('a' + i % 23) + std::to_string(i % 7);
    const std::pair<std::string, std::string> records[] = {
        {every, reversed}, {"empty", ""}, {std::string(1, '\0'), "nul key"}, {"long", longer}};
    // All records are stored before the first is fetched, so one that disturbs another is noticed
    // too.
    for (const auto &r : records)
        ASSERT_TRUE(db.store(r.first, r.second).ok()) << r.first;
    for (const auto &r : records) {
        const Kelto::Result<std::optional<std::string>> f = db.fetch(r.first);
        ASSERT_TRUE(f.ok()) << f.status().message();
        // ASSERT, because the next check dereferences the optional, which is undefined when it is
        // empty. The first * there reaches the optional, the second its data.
        ASSERT_TRUE(f->has_value()) << r.first;
        EXPECT_EQ(**f, r.second) << r.first;
    }
}

// Absence is told by the content, an empty optional or false, and the status stays ok with no
// message. Callers must check both.
TEST_P(CppApiRecords, MissingRecordsAreNoValueNotAFailure) {
    const Kelto::Result<std::optional<std::string>> f = db.fetch("nothing");
    EXPECT_TRUE(f.ok());
    EXPECT_FALSE(f->has_value());
    EXPECT_EQ(f.status().message(), "");
    const Kelto::Result<bool> e = db.erase("nothing");
    EXPECT_TRUE(e.ok());
    EXPECT_FALSE(e.value());
}

TEST_P(CppApiRecords, AppendAndEraseChangeTheRecord) {
    // Appending to a key that does not exist yet creates the record; the second append extends it,
    // and the later store replaces it whole.
    ASSERT_TRUE(db.append("k", "12").ok());
    ASSERT_TRUE(db.append("k", "34").ok());
    EXPECT_EQ(Fetch(db, "k"), "1234");
    ASSERT_TRUE(db.store("k", "x").ok());
    EXPECT_EQ(Fetch(db, "k"), "x");
    const Kelto::Result<bool> e = db.erase("k");
    EXPECT_TRUE(e.ok());
    EXPECT_TRUE(e.value());
    EXPECT_EQ(Fetch(db, "k"), "<none>");
    // An empty key is an error, unlike a key that is merely absent.
    EXPECT_EQ(db.erase("").code(), KELTO_EMPTY);
    EXPECT_EQ(db.fetch("").code(), KELTO_EMPTY);
}

// Bool() runs each test with false and then true; the lambda names the runs Memory and File.
INSTANTIATE_TEST_SUITE_P(Engines, CppApiRecords, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? std::string("File") : std::string("Memory");
                         });

// ------------------------------------------------------------------ the transaction guard

class CppApiTransaction : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(db.store("base", "0").ok());
        // Commits the starting record so that a rollback in a test undoes that test's changes and
        // not this one.
        ASSERT_TRUE(db.commit().ok());
    }
    // A guard over a transaction that has stored x = 1.
    Transaction BeginWithX() {
        Kelto::Result<Transaction> tx = db.begin();
        EXPECT_TRUE(tx.ok()) << tx.status().message();
        EXPECT_TRUE(tx->active());
        // The store goes through db, not through the guard: the guard only decides how the
        // transaction ends.
        EXPECT_TRUE(db.store("x", "1").ok());
        return std::move(tx).value();
    }
    // The database as the file holds it, read through a second open.
    std::string OnDisk(const char *key) {
        // The second handle is closed again on return. It sees what has reached the file, not what
        // db still holds uncommitted.
        Database other = Open(path);
        return Fetch(other, key);
    }

    // The order of these three members matters: path is built from dir and db opens path, and db
    // is closed before dir removes the files.
    ScratchDir dir;
    std::string path = dir.file("tx.db");
    Database db = Open(path);
};

TEST_F(CppApiTransaction, LeavingTheScopeRollsBack) {
    {
        Transaction tx = BeginWithX();
        ASSERT_TRUE(db.store("base", "changed").ok());
        EXPECT_EQ(Fetch(db, "x"), "1");
    }
    EXPECT_EQ(Fetch(db, "x"), "<none>");
    EXPECT_EQ(Fetch(db, "base"), "0");
    // Closing commits whatever is pending, so x would reach the file here if the guard had not
    // rolled it back.
    ASSERT_TRUE(db.close().ok());
    EXPECT_EQ(OnDisk("x"), "<none>");
    EXPECT_EQ(OnDisk("base"), "0");
}

TEST_F(CppApiTransaction, CommittedChangesStay) {
    {
        Transaction tx = BeginWithX();
        ASSERT_TRUE(tx.commit().ok());
        EXPECT_FALSE(tx.active());
        // The guard has ended with the first commit, so a second one is refused, and leaving the
        // block must not roll back either.
        EXPECT_EQ(tx.commit().code(), KELTO_INVALID);
    }
    EXPECT_EQ(Fetch(db, "x"), "1");
    EXPECT_EQ(OnDisk("x"), "1");
}

TEST_F(CppApiTransaction, AnExplicitRollbackEndsTheGuard) {
    {
        Transaction tx = BeginWithX();
        ASSERT_TRUE(tx.rollback().ok());
        EXPECT_FALSE(tx.active());
        // A new implicit transaction the ended guard must not touch.
        ASSERT_TRUE(db.store("y", "2").ok());
    }
    EXPECT_EQ(Fetch(db, "x"), "<none>");
    // Still there after the block: the guard's destructor left the newer transaction alone.
    EXPECT_EQ(Fetch(db, "y"), "2");
}

TEST_F(CppApiTransaction, AMovedGuardRollsBackWhereItEnds) {
    Transaction outer;
    EXPECT_FALSE(outer.active());
    {
        Transaction tx = BeginWithX();
        // From here outer is responsible for the rollback. The end of tx at the closing brace must
        // do nothing, which is why x can still be read after the block.
        outer = std::move(tx);
        EXPECT_FALSE(tx.active());
    }
    EXPECT_EQ(Fetch(db, "x"), "1");
    EXPECT_TRUE(outer.active());
    // Assigning an empty guard over an active one ends the active one, with the same rollback as
    // leaving its scope.
    outer = Transaction();
    EXPECT_EQ(Fetch(db, "x"), "<none>");
}

TEST_F(CppApiTransaction, TheGuardFollowsAMovedDatabase) {
    // Declared outside the block so that it outlives the guard, which must roll back through the
    // database's new owner instead of the emptied db.
    Database moved;
    {
        Transaction tx = BeginWithX();
        moved = std::move(db);
    }
    EXPECT_EQ(Fetch(moved, "x"), "<none>");
}

// ------------------------------------------------------------------ host commands

TEST(CppApiCommand, ACapturingLambdaRunsWithItsCaptures) {
    Database db = Open(":mem:");
    int calls = 0;
    const std::string prefix = "hello ";
    // calls is captured by reference so that the test can read the count, prefix by copy so that
    // the command owns its text.
    ASSERT_TRUE(db.register_command("GREET", [&calls, prefix](Args &args) {
                      ++calls;
                      return prefix + (args.empty() ? "nobody" : args[0].as_string());
                  }).ok());
    EXPECT_EQ(db.exec("GREET bob").value(), Value("hello bob"));
    // The result of a text is that of its last command, here the GREET without an argument. Both
    // run, which brings the count to 3.
    EXPECT_EQ(db.exec("GREET x; GREET").value(), Value("hello nobody"));
    EXPECT_EQ(calls, 3);
}

TEST(CppApiCommand, ArgumentsArriveTyped) {
    Database db = Open(":mem:");
    Args seen;
    // Copies the arguments out, since the test looks at them after the call has ended.
    ASSERT_TRUE(db.register_command("ARGS", [&seen](Args &args) { seen = args; }).ok());
    ASSERT_TRUE(db.exec("ARGS 7 2.5 'a b' word 0x10 -3 ''").ok());
    EXPECT_EQ(Value(seen), Value(Array{7, 2.5, "a b", "word", 16, "-3", ""}));
}

TEST(CppApiCommand, ReturnedValuesOfEachKindComeBackTyped) {
    // The largest 64-bit integer has no exact double, so a detour through floating point would
    // change it.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Value returned;
        Value expected;
    };
    const Case cases[] = {
        {Value(), Value()},
        {Value(true), Value(true)},
        {Value(false), Value(false)},
        {Value(-42), Value(-42)},
        {Value(big), Value(big)},
        {Value(2.5), Value(2.5)},
        {Value(2.0), Value(2)}, // the library keeps whole doubles as integers
        {Value(std::string("a\0b", 3)), Value(std::string("a\0b", 3))},
        {Value(""), Value("")},
        {Value(Array{}), Value(Array{})},
        {Value(Array{1, "x", nullptr, Array{true, 2.5, Array{}}, std::string("\0", 1)}),
         Value(Array{1, "x", nullptr, Array{true, 2.5, Array{}}, std::string("\0", 1)})},
    };
    Database db = Open(":mem:");
    for (const Case &c : cases) {
        // Registering RET again replaces the previous callable. The reference to c stays valid
        // because the rows live in cases, which is declared before db and so outlives it.
        ASSERT_TRUE(db.register_command("RET", [&c] { return c.returned; }).ok());
        const Kelto::Result<Value> r = db.exec("RET");
        EXPECT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(r.value(), c.expected);
        EXPECT_EQ(r->type(), c.expected.type());
    }
    // A callable that returns void gives the command a null result.
    ASSERT_TRUE(db.register_command("NOTHING", [] {}).ok());
    EXPECT_EQ(db.exec("NOTHING").value(), Value());
}

Value Twice(Args &args) {
    return args.empty() ? Value() : Value(2 * args[0].as_int());
}

TEST(CppApiCommand, AnyCallableFormServes) {
    Database db = Open(":mem:");
    ASSERT_TRUE(db.register_command("TWICE", Twice).ok());
    // The counter lives in the lambda itself, so a copy made for each call would return 1 every
    // time.
    ASSERT_TRUE(db.register_command("COUNT", [n = 0]() mutable { return ++n; }).ok());
    EXPECT_EQ(db.exec("TWICE 21").value(), Value(42));
    // One callable object serves every call: its state carries over.
    EXPECT_EQ(db.exec("COUNT").value(), Value(1));
    // The count goes on from 1 to 2 and 3 within one text, and the last command's 3 is the result.
    EXPECT_EQ(db.exec("COUNT; COUNT").value(), Value(3));
}

TEST(CppApiCommand, TheContextLogsAndAborts) {
    Database db = Open(":mem:");
    int after = 0;
    ASSERT_TRUE(db.register_command("CHECK", [](Context &ctx, Args &args) {
                      if (args.empty()) {
                          // Aborting does not leave the lambda, so it still needs a return. Both
                          // returns are of type Value, as the deduced return type requires.
                          ctx.abort("needs an argument");
                          return Value();
                      }
                      ctx.warning("only a warning");
                      return args[0];
                  }).ok());
    ASSERT_TRUE(db.register_command("AFTER", [&after] { ++after; }).ok());

    const Kelto::Result<Value> ok = db.exec("CHECK 5; AFTER");
    // A warning reaches the status message, but the call succeeds and the next command runs.
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.status().message(), "CHECK: -Warning- only a warning\n");
    EXPECT_EQ(after, 1);

    const Kelto::Result<Value> stopped = db.exec("CHECK; AFTER");
    EXPECT_EQ(stopped.code(), KELTO_ABORT);
    EXPECT_EQ(
        stopped.status().message(),
        "CHECK: -Error- needs an argument\nKelto command 'CHECK' request an operation abort\n");
    // Still 1 from the first text: the abort kept the second AFTER from running.
    EXPECT_EQ(after, 1);
}

#if defined(__cpp_exceptions)
TEST(CppApiCommand, AThrowingCallableAbortsItsTextAndTheDatabaseGoesOn) {
    Database db = Open(":mem:");
    int after = 0;
    // The return type is spelled out because a body that only throws would be deduced as void.
    ASSERT_TRUE(
        db.register_command("BOOM", []() -> Value { throw std::runtime_error("kaboom"); }).ok());
    ASSERT_TRUE(db.register_command("AFTER", [&after] { ++after; }).ok());
    const Kelto::Result<Value> r = db.exec("BOOM; AFTER");
    EXPECT_EQ(r.code(), KELTO_ABORT);
    // rfind from position 0 tests for a prefix: the exception's text must come first, and what
    // follows it is left open.
    EXPECT_EQ(r.status().message().rfind("BOOM: -Error- kaboom\n", 0), 0u) << r.status().message();
    EXPECT_EQ(after, 0);
    EXPECT_EQ(db.exec("ECHO 1").value(), Value(1));
}
#endif

// Every way a command ends releases its callable (and what the callable captured).
TEST(CppApiCommand, TheCallableLivesAsLongAsItsCommand) {
    enum class End { Replaced, Deleted, Closed, Destroyed };
    for (End end : {End::Replaced, End::Deleted, End::Closed, End::Destroyed}) {
        // Watches the captured int without owning it, so it expires exactly when the last
        // shared_ptr to it is gone.
        std::weak_ptr<int> watch;
        {
            Database db = Open(":mem:");
            auto token = std::make_shared<int>(7);
            watch = token;
            ASSERT_TRUE(db.register_command("T", [token] { return *token; }).ok());
            // Drops the test's own reference. From here the copy inside the command's callable is
            // the sole owner, and watch tells whether that callable still exists.
            token.reset();
            EXPECT_EQ(db.exec("T").value(), Value(7));
            EXPECT_FALSE(watch.expired());
            switch (end) {
            case End::Replaced:
                ASSERT_TRUE(db.register_command("T", [] { return 8; }).ok());
                EXPECT_EQ(db.exec("T").value(), Value(8));
                break;
            case End::Deleted:
                ASSERT_TRUE(db.delete_command("T").ok());
                EXPECT_EQ(db.exec("T").code(), KELTO_UNKNOWN);
                EXPECT_EQ(db.delete_command("T").code(), KELTO_NOTFOUND);
                break;
            case End::Closed: ASSERT_TRUE(db.close().ok()); break;
            case End::Destroyed: break; // checked below
            }
            // In the Destroyed case db is still open at this point, so its callable must still be
            // alive; that case is checked after the block.
            if (end != End::Destroyed) {
                EXPECT_TRUE(watch.expired()) << int(end);
            }
        }
        EXPECT_TRUE(watch.expired()) << int(end);
    }
}

TEST(CppApiCommand, ACommandMayDeleteItselfWhileItRuns) {
    Database db = Open(":mem:");
    auto token = std::make_shared<int>(5);
    std::weak_ptr<int> watch = token;
    // The command captures db by reference to delete itself, and token by copy so that its
    // captured state is read after the deletion.
    ASSERT_TRUE(db.register_command("ONCE", [&db, token] {
                      EXPECT_TRUE(db.delete_command("ONCE").ok());
                      return *token; // the captures outlive the deletion until the return
                  }).ok());
    token.reset();
    EXPECT_EQ(db.exec("ONCE").value(), Value(5));
    // The release is put off until the call has ended, but no further: once exec returns, the
    // callable is gone.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(db.exec("ONCE").code(), KELTO_UNKNOWN);
}

// A raw command that returns an array holding itself.
int SelfArray(kelto_context *ctx, int, kelto_value **) {
    kelto_value *a = kelto_context_new_array(ctx);
    // Inserting the array into itself makes its nesting endless, so a reader that follows it needs
    // a limit of its own to stop.
    if (a == nullptr || kelto_array_insert(a, a) != KELTO_OK)
        return KELTO_ABORT;
    return kelto_result_value(ctx, a);
}

TEST(CppApiCommand, NestingBeyondTheLimitReadsAsEmptyArrays) {
    // The limit seen from outside: 32 arrays around an empty one. DEEP nests 40 arrays around 1,
    // so its 33rd array comes back empty and the 1 is lost. SELF has no innermost value and ends
    // at the same depth.
    const Value limited = Nest(32, Value(Array{}));
    Database db = Open(":mem:");
    ASSERT_TRUE(db.register_command("DEEP", [] { return Nest(40, Value(1)); }).ok());
    EXPECT_EQ(db.exec("DEEP").value(), limited);
    ASSERT_EQ(kelto_register_command(db.handle(), "SELF", SelfArray, nullptr), KELTO_OK);
    EXPECT_EQ(db.exec("SELF").value(), limited);
    // Within the limit nothing is cut.
    ASSERT_TRUE(db.register_command("FITS", [] { return Nest(32, Value(1)); }).ok());
    // Here 1 sits directly in the 32nd array, the deepest level whose content is still read, so it
    // survives.
    EXPECT_EQ(db.exec("FITS").value(), Nest(32, Value(1)));
}

} // namespace
