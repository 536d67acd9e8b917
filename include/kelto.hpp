/*
 * kelto.hpp - a C++17 interface over the C API of kelto.h, header-only.
 *
 *   Kelto::Database   move-only owner of a handle; closes (and so commits) when destroyed.
 *   Kelto::Value      a command's typed result or argument: null, bool, 64-bit integer, double,
 *                     byte string or array of values.
 *   Kelto::Status     a result code and the lines the call added to the handle's error log.
 *   Kelto::Result<T>  a Status and a T; a failed Result holds a default T (null value, closed
 *                     database, inactive transaction), so reading it is always defined.
 *   Kelto::Transaction  a guard from Database::begin that rolls back unless committed.
 *   Kelto::Context    what a host command may do besides returning a value: log, abort.
 *
 * Nothing here throws: failures come back as Status. Only the standard containers may throw
 * (std::bad_alloc) when the host builds with exceptions; no exception ever crosses the
 * library's C frames: a host command that throws aborts its command text with the exception's
 * text logged, and a copy that cannot be allocated inside a delivery callback is KELTO_NOMEM.
 *
 * Host commands: register_command stores the callable (captures included) in a heap object
 * owned by the database; it is destroyed when the command is deleted or registered again, or
 * when the database closes (never while it is running). The callable takes (Context &, Args &),
 * (Args &) or nothing, and returns void (a null result) or anything a Value is made from.
 *
 * A Transaction must not outlive the Database it came from; the Database may be moved while
 * it lives.
 *
 * The namespace is Kelto: the C handle type already takes the name kelto at global scope.
 */
#ifndef KELTO_HPP
#define KELTO_HPP

// Before anything else, and around everything else, so that an older mode gets this one message
// rather than errors from deep inside the standard headers. MSVC reports its mode in _MSVC_LANG.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "kelto.hpp needs C++17 or later (-std=c++17, /std:c++17); C and older C++ use kelto.h"
#else

#include "kelto.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define KELTO_HPP_EXCEPTIONS 1
#include <exception>
#endif

namespace Kelto {

// The name of a result code ("KELTO_NOTFOUND"), or "KELTO_?" for a code the library lacks.
inline const char *code_name(int code) noexcept {
    return kelto_result_name(code);
}

// The outcome of one call. ok() looks at the code only: a successful command text may still
// have logged lines (a command's usage error, for instance), and message() holds them.
class [[nodiscard]] Status {
  public:
    Status() = default;
    explicit Status(int code, std::string message = std::string())
        : code_(code), message_(std::move(message)) {}

    bool ok() const noexcept { return code_ == KELTO_OK; }
    explicit operator bool() const noexcept { return ok(); }
    int code() const noexcept { return code_; }
    // Lines the call added to the handle's error log, each ending in "\n" (or a line of this
    // header's own for a failure found before the library was called).
    const std::string &message() const noexcept { return message_; }

  private:
    int code_ = KELTO_OK;
    std::string message_;
};

// A Status with a value. Invariant (of every Result this header makes): when the status is not
// ok, the value is a default T.
template <typename T> class [[nodiscard]] Result {
  public:
    Result(T value, Status status = Status())
        : value_(std::move(value)), status_(std::move(status)) {}
    Result(Status status) : status_(std::move(status)) {}

    bool ok() const noexcept { return status_.ok(); }
    explicit operator bool() const noexcept { return ok(); }
    const Status &status() const noexcept { return status_; }
    int code() const noexcept { return status_.code(); }

    // A temporary Result hands its value out by value, so that nothing refers into it after
    // the full expression (for (auto &v : db.exec(t).value().as_array()) is safe); -> on a
    // temporary would point into it and is not offered.
    T &value() &noexcept { return value_; }
    const T &value() const &noexcept { return value_; }
    T value() && { return std::move(value_); }
    T &operator*() &noexcept { return value_; }
    const T &operator*() const &noexcept { return value_; }
    T operator*() && { return std::move(value_); }
    T *operator->() &noexcept { return &value_; }
    const T *operator->() const &noexcept { return &value_; }
    T *operator->() && = delete;

  private:
    T value_{};
    Status status_;
};

// ------------------------------------------------------------------------------ values

// A value as commands take and return it. Strings are byte strings (NUL bytes allowed).
class Value {
  public:
    using Array = std::vector<Value>;
    // In the order of the alternatives below.
    enum class Type { Null, Bool, Int, Real, String, Array };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(std::in_place_type<bool>, b) {}
    // Every integer type but bool is stored as a 64-bit integer.
    template <typename I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Value(I i) noexcept : data_(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(i)) {}
    Value(double d) noexcept : data_(std::in_place_type<double>, d) {}
    // A null pointer makes a null value.
    Value(const char *s) {
        if (s != nullptr)
            data_.emplace<std::string>(s);
    }
    Value(std::string_view s) : data_(std::in_place_type<std::string>, s) {}
    Value(std::string s) noexcept : data_(std::in_place_type<std::string>, std::move(s)) {}
    Value(Array a) noexcept : data_(std::in_place_type<Array>, std::move(a)) {}

    Type type() const noexcept { return static_cast<Type>(data_.index()); }
    bool is_null() const noexcept { return type() == Type::Null; }
    bool is_bool() const noexcept { return type() == Type::Bool; }
    bool is_int() const noexcept { return type() == Type::Int; }
    bool is_real() const noexcept { return type() == Type::Real; }
    bool is_string() const noexcept { return type() == Type::String; }
    bool is_array() const noexcept { return type() == Type::Array; }

    // The content when the type matches, else the fallback (no conversion between types).
    // A temporary Value hands strings and arrays out by value.
    bool as_bool(bool fallback = false) const noexcept { return get(fallback); }
    std::int64_t as_int(std::int64_t fallback = 0) const noexcept { return get(fallback); }
    double as_real(double fallback = 0.0) const noexcept { return get(fallback); }
    const std::string &as_string() const &noexcept { return get(empty<std::string>()); }
    std::string as_string() && { return take<std::string>(); }
    const Array &as_array() const &noexcept { return get(empty<Array>()); }
    Array as_array() && { return take<Array>(); }

    // The content as T (bool, std::int64_t, double, std::string or Array), or null.
    template <typename T> const T *get_if() const &noexcept { return std::get_if<T>(&data_); }
    template <typename T> const T *get_if() const && = delete;

    friend bool operator==(const Value &a, const Value &b) { return a.data_ == b.data_; }
    friend bool operator!=(const Value &a, const Value &b) { return !(a == b); }

  private:
    template <typename T> const T &get(const T &fallback) const noexcept {
        const T *p = std::get_if<T>(&data_);
        return p ? *p : fallback;
    }
    template <typename T> T take() noexcept {
        T *p = std::get_if<T>(&data_);
        return p ? std::move(*p) : T();
    }
    template <typename T> static const T &empty() noexcept {
        static const T sEmpty;
        return sEmpty;
    }

    std::variant<std::monostate, bool, std::int64_t, double, std::string, Array> data_;
};

// The arguments of a host command.
using Args = Value::Array;

// Arrays nested deeper than this read as empty arrays (the library's JSON text stops there
// too), so that an array that contains itself reads as a finite tree.
constexpr int max_nesting = 32;

namespace detail {

inline bool too_long(std::string_view s) noexcept {
    return s.size() > static_cast<std::size_t>(INT_MAX);
}
inline bool has_nul(std::string_view s) noexcept {
    return s.find('\0') != std::string_view::npos;
}
// True when the text holds no command: only white space and ";" separators.
inline bool no_command(std::string_view text) noexcept {
    return text.find_first_not_of(" \t\n\v\f\r;") == std::string_view::npos;
}
// Bytes for the C functions, which take null for nothing at all.
inline const char *bytes(std::string_view s) noexcept {
    return s.empty() ? "" : s.data();
}

// Runs body and gives its result; an exception (possible only when the host builds with them)
// must not cross the library's C frames, so it becomes fallback(its text).
template <typename Body, typename Fallback> int contain(Body &&body, Fallback &&fallback) noexcept {
#ifdef KELTO_HPP_EXCEPTIONS
    try {
        return body();
    } catch (const std::exception &e) {
        return fallback(e.what());
    } catch (...) {
        return fallback("unknown exception");
    }
#else
    (void)fallback;
    return body();
#endif
}

inline Value read_value(kelto_value *v, int depth);

struct ArrayReader {
    Value::Array *out;
    int depth;
};

inline int read_element(kelto_value *v, void *user) {
    auto *r = static_cast<ArrayReader *>(user);
    return contain(
        [&] {
            r->out->push_back(read_value(v, r->depth));
            return 0;
        },
        [](const char *) { return 1; });
}

// A copy of v; v itself is left as it is (only the getter of its own type is called).
inline Value read_value(kelto_value *v, int depth) {
    if (v == nullptr || kelto_value_is_null(v))
        return Value();
    if (kelto_value_is_bool(v))
        return Value(kelto_value_to_bool(v) != 0);
    if (kelto_value_is_int(v))
        return Value(static_cast<std::int64_t>(kelto_value_to_int64(v)));
    if (kelto_value_is_float(v))
        return Value(kelto_value_to_double(v));
    if (kelto_value_is_string(v)) {
        int n = 0;
        const char *z = kelto_value_to_string(v, &n);
        return Value(std::string(z, static_cast<std::size_t>(n)));
    }
    Value::Array items;
    if (kelto_value_is_array(v) && depth < max_nesting) {
        items.reserve(kelto_array_count(v));
        ArrayReader r{&items, depth + 1};
        if (kelto_array_walk(v, read_element, &r) != KELTO_OK)
            items.clear();
    }
    return Value(std::move(items));
}

// Sets the scalar out to the scalar v (arrays are built by make_value).
inline int set_scalar(kelto_value *out, const Value &v) {
    (void)kelto_value_null(out);
    switch (v.type()) {
    case Value::Type::Null: return KELTO_OK;
    case Value::Type::Bool: return kelto_value_bool(out, v.as_bool() ? 1 : 0);
    case Value::Type::Int: return kelto_value_int64(out, v.as_int());
    case Value::Type::Real: return kelto_value_double(out, v.as_real());
    case Value::Type::String:
        if (too_long(v.as_string()))
            return KELTO_LIMIT;
        return kelto_value_string(out, bytes(v.as_string()),
                                  static_cast<int>(v.as_string().size()));
    case Value::Type::Array: break;
    }
    return KELTO_INVALID;
}

// A temporary value of the call holding v, or null with *rc set.
inline kelto_value *make_value(kelto_context *ctx, const Value &v, int *rc) {
    kelto_value *out = v.is_array() ? kelto_context_new_array(ctx) : kelto_context_new_scalar(ctx);
    if (out == nullptr) {
        *rc = KELTO_NOMEM;
        return nullptr;
    }
    *rc = v.is_array() ? KELTO_OK : set_scalar(out, v);
    for (const Value &item : v.as_array()) {
        kelto_value *p = make_value(ctx, item, rc);
        if (p == nullptr)
            break;
        *rc = kelto_array_insert(out, p);
        kelto_context_release_value(ctx, p);
        if (*rc != KELTO_OK)
            break;
    }
    if (*rc == KELTO_OK)
        return out;
    kelto_context_release_value(ctx, out);
    return nullptr;
}

inline int set_result(kelto_context *ctx, const Value &v) {
    int rc = KELTO_OK;
    kelto_value *p = make_value(ctx, v, &rc);
    if (p == nullptr)
        return rc;
    rc = kelto_result_value(ctx, p);
    kelto_context_release_value(ctx, p);
    return rc;
}

// A registered callable. Invariant: retired is set only while running > 0, by the owner
// giving it up; the last call to return then destroys it.
struct CommandBase {
    virtual ~CommandBase() = default;
    virtual int run(kelto_context *ctx, int argc, kelto_value **argv) = 0;
    int running = 0;
    bool retired = false;
};

// Destroys c now, or when its running calls have returned.
inline void retire(std::unique_ptr<CommandBase> c) noexcept {
    if (c && c->running > 0) {
        c->retired = true;
        (void)c.release();
    }
}

// What a Database owns, on the heap so that guards and commands keep pointing at it while the
// Database object moves. Invariant: db is a live handle or null; logSeen is the length of the
// handle's error log already handed out in a Status.
struct State {
    kelto *db = nullptr;
    std::size_t logSeen = 0;
    std::map<std::string, std::unique_ptr<CommandBase>, std::less<>> commands;

    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { (void)close(); }

    int close() noexcept {
        const int rc = db ? kelto_close(db) : KELTO_OK;
        db = nullptr;
        for (auto &c : commands)
            retire(std::move(c.second));
        commands.clear();
        return rc;
    }

    // The status of rc with the log's lines that no Status carried yet.
    Status status(int rc) {
        const char *z = nullptr;
        int n = 0;
        std::string lines;
        if (db && kelto_config(db, KELTO_CFG_READ_ERRORS, &z, &n) == KELTO_OK && z &&
            static_cast<std::size_t>(n) > logSeen) {
            lines.assign(z + logSeen, static_cast<std::size_t>(n) - logSeen);
            logSeen = static_cast<std::size_t>(n);
        }
        return Status(rc, std::move(lines));
    }
};

} // namespace detail

// ------------------------------------------------------------------------------ commands

// The call of a host command, passed to callables that take it.
class Context {
  public:
    explicit Context(kelto_context *ctx) noexcept : ctx_(ctx) {}

    // A line "NAME: -Error- text" (or -Warning-, -Notice-) in the handle's error log; the
    // command goes on and its text with it.
    void error(std::string_view text) { log(KELTO_MSG_ERROR, text); }
    void warning(std::string_view text) { log(KELTO_MSG_WARNING, text); }
    void notice(std::string_view text) { log(KELTO_MSG_NOTICE, text); }
    // Logs text as an error (when not empty) and stops the rest of the command text once the
    // callable returns: the text's result is KELTO_ABORT.
    void abort(std::string_view text = std::string_view()) {
        if (!text.empty())
            error(text);
        aborted_ = true;
    }
    bool aborted() const noexcept { return aborted_; }
    kelto_context *raw() const noexcept { return ctx_; }

  private:
    void log(int kind, std::string_view text) {
        const std::string line(text);
        (void)kelto_context_throw_error(ctx_, kind, line.c_str());
    }

    kelto_context *ctx_;
    bool aborted_ = false;
};

namespace detail {

template <typename F> decltype(auto) call_command(F &f, Context &ctx, Args &args) {
    if constexpr (std::is_invocable_v<F &, Context &, Args &>) {
        return f(ctx, args);
    } else if constexpr (std::is_invocable_v<F &, Args &>) {
        return f(args);
    } else {
        static_assert(std::is_invocable_v<F &>,
                      "a host command takes (Kelto::Context &, Kelto::Args &), (Kelto::Args &) "
                      "or nothing");
        return f();
    }
}

template <typename F> struct Command final : CommandBase {
    template <typename G> explicit Command(G &&g) : fn(std::forward<G>(g)) {}

    int run(kelto_context *ctx, int argc, kelto_value **argv) override {
        Args args;
        args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
        for (int i = 0; i < argc; i++)
            args.push_back(read_value(argv[i], 0));
        Context call(ctx);
        using R = decltype(call_command(fn, call, args));
        int rc = KELTO_OK;
        if constexpr (std::is_void_v<R>) {
            call_command(fn, call, args);
        } else {
            static_assert(std::is_constructible_v<Value, R>,
                          "a host command returns void or something a Kelto::Value is made of");
            rc = set_result(ctx, Value(call_command(fn, call, args)));
        }
        if (rc != KELTO_OK)
            call.error(std::string("cannot set the result: ") + code_name(rc));
        return call.aborted() ? KELTO_ABORT : KELTO_OK;
    }

    F fn;
};

inline int run_command(kelto_context *ctx, int argc, kelto_value **argv) {
    auto *cmd = static_cast<CommandBase *>(kelto_context_user_data(ctx));
    ++cmd->running;
    const int rc = contain([&] { return cmd->run(ctx, argc, argv); },
                           [&](const char *what) {
                               (void)kelto_context_throw_error(ctx, KELTO_MSG_ERROR, what);
                               return KELTO_ABORT;
                           });
    if (--cmd->running == 0 && cmd->retired)
        delete cmd;
    return rc;
}

struct Collector {
    std::string *out;
    bool failed;
};

inline int collect(const void *data, unsigned int n, void *user) {
    auto *c = static_cast<Collector *>(user);
    return contain(
        [&] {
            c->out->append(static_cast<const char *>(data), n);
            return 0;
        },
        [&](const char *) {
            c->failed = true;
            return 1;
        });
}

} // namespace detail

// ------------------------------------------------------------------------------ transactions

// Rolls the handle's open write transaction back when it goes out of scope without commit().
// What ran before begin() in the same implicit transaction goes with it. An in-memory
// database has no journal: rolling back leaves it as it is.
class Transaction {
  public:
    Transaction() noexcept = default;
    Transaction(Transaction &&o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Transaction &operator=(Transaction &&o) noexcept {
        if (this != &o) {
            (void)rollback();
            state_ = std::exchange(o.state_, nullptr);
        }
        return *this;
    }
    ~Transaction() { (void)rollback(); }

    bool active() const noexcept { return state_ != nullptr; }
    // On success the guard is done; on failure it stays active and rolls back at scope end.
    Status commit() {
        if (state_ == nullptr)
            return Status(KELTO_INVALID, "the transaction has ended\n");
        Status st = state_->status(kelto_commit(state_->db));
        if (st.ok())
            state_ = nullptr;
        return st;
    }
    // Rolls back now; the guard is done whatever the result. Nothing for an inactive guard.
    Status rollback() {
        if (state_ == nullptr)
            return Status();
        detail::State *s = std::exchange(state_, nullptr);
        return s->status(kelto_rollback(s->db));
    }

  private:
    friend class Database;
    explicit Transaction(detail::State *state) noexcept : state_(state) {}

    detail::State *state_ = nullptr;
};

// ------------------------------------------------------------------------------ database

class Database {
  public:
    // A closed database: every call returns KELTO_CORRUPT.
    Database() noexcept = default;
    Database(Database &&) noexcept = default;
    // Closes this database (committing) before taking the other one's handle.
    Database &operator=(Database &&) noexcept = default;

    // A database file, or ":mem:" (also ":memory:" or "") for an in-memory one.
    static Result<Database> open(std::string_view path = ":mem:") {
        if (detail::has_nul(path))
            return Status(KELTO_INVALID, "NUL byte in the path\n");
        std::unique_ptr<detail::State> s(new (std::nothrow) detail::State);
        if (!s)
            return Status(KELTO_NOMEM);
        const int rc = kelto_open(&s->db, std::string(path).c_str());
        if (rc != KELTO_OK)
            return Status(rc);
        return Database(std::move(s));
    }

    bool is_open() const noexcept { return state_ != nullptr; }
    // The C handle, for the functions this header does not wrap; null when closed.
    kelto *handle() const noexcept { return state_ ? state_->db : nullptr; }

    // Commits (or rolls back when the handle asks for it) and closes; the database is then
    // closed whatever the result. The handle's log goes with it, so the Status has only a code.
    Status close() {
        std::unique_ptr<detail::State> s = std::move(state_);
        return Status(s ? s->close() : KELTO_OK);
    }

    // Runs command text (several commands separated by ";") and gives the last command's
    // result: null for a text without a command.
    Result<Value> exec(std::string_view text) {
        if (detail::too_long(text))
            return Status(KELTO_LIMIT, "command text too long\n");
        Status st =
            status(kelto_exec(handle(), detail::bytes(text), static_cast<int>(text.size())));
        if (!st.ok() || detail::no_command(text))
            return st;
        kelto_value *v = nullptr;
        (void)kelto_exec_result(handle(), &v);
        return Result<Value>(detail::read_value(v, 0), std::move(st));
    }

    // Ends the handle's open write transaction (changes start one implicitly).
    Status commit() { return status(kelto_commit(handle())); }
    Status rollback() { return status(kelto_rollback(handle())); }
    // Copies a WAL-mode database's log into its file (see kelto_checkpoint()).
    Status checkpoint() { return status(kelto_checkpoint(handle())); }
    // A write transaction under a guard that rolls it back unless committed.
    Result<Transaction> begin() {
        Status st = status(kelto_begin(handle()));
        if (!st.ok())
            return st;
        return Result<Transaction>(Transaction(state_.get()), std::move(st));
    }

    // Raw records: keys of 1 byte or more, data of any bytes.
    Status store(std::string_view key, std::string_view data) {
        return write(kelto_kv_store, key, data);
    }
    Status append(std::string_view key, std::string_view data) {
        return write(kelto_kv_append, key, data);
    }
    // The record's data, or no value (and an ok status) when there is no such record.
    Result<std::optional<std::string>> fetch(std::string_view key) {
        if (detail::too_long(key))
            return key_too_long();
        std::string data;
        detail::Collector c{&data, false};
        int rc = kelto_kv_fetch_callback(handle(), detail::bytes(key), static_cast<int>(key.size()),
                                         detail::collect, &c);
        if (c.failed)
            rc = KELTO_NOMEM;
        if (rc == KELTO_NOTFOUND)
            return Result<std::optional<std::string>>(std::nullopt, status(KELTO_OK));
        Status st = status(rc);
        if (!st.ok())
            return st;
        return Result<std::optional<std::string>>(std::move(data), std::move(st));
    }
    // true when the record was there and is gone, false when there was none.
    Result<bool> erase(std::string_view key) {
        if (detail::too_long(key))
            return key_too_long();
        const int rc = kelto_kv_delete(handle(), detail::bytes(key), static_cast<int>(key.size()));
        if (rc == KELTO_NOTFOUND)
            return Result<bool>(false, status(KELTO_OK));
        Status st = status(rc);
        return st.ok() ? Result<bool>(true, std::move(st)) : Result<bool>(std::move(st));
    }

    // Registers fn as the command name (replacing a command of that name). See the top of
    // this file for the callable's forms and its lifetime.
    template <typename F> Status register_command(std::string_view name, F &&fn) {
        using Holder = detail::Command<std::decay_t<F>>;
        if (!state_)
            return Status(KELTO_CORRUPT);
        if (detail::has_nul(name))
            return Status(KELTO_INVALID, "NUL byte in the command name\n");
        std::unique_ptr<detail::CommandBase> cmd(new (std::nothrow) Holder(std::forward<F>(fn)));
        if (!cmd)
            return Status(KELTO_NOMEM);
        std::string key(name);
        Status st =
            status(kelto_register_command(state_->db, key.c_str(), detail::run_command, cmd.get()));
        if (st.ok()) {
            std::unique_ptr<detail::CommandBase> &slot = state_->commands[key];
            detail::retire(std::move(slot));
            slot = std::move(cmd);
        }
        return st;
    }
    Status delete_command(std::string_view name) {
        if (!state_)
            return Status(KELTO_CORRUPT);
        const std::string key(name);
        Status st = status(kelto_delete_command(state_->db, key.c_str()));
        const auto it = state_->commands.find(key);
        if (it != state_->commands.end()) {
            detail::retire(std::move(it->second));
            state_->commands.erase(it);
        }
        return st;
    }

  private:
    explicit Database(std::unique_ptr<detail::State> s) noexcept : state_(std::move(s)) {}

    Status status(int rc) { return state_ ? state_->status(rc) : Status(rc); }
    static Status key_too_long() { return Status(KELTO_LIMIT, "key too long\n"); }

    Status write(int (*fn)(kelto *, const void *, int, const void *, kelto_int64),
                 std::string_view key, std::string_view data) {
        if (detail::too_long(key))
            return key_too_long();
        return status(fn(handle(), detail::bytes(key), static_cast<int>(key.size()),
                         detail::bytes(data), static_cast<kelto_int64>(data.size())));
    }

    std::unique_ptr<detail::State> state_;
};

} // namespace Kelto

#undef KELTO_HPP_EXCEPTIONS

#endif /* C++17 */

#endif /* KELTO_HPP */
