#pragma once
// The IPC dispatcher: every call of the web UI (application commands and `plugin:…` commands)
// goes through one table of named handlers.
//
//   zudad::Dispatcher d(rt);
//   d.add_inline("system_greet", [](const zudad::Args& a) -> base::Result<nlohmann::json> {
//       auto name = a.required<std::string>("name");
//       if (!name) return std::unexpected(name.error());
//       return "Hello, " + *name + "!";
//   });
//   d.add("read_logs", [](zudad::Args a) -> boost::asio::awaitable<base::Result<nlohmann::json>> {
//       auto count = a.optional<std::uint32_t>("count");   // missing or null: nullopt
//       ...
//   });
//   auto answer = co_await d.invoke("read_logs", {{"count", 10}});
//
// A command that reads arguments names their keys when it is registered (`d.add("read_logs",
// {"count"}, …)`); reading a key it did not name fails the call, so the names the table declares
// (and `arg_keys` reports, e.g. to the page's contract test) are the names the handlers read.
//
// Inline handlers run on the calling thread before dispatch() returns (cheap work only); task
// handlers run as tasks of the runtime, any number at once. The answer's error text is exactly
// what the page receives as the rejection. Argument readers are strict: no conversion between
// strings, numbers and booleans; an integer must fit its type.
//
// The table is filled before serving and read-only afterwards. Handlers (and what their lambdas
// capture) live as long as the dispatcher, which must outlive every task it started.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace base {
class Runtime;
}

namespace zudad {

using Json = nlohmann::ordered_json;  // answers keep their records' key order

// The arguments of one call: the JSON payload (normally an object keyed in lower camel case), or
// a raw byte payload, which carries no named arguments.
class Args {
  public:
    Args(std::string command, Json payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}
    static Args bytes(std::string command) { return Args(std::move(command)); }

    const std::string& command() const noexcept { return command_; }
    bool is_bytes() const noexcept { return !payload_.has_value(); }
    // The payload as sent (null for a byte payload).
    const Json& payload() const noexcept;

    // Supported T: std::string, bool, std::uint16_t (port), std::uint32_t (count),
    // std::uint64_t, std::int64_t, double, std::vector<std::string>, Json (any value but a
    // missing one). A failure's text is the whole rejection:
    //   "invalid args `K` for command `C`: command C missing required key K"
    //   "invalid args `K` for command `C`: invalid type: string \"true\", expected a boolean"
    template <class T>
    base::Result<T> required(std::string_view key) const;
    // Missing or null: nullopt.
    template <class T>
    base::Result<std::optional<T>> optional(std::string_view key) const;

  private:
    friend class Dispatcher;
    explicit Args(std::string command) : command_(std::move(command)) {}
    std::string command_;
    std::optional<Json> payload_;
    // The keys the command declared (set by the dispatcher); null: not checked.
    const std::vector<std::string>* declared_ = nullptr;
};

// "invalid args `K` for command `C`: {message}".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message);
// "Command {} not found".
std::string command_not_found_text(std::string_view command);

enum class CommandMode { Inline, Task };

class Dispatcher {
  public:
    using Answer = base::Result<Json>;
    using InlineHandler = std::function<Answer(const Args&)>;
    using TaskHandler = std::function<boost::asio::awaitable<Answer>(Args)>;
    // Receives the one answer of a call; called on the dispatching thread (inline commands,
    // unknown names) or on a runtime thread (task commands).
    using Responder = std::function<void(Answer)>;
    using ArgKeys = std::vector<std::string>;

    explicit Dispatcher(base::Runtime& rt);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Registers a command; a second registration of a name replaces the first (keeping its place
    // in names()).
    // Without `keys` the command takes no arguments.
    void add_inline(std::string name, InlineHandler handler);
    void add_inline(std::string name, ArgKeys keys, InlineHandler handler);
    void add(std::string name, TaskHandler handler);
    void add(std::string name, ArgKeys keys, TaskHandler handler);

    bool has(std::string_view name) const;
    std::optional<CommandMode> mode(std::string_view name) const;
    // The argument keys a command declared, in their order; null for an unknown name.
    const ArgKeys* arg_keys(std::string_view name) const;
    // Registered names in registration order.
    const std::vector<std::string>& names() const noexcept { return order_; }

    // Routes one call. Inline: answers before returning. Task: starts the task and returns at
    // once. An unknown name (matched byte for byte) is answered "Command {} not found" and
    // returns false; every known name returns true whatever the outcome.
    bool dispatch(Args args, Responder respond);

    // The same as a coroutine: the answer of one call.
    boost::asio::awaitable<Answer> invoke(std::string command, Json payload);
    boost::asio::awaitable<Answer> invoke(Args args);

  private:
    struct Entry {
        CommandMode mode;
        InlineHandler inline_handler;
        TaskHandler task_handler;
        ArgKeys keys;
    };
    void put(std::string name, Entry entry);

    base::Runtime& rt_;
    std::unordered_map<std::string, Entry> table_;
    std::vector<std::string> order_;
};

// Turns a typed result into an answer: Result<void> answers null, Result<T> answers json(T)
// (through a to_json overload or nlohmann's adl_serializer).
template <class T>
Dispatcher::Answer to_answer(base::Result<T> result) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else
        return Json(std::move(*result));
}

}  // namespace zudad

// Reads one argument into `var` inside a handler; a failure is returned as the answer at once.
//   ZUDAD_ARG(port, a.required<std::uint16_t>("port"));       // inline handlers
//   ZUDAD_CO_ARG(ids, a.required<std::vector<std::string>>("checkIds"));   // task handlers
#define ZUDAD_ARG(var, expr)  \
    auto var = (expr);        \
    if (!var)                 \
    return std::unexpected(var.error())
#define ZUDAD_CO_ARG(var, expr) \
    auto var = (expr);          \
    if (!var)                   \
    co_return std::unexpected(var.error())
