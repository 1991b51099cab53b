/*
 * Answers the page's commands for secrets, opening addresses, exit and restart, updates and
 * platform calls by passing them to the objects in the host. Work that can block runs as a
 * coroutine that waits for the runtime's blocking pool, while opener and process commands answer
 * inline. A restart spans three steps that share the file's globals: remember_launch records how
 * the program was started, the restart command sets a flag and asks the window to exit, and
 * relaunch later replaces the process with the recorded program and arguments.
 */
#include "zudad-ozizu-zavavu/plugins/shell_plugins.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/proc.hpp"
#include "shared_types/json/bounded_parse.hpp"
#include "shared_types/model/secret_mask.hpp"
#include "zudad-ozizu-zavavu/window/gui.hpp"
#include "zudad-ozizu-zavavu/config/app_config.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"
#include "zudad-ozizu-zavavu/plugins/http_client.hpp"
#include "zudad-ozizu-zavavu/plugins/secret_store.hpp"
#include "zudad-ozizu-zavavu/plugins/updater.hpp"

namespace zudad {
namespace {

constexpr const char* kPluginsLog = "zudad::plugins";

// Set by the restart command and read through restart_requested, possibly from different threads,
// hence atomic. Nothing here clears it, because a successful relaunch starts with fresh globals.
std::atomic<bool> g_restart{false};
// Guards both launch values below, so relaunch sees the arguments and the path of the same
// remember_launch call.
std::mutex g_launch_mu;
std::vector<std::string> g_launch_args;
std::string g_launch_exe;

using Answer = Dispatcher::Answer;

// The arguments are taken by value, so they live in the coroutine frame across the wait for the
// blocking pool. An account without an entry is a success with a null answer, which the page can
// tell from a stored empty string.
boost::asio::awaitable<Answer> secret_get(ShellPluginHost& h, Args a) {
    auto account = a.required<std::string>("account");
    if (!account)
        co_return std::unexpected(account.error());
    SecretStore& s = h.secrets;
    const std::string& acc = *account;
    auto got = co_await h.rt.spawn_blocking([&s, &acc] { return s.get(acc); });
    if (!got)
        co_return std::unexpected(got.error());
    co_return *got ? Json(**got) : Json(nullptr);
}

boost::asio::awaitable<Answer> secret_set(ShellPluginHost& h, Args a) {
    auto account = a.required<std::string>("account");
    if (!account)
        co_return std::unexpected(account.error());
    auto secret = a.required<std::string>("secret");
    if (!secret)
        co_return std::unexpected(secret.error());
    SecretStore& s = h.secrets;
    // The worker's lambda holds references only. They stay valid because this coroutine is
    // suspended, with its frame alive, until the worker is done; starting the job without awaiting
    // it would leave them dangling.
    const std::string &acc = *account, &sec = *secret;
    co_return to_answer(co_await h.rt.spawn_blocking([&s, &acc, &sec] { return s.set(acc, sec); }));
}

boost::asio::awaitable<Answer> secret_delete(ShellPluginHost& h, Args a) {
    auto account = a.required<std::string>("account");
    if (!account)
        co_return std::unexpected(account.error());
    SecretStore& s = h.secrets;
    const std::string& acc = *account;
    co_return to_answer(co_await h.rt.spawn_blocking([&s, &acc] { return s.remove(acc); }));
}

boost::asio::awaitable<Answer> updater_check(ShellPluginHost& h, Args) {
    auto found = co_await h.updater.check();
    if (!found)
        co_return std::unexpected(found.error());
    co_return *found ? Json(to_json_value(**found)) : Json(nullptr);
}

boost::asio::awaitable<Answer> updater_install(ShellPluginHost& h, Args) {
    // Built before the co_await: g++ 12 mishandles lambda temporaries inside one.
    UpdateProgress progress = [emit = h.emit](nlohmann::ordered_json event) {
        // The host may carry no emit function, and calling an empty std::function throws, so
        // without one the progress events are dropped.
        if (emit)
            emit("updater://progress", std::move(event));
    };
    auto done = co_await h.updater.download_and_install(std::move(progress));
    co_return to_answer(std::move(done));
}

boost::asio::awaitable<Answer> platform_post(ShellPluginHost& h, Args a) {
    auto base_url = a.required<std::string>("baseUrl");
    if (!base_url)
        co_return std::unexpected(base_url.error());
    auto path = a.required<std::string>("path");
    if (!path)
        co_return std::unexpected(path.error());
    auto body = a.required<Json>("body");
    if (!body)
        co_return std::unexpected(body.error());
    const std::string &u = *base_url, &p = *path;
    const Json& b = *body;
    co_return co_await h.rt.spawn_blocking([&u, &p, &b] { return platform_post_json(u, p, b); });
}

}  // namespace

// Joins the address so that trailing slashes of the base never double up: base "host//" with path
// "a/b" gives "host/a/b", and an empty path leaves just "host". A failed transfer is an error, but
// a completed exchange is a success carrying its HTTP status, so the caller has to look at the
// status itself.
base::Result<nlohmann::ordered_json> platform_post_json(const std::string& base_url,
                                                        const std::string& path,
                                                        const nlohmann::ordered_json& body) {
    std::string url = base_url;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (!path.empty() && path.front() != '/')
        url += '/';
    url += path;
    std::string answer;
    HttpExchange x;
    x.url = url;
    // The replace handler puts U+FFFD in place of invalid UTF-8; with the default strict handler
    // dump would throw on such a string.
    x.post_json = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    x.total_timeout = kPlatformCallLimit;
    x.max_body_bytes = 1 << 20;
    // Collects the answer piece by piece into the local string, so the exchange must finish before
    // this function returns. Returning true asks for the next piece.
    x.sink = [&](const char* d, std::size_t n) {
        answer.append(d, n);
        return true;
    };
    auto status = http_exchange(x);
    if (!status)
        return std::unexpected(status.error());
    auto parsed = shared_types::json::parse_bounded_ordered(answer);
    // An answer that does not parse as JSON, such as an HTML error page, gives a null body and
    // keeps the status, so the caller still learns what the server said.
    return nlohmann::ordered_json{{"status", *status},
                                  {"body", parsed ? *parsed : nlohmann::ordered_json()}};
}

// Call this at start-up, before relaunch can be needed. The path is kept as text, so after an
// update has swapped the installation directory it names the new program in the same place. If the
// executable cannot be determined, argv[0] stands in, and with no arguments at all the path stays
// empty, which relaunch reports as an error.
void remember_launch(int argc, char** argv) {
    std::lock_guard lock(g_launch_mu);
    g_launch_args.assign(argv, argv + argc);
    auto exe = base::current_executable();
    g_launch_exe = exe ? exe->string() : (argc > 0 ? argv[0] : "");
}

bool restart_requested() {
    return g_restart.load();
}

std::string relaunch() {
    std::lock_guard lock(g_launch_mu);
    if (g_launch_exe.empty())
        return "启动参数未记录";
    std::vector<char*> argv;
    for (auto& a : g_launch_args)
        argv.push_back(a.data());
    if (argv.empty())
        argv.push_back(g_launch_exe.data());
    // execv finds the end of the argument list by this null pointer. The other pointers refer to
    // the global strings, which the lock keeps unchanged until the call.
    argv.push_back(nullptr);
    ::execv(g_launch_exe.c_str(), argv.data());
    // Reached only when execv failed, since a successful call does not return. errno is read at
    // once, before another call can overwrite it.
    return std::strerror(errno);
}

// The host moves into one shared object that every handler captures, so it lives as long as the
// last handler. Its members are references, however, so the runtime, window, secret store and
// updater must outlive the dispatcher's use of these handlers.
void register_shell_plugins(Dispatcher& d, ShellPluginHost host) {
    auto h = std::make_shared<ShellPluginHost>(std::move(host));
    d.add("plugin:secret|get", {"account"}, [h](Args a) { return secret_get(*h, std::move(a)); });
    d.add("plugin:secret|set", {"account", "secret"}, [h](Args a) { return secret_set(*h, std::move(a)); });
    d.add("plugin:secret|delete", {"account"}, [h](Args a) { return secret_delete(*h, std::move(a)); });
    d.add_inline("plugin:opener|open_url", {"url"}, [h](const Args& a) -> Answer {
        auto url = a.required<std::string>("url");
        if (!url)
            return std::unexpected(url.error());
        // The check comes before the address reaches the desktop. A refused address is masked in
        // the error text, because it may carry secrets.
        if (!config::opener_url_allowed(*url))
            return base::fail("Not allowed to open url {}", base::mask_secrets_in_address(*url));
        return to_answer(h->gui.open_path(*url));
    });
    d.add_inline("plugin:process|exit", {"code"}, [h](const Args& a) -> Answer {
        auto code = a.optional<std::int64_t>("code");
        if (!code)
            return std::unexpected(code.error());
        // A call without a code exits with 0; a code that cannot be read is answered with an error
        // and the program keeps running.
        h->gui.request_exit(static_cast<int>(code->value_or(0)));
        return Json(nullptr);
    });
    d.add_inline("plugin:process|restart", [h](const Args&) -> Answer {
        MLOG_INFO(kPluginsLog, "[Process] 🔄 应用即将重启");
        // Set before the exit request, so that code running after the event loop has ended already
        // finds the flag.
        g_restart = true;
        h->gui.request_exit(0);
        return Json(nullptr);
    });
    d.add("plugin:updater|check", [h](Args a) { return updater_check(*h, std::move(a)); });
    d.add("plugin:updater|download_and_install",
          [h](Args a) { return updater_install(*h, std::move(a)); });
    d.add("plugin:platform|post_json", {"baseUrl", "path", "body"}, [h](Args a) { return platform_post(*h, std::move(a)); });
}

}  // namespace zudad
