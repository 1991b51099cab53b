#pragma once
// The one way npm runs, whoever asks: the agent installer (npm or pnpm -g), the dependency
// catalogue's global tools and the application's private packages (npm's script under the
// bundled Node.js). What differs between them is an option of the run: the program and its
// arguments, npm's environment, the registry and the time limit. npm leads a process group of
// its own with no input, and a run past its limit has the whole group killed.
//
//   NpmRun run{"npm", {"install", "-g", "pkg"}, env, kMirrorNpmRegistry, limits.tool};
//   auto out = co_await run_npm(std::move(run));   // CommandOutput, any exit status
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/process/command.hpp"
#include "base/process/env.hpp"

namespace agent_config {

// The public registry, for the one package that must come from it whatever the user set.
inline constexpr std::string_view kPublicNpmRegistry = "https://registry.npmjs.org/";
// The mirror the application's installs use unless the user names another registry.
inline constexpr std::string_view kMirrorNpmRegistry = "https://registry.npmmirror.com/";

// How long each kind of run may take. A hung npm would otherwise hold an agent launch or a page
// request forever; the global installs download whole packages, the private ones come from the
// tarball cache.
struct NpmTimeLimits {
    std::chrono::milliseconds agent_install{std::chrono::minutes(10)};  // -g install, update
    std::chrono::milliseconds agent_query{std::chrono::seconds(60)};    // -g list
    std::chrono::milliseconds tool{std::chrono::minutes(20)};  // every run on a catalogue tool
    std::chrono::milliseconds pack{std::chrono::seconds(60)};
    std::chrono::milliseconds local_install{std::chrono::seconds(120)};
    std::chrono::milliseconds view{std::chrono::seconds(30)};

    static NpmTimeLimits current();
    // Tests shorten them; NpmTimeLimits{} puts the defaults back.
    static void set_for_tests(NpmTimeLimits limits);
};

struct NpmRun {
    std::string program = "npm";  // looked up on the PATH of `env` unless it holds a '/'
    std::vector<std::string> args;
    base::EnvMap env;  // npm's whole environment
    // Added after `args` as "--registry" and the address, or as one "--registry=<address>"
    // argument with `registry_joined`.
    std::optional<std::string> registry;
    bool registry_joined = false;
    std::chrono::milliseconds time_limit{};

    // `args` with the registry options.
    std::vector<std::string> full_args() const;
    base::ProcessSpec process() const;
};

// Runs npm to its end with its output captured. A non-zero exit is a result; failing to start,
// the time limit (the group killed) and cancellation are errors. The output and the error texts
// show every URL's user information masked.
boost::asio::awaitable<base::Result<base::CommandOutput, base::CommandError>> run_npm(NpmRun run);
// The same for blocking threads.
base::Result<base::CommandOutput, base::CommandError> run_npm_blocking(NpmRun run);

}  // namespace agent_config
