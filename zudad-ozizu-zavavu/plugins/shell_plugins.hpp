#pragma once
// The page's plugin commands that stand in for the desktop framework's facilities: secret,
// opener, process, updater and platform (store and app are registered by the application core).
//
//   plugin:secret|get {account} -> string | null       plugin:secret|set {account, secret}
//   plugin:secret|delete {account}
//   plugin:opener|open_url {url}                        (mailto:, tel:, http://, https://)
//   plugin:process|restart {}                           plugin:process|exit {code}
//   plugin:updater|check {} -> null | {version, currentVersion, date, body}
//   plugin:updater|download_and_install {} -> null, with "updater://progress" events
//   plugin:platform|post_json {baseUrl, path, body} -> {status, body}
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace base {
class Runtime;
}

namespace zudad {

class Dispatcher;
class Gui;
class SecretStore;
class Updater;

struct ShellPluginHost {
    base::Runtime& rt;
    Gui& gui;
    SecretStore& secrets;
    Updater& updater;
    // Reaches the page (and the backend's own listeners); thread-safe.
    std::function<void(std::string event, nlohmann::ordered_json payload)> emit;
};

void register_shell_plugins(Dispatcher& d, ShellPluginHost host);

// The restart of `plugin:process|restart`: the event loop ends (through the normal exit, which
// stops the services), then the process replaces itself with a new start of the same program.
void remember_launch(int argc, char** argv);
bool restart_requested();
// Replaces the process; returns only when that failed (with the reason).
std::string relaunch();

// The page gives a platform call 30 s and says so when it runs out; the backend must not give up
// first, or a platform answering in 20 s fails sign-in and start-up with a transfer error.
inline constexpr std::chrono::seconds kPlatformCallLimit{35};

// POST JSON to baseUrl + path: https, or http to a loopback host; no redirects; kPlatformCallLimit;
// answers of at most 1 MiB. {status, body}: body is the parsed JSON answer or null. Blocking.
// Both ways the members keep their order: the page's body as written, the platform's answer as sent.
base::Result<nlohmann::ordered_json> platform_post_json(const std::string& base_url,
                                                        const std::string& path,
                                                        const nlohmann::ordered_json& body);

}  // namespace zudad
