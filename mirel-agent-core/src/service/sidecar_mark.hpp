#pragma once
// The mark of the application's sidecars. Every sidecar child (the file server, the LAN proxy,
// the MCP proxy) is started with MIREL_SIDECAR_OF in its environment, first of all its entries,
// and each server the MCP proxy starts gets it through its configuration's `env`; what those
// start inherits it. Its value names the sidecar and the installation (the data directory), so a
// clean-up finds what an earlier run of this installation left by reading /proc alone
// (base::find_own_processes), whatever the process did to its command line, and never takes what
// another installation, another data directory or another test sandbox runs.
//
// Light on purpose: the mains of the application, ipc_harness and the runner drop an inherited
// mark with it before anything else.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/env.hpp"

namespace mirel_agent_core {

inline constexpr std::string_view kSidecarMarkVariable = "MIREL_SIDECAR_OF";

// The sidecars as their marks name them.
inline constexpr std::string_view kFileServerSidecar = "mirel-file-server";
inline constexpr std::string_view kLanproxySidecar = "mirel-lanproxy";
inline constexpr std::string_view kMcpProxySidecar = "mcp-proxy";

// The mark is the sidecars' alone. A program of ours started below one (from a DevTools
// browser, by a program an MCP server launched) inherits it and would hand it to all it starts
// (the runner, the agents, their own DevTools servers and browsers), which the next clean-up
// would then take for the sidecar's. Every program of ours that starts children drops it first
// thing in main, before any thread exists.
void drop_inherited_sidecar_mark();

// Tests keep the services away from processes they did not start: with MIREL_TEST_SANDBOX set to
// an absolute directory, the file server's PID file is read there, the DevTools clean-ups take
// only servers installed inside it, and only an installation inside it has a mark. Unset in
// normal runs.
std::optional<std::filesystem::path> test_sandbox_dir(
    const base::EnvTable& env = base::process_env());

// Whether `path` (absolute, links resolved) may be acted on: inside the test sandbox, or
// anywhere without one.
bool allowed_by_test_sandbox(const std::filesystem::path& path,
                             const base::EnvTable& env = base::process_env());

// The installation of the data directory `data_dir`: the directory with its links resolved. None
// without an absolute directory whose name is valid UTF-8, and under a test sandbox none outside
// it.
std::optional<std::filesystem::path> installation_dir(
    const std::optional<std::string>& data_dir, const base::EnvTable& env = base::process_env());

// The value of `sidecar`'s mark for the installation of `data_dir`: "<sidecar>:<installation>".
// None without an installation.
std::optional<std::string> sidecar_mark(std::string_view sidecar,
                                        const std::optional<std::string>& data_dir,
                                        const base::EnvTable& env = base::process_env());

}  // namespace mirel_agent_core
