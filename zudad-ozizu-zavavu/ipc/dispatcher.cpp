/*
 * Routes a named call to its handler and brings exactly one kind of result back, a JSON value or
 * an error text. dispatch() wraps the responder so that error texts are masked, looks the name up,
 * then either runs the inline handler on the spot or spawns run_task on the runtime. Handlers read
 * arguments through Args, where lookup finds the member and convert<T> checks its type; both
 * failures end as an "invalid args" rejection. invoke() puts a one-shot channel around dispatch()
 * for callers that await. The table has no lock, so registration has to be finished before calls
 * arrive.
 */
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/util/secret_text.hpp"

namespace zudad {

namespace {

// What a call sent that its rejection may quote back (a path, a permission's name): the page's own
// text, never masked as ours. Only the call's own string arguments, bounded.
std::vector<std::string> echoes_of(const Args& args) {
    // Looks at the top level of the payload only; strings inside nested arrays or objects are not
    // collected and stay subject to masking.
    std::vector<std::string> out;
    if (args.is_bytes() || !args.payload().is_object())
        return out;
    for (const auto& [key, value] : args.payload().items()) {
        // The cap counts in payload order and applies before the sort, so a seventeenth string is
        // left out even if it is the longest. It bounds the work of masked_rejection, which
        // searches for each echo again in every round.
        if (out.size() == 16)
            break;
        // Empty strings must stay out: masked_rejection would find one at the current position
        // with length 0 and never move on.
        if (value.is_string() && !value.get_ref<const std::string&>().empty() &&
            value.get_ref<const std::string&>().size() <= 4096)
            out.push_back(value.get<std::string>());
    }
    // The longest first, so one that holds another is kept whole.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

// A rejection as the page gets it: its free text may quote a program's output or a stored
// address, so it is masked as the log would write it, except where it quotes the call itself.
std::string masked_rejection(std::string_view text, const std::vector<std::string>& echoes) {
    // Walks the text from left to right, masking the stretch before each echo and copying the echo
    // as it is. With the echo "/a/b", the text "open /a/b failed" is handled as "open " masked,
    // "/a/b" copied, " failed" masked.
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t at = std::string_view::npos;
        std::size_t len = 0;
        for (const auto& echo : echoes) {
            const std::size_t found = text.find(echo, from);
            // The earliest match wins. On a tie the strict comparison keeps the first in the list,
            // which is the longest: "/a/b" is preferred to "/a" when both start at the same place.
            if (found < at) {
                at = found;
                len = echo.size();
            }
        }
        // Without a further echo `at` is npos, and the minimum turns that into the end of the
        // text, so the whole remainder is masked before the loop ends.
        out += base::mask_secrets_in_line(text.substr(from, std::min(at, text.size()) - from));
        if (at == std::string_view::npos)
            break;
        out.append(text.substr(at, len));
        // Echoes are never empty, so `from` grows in each round and the loop terminates.
        from = at + len;
    }
    return out;
}

// A static object, because Args::payload() returns a reference and a byte payload has no JSON of
// its own to refer to.
const Json& null_json() {
    static const Json null;
    return null;
}

// How a value that does not fit is named in the messages: "string \"x\"", "integer `5`", …
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            std::string text = fmt::format("{}", v.get<double>());
            // Keeps a whole-numbered double recognisable: 5.0 is formatted as "5" and becomes
            // "5.0". Texts with an exponent, and "inf" or "nan", already contain one of these
            // letters and are left alone.
            if (text.find_first_of(".eEn") == std::string::npos)
                text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case Json::value_t::string:
            // dump() adds the quotes and escapes; the replace handler keeps it from throwing on
            // invalid UTF-8 while an error is being described.
            return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "bytes";
        case Json::value_t::discarded:
            break;
    }
    return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Has no general definition, only the specialisations below, so a type without one cannot be
// built. It is declared first because the list conversion calls the string one.
template <class T>
base::Result<T, std::string> convert(const Json& v);

// Distinguishes a wrong type from a wrong range: for a u16, the string "80" is an "invalid type",
// while 70000 exceeds 65535 and gives "invalid value: integer `70000`, expected u16". A float such
// as 5.0 is refused as a type, even though it is whole.
template <class Int>
base::Result<Int, std::string> convert_integer(const Json& v, std::string_view name) {
    // Must come before the signed test, because is_number_integer() is true for unsigned values
    // too; a value above the int64 maximum would otherwise be read as negative.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
        return static_cast<Int>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // Reached by negative numbers and by values built from signed C++ integers. The negative
        // test precedes the cast, which would wrap -1 to a huge number. The one signed target is
        // int64, which holds any value read here, so it needs no check.
        if constexpr (std::is_unsigned_v<Int>) {
            if (n < 0)
                return std::unexpected(
                    fmt::format("invalid value: integer `{}`, expected {}", n, name));
            if (static_cast<std::uint64_t>(n) > std::numeric_limits<Int>::max())
                return std::unexpected(
                    fmt::format("invalid value: integer `{}`, expected {}", n, name));
        }
        return static_cast<Int>(n);
    }
    return std::unexpected(invalid_type(v, name));
}

template <>
base::Result<std::string, std::string> convert<std::string>(const Json& v) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}
template <>
base::Result<bool, std::string> convert<bool>(const Json& v) {
    if (!v.is_boolean())
        return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}
template <>
base::Result<std::uint16_t, std::string> convert<std::uint16_t>(const Json& v) {
    return convert_integer<std::uint16_t>(v, "u16");
}
template <>
base::Result<std::uint32_t, std::string> convert<std::uint32_t>(const Json& v) {
    return convert_integer<std::uint32_t>(v, "u32");
}
template <>
base::Result<std::uint64_t, std::string> convert<std::uint64_t>(const Json& v) {
    return convert_integer<std::uint64_t>(v, "u64");
}
template <>
base::Result<std::int64_t, std::string> convert<std::int64_t>(const Json& v) {
    return convert_integer<std::int64_t>(v, "i64");
}
template <>
base::Result<double, std::string> convert<double>(const Json& v) {
    // Integers are accepted as well, so 5 is read as 5.0; strings and booleans are not.
    if (!v.is_number())
        return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}
template <>
base::Result<std::vector<std::string>, std::string> convert<std::vector<std::string>>(
    const Json& v) {
    if (!v.is_array())
        return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // The first element that is not a string fails the whole list, and the message describes
        // that element without its index: ["a", 5] gives "invalid type: integer `5`, expected a
        // string".
        auto s = convert<std::string>(item);
        if (!s)
            return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}
template <>
base::Result<Json, std::string> convert<Json>(const Json& v) {
    return v;
}

// The payload member K, nullptr when missing; a byte payload is a failure.
base::Result<const Json*> lookup(const Args& args, const std::optional<Json>& payload,
                                 std::string_view key,
                                 const std::vector<std::string>* declared) {
    // Checked before the payload, so an undeclared key fails even if the caller did not send it.
    // `declared` is null for an Args that has not gone through dispatch(), and then no key is
    // refused here.
    if (declared && std::find(declared->begin(), declared->end(), key) == declared->end())
        return base::fail(invalid_args_text(
            args.command(), key,
            fmt::format("command {} declares no argument {}", args.command(), key)));
    if (!payload)
        return base::fail(invalid_args_text(
            args.command(), key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                        "payload",
                        args.command(), key)));
    // An array or a scalar payload counts as one without members: required() reports the key as
    // missing and optional() gives nullopt.
    if (!payload->is_object())
        return nullptr;
    auto it = payload->find(key);
    if (it == payload->end())
        return nullptr;
    // Points into the payload, so it is valid only while the Args lives; the readers convert, and
    // thereby copy, before they return.
    return &*it;
}

Dispatcher::Answer run_inline(const Dispatcher::InlineHandler& handler, const Args& args) {
    // Turns an exception into a rejection, so the caller of dispatch() still gets its answer
    // through the responder.
    try {
        return handler(args);
    } catch (const std::exception& e) {
        return base::fail(e.what());
    }
}

// Takes the handler by value to keep its closure in this frame until the inner coroutine is done;
// captures of a lambda coroutine live in the closure and would dangle without it.
boost::asio::awaitable<Dispatcher::Answer> call_task(Dispatcher::TaskHandler handler,
                                                      Args args) {
    co_return co_await handler(std::move(args));
}

// Kept out of any lambda: g++ 12 loses exceptions caught in a lambda inside a coroutine.
boost::asio::awaitable<void> run_task(Dispatcher::TaskHandler handler, Args args,
                                      Dispatcher::Responder respond) {
    // Only a starting value, since an Answer has to exist before the try block; both the normal
    // path and the catch replace it.
    Dispatcher::Answer answer = base::fail("internal error");
    try {
        answer = co_await call_task(handler, std::move(args));
    } catch (const std::exception& e) {
        answer = base::fail(e.what());
    }
    // Stands outside the try block, so an exception thrown by the responder cannot lead to a
    // second answer for the same call.
    respond(std::move(answer));
}

}  // namespace

const Json& Args::payload() const noexcept {
    return payload_ ? *payload_ : null_json();
}

template <class T>
base::Result<T> Args::required(std::string_view key) const {
    auto found = lookup(*this, payload_, key, declared_);
    if (!found)
        return std::unexpected(std::move(found.error()));
    // Only an absent key is "missing". A key sent as null goes on to convert, so
    // required<std::string> answers "invalid type: null, expected a string", while required<Json>
    // accepts the null.
    if (*found == nullptr)
        return base::fail(invalid_args_text(
            command_, key, fmt::format("command {} missing required key {}", command_, key)));
    auto value = convert<T>(**found);
    if (!value)
        return base::fail(invalid_args_text(command_, key, value.error()));
    return std::move(*value);
}

template <class T>
base::Result<std::optional<T>> Args::optional(std::string_view key) const {
    auto found = lookup(*this, payload_, key, declared_);
    if (!found)
        return std::unexpected(std::move(found.error()));
    // Leniency ends here: a value that is present with the wrong type still fails, and so does any
    // read from a byte payload.
    if (*found == nullptr || (*found)->is_null())
        return std::optional<T>();
    auto value = convert<T>(**found);
    if (!value)
        return base::fail(invalid_args_text(command_, key, value.error()));
    return std::optional<T>(std::move(*value));
}

// The reader templates are defined in this source file, so other sources can link only against the
// instantiations listed here. A new argument type needs a convert specialisation and a line in
// this list.
#define ZUDAD_ARG_TYPE(T)                                                        \
    template base::Result<T> Args::required<T>(std::string_view) const;          \
    template base::Result<std::optional<T>> Args::optional<T>(std::string_view) const;
ZUDAD_ARG_TYPE(std::string)
ZUDAD_ARG_TYPE(bool)
ZUDAD_ARG_TYPE(std::uint16_t)
ZUDAD_ARG_TYPE(std::uint32_t)
ZUDAD_ARG_TYPE(std::uint64_t)
ZUDAD_ARG_TYPE(std::int64_t)
ZUDAD_ARG_TYPE(double)
ZUDAD_ARG_TYPE(std::vector<std::string>)
ZUDAD_ARG_TYPE(Json)
#undef ZUDAD_ARG_TYPE

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message) {
    // The key is printed before the command, although the parameters take the command first.
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string command_not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

Dispatcher::Dispatcher(base::Runtime& rt) : rt_(rt) {}

void Dispatcher::put(std::string name, Entry entry) {
    // The name is passed as an lvalue and copied into the table, which leaves it intact for the
    // move into order_ below. A replaced command is not appended again, so names() holds no
    // duplicates.
    auto [it, inserted] = table_.insert_or_assign(name, std::move(entry));
    (void)it;
    if (inserted)
        order_.push_back(std::move(name));
}

void Dispatcher::add_inline(std::string name, InlineHandler handler) {
    add_inline(std::move(name), {}, std::move(handler));
}

void Dispatcher::add_inline(std::string name, ArgKeys keys, InlineHandler handler) {
    // The handler slot of the other mode stays empty; dispatch() must choose by `mode`, as calling
    // an empty std::function throws.
    put(std::move(name), Entry{CommandMode::Inline, std::move(handler), {}, std::move(keys)});
}

void Dispatcher::add(std::string name, TaskHandler handler) {
    add(std::move(name), {}, std::move(handler));
}

void Dispatcher::add(std::string name, ArgKeys keys, TaskHandler handler) {
    put(std::move(name), Entry{CommandMode::Task, {}, std::move(handler), std::move(keys)});
}

const Dispatcher::ArgKeys* Dispatcher::arg_keys(std::string_view name) const {
    auto it = table_.find(std::string(name));
    // Points into the table entry: it stays valid when further names are added, but registering
    // the same name again changes the list behind it.
    return it == table_.end() ? nullptr : &it->second.keys;
}

bool Dispatcher::has(std::string_view name) const {
    return table_.find(std::string(name)) != table_.end();
}

std::optional<CommandMode> Dispatcher::mode(std::string_view name) const {
    auto it = table_.find(std::string(name));
    if (it == table_.end())
        return std::nullopt;
    return it->second.mode;
}

bool Dispatcher::dispatch(Args args, Responder answer_page) {
    // The echoes are collected now and stored in the responder, because `args` is moved into the
    // task before an answer exists.
    Responder respond = [answer_page = std::move(answer_page),
                         echoes = echoes_of(args)](Answer answer) {
        // Only error texts are masked; a successful answer passes through unchanged.
        if (!answer)
            answer.error().message = masked_rejection(answer.error().message, echoes);
        answer_page(std::move(answer));
    };
    auto it = table_.find(args.command());
    if (it == table_.end()) {
        respond(base::fail(command_not_found_text(args.command())));
        return false;
    }
    const Entry& entry = it->second;
    // A pointer into the table that travels with `args` into the task, which is one reason why the
    // table must not change and must outlive its tasks.
    args.declared_ = &entry.keys;
    if (entry.mode == CommandMode::Inline) {
        respond(run_inline(entry.inline_handler, args));
        return true;
    }
    // The task gets its own copy of the handler; `args` and the responder are moved. The true
    // returned next means that the name was known, not that the command succeeded.
    rt_.spawn(run_task(entry.task_handler, std::move(args), std::move(respond)));
    return true;
}

boost::asio::awaitable<Dispatcher::Answer> Dispatcher::invoke(std::string command, Json payload) {
    Args args(std::move(command), std::move(payload));
    co_return co_await invoke(std::move(args));
}

boost::asio::awaitable<Dispatcher::Answer> Dispatcher::invoke(Args args) {
    auto [tx, rx] = base::oneshot<Answer>();
    // std::function requires a copyable callable, so the sender is shared through a pointer
    // instead of being captured directly.
    auto sender = std::make_shared<base::OneshotSender<Answer>>(std::move(tx));
    // The returned bool can be ignored, since an unknown name also arrives as an answer. An inline
    // command has already sent its answer when the receive below starts.
    dispatch(std::move(args), [sender](Answer answer) { sender->send(std::move(answer)); });
    auto answer = co_await rx.recv();
    // A receive without a value becomes an ordinary rejection, so the awaiting caller has one kind
    // of failure to handle.
    if (!answer)
        co_return base::fail("command ended without an answer");
    co_return std::move(*answer);
}

}  // namespace zudad
