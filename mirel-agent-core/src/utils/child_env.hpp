#pragma once
// The environment of child processes: the variables passed on to a child whose environment is
// cleared, the PATH such a child gets, and the application's log directory. All read the
// environment table (the process table by default), never `environ`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/env.hpp"
#include "base/process/path_list.hpp"

namespace mirel_agent_core {

// The log filter variable of the logger (the runner runs in-process and reads the same one).
inline constexpr std::string_view kLogFilterVar = "MIREL_LOG";

// The names passed on, in this order.
const std::vector<std::string_view>& passthrough_env_names();

// (name, value) for every passthrough name that is set with a valid UTF-8 value, in list order.
std::vector<std::pair<std::string, std::string>> collect_passthrough_env(
    const base::EnvTable& env = base::process_env());

// The PATH for children: the pieces of MIREL_APP_RUNTIME_PATH (trimmed, empty ones skipped),
// the directories of python3, node, git and go as found on the current PATH, then /bin,
// /usr/bin and /usr/local/bin when they exist; each directory once, first occurrence kept.
std::string build_child_path(const base::EnvTable& env = base::process_env());

// Appends the directory of `tool` found on the PATH of `env`, unless it is already there.
void add_tool_dir(base::ChildPath& path, std::string_view tool,
                  const base::EnvTable& env = base::process_env());

// <per-user data directory>/mirel-agent/logs; the data directory is XDG_DATA_HOME (absolute),
// else ~/.local/share, else "." when there is no home. Not created here.
std::filesystem::path app_log_dir(const base::EnvTable& env = base::process_env());

// A registry, index, proxy or server address for log lines: its user information "****" (also in
// an address without a scheme, "user:pw@host"), control characters escaped.
std::string address_for_log(std::string_view address);

// The value of `name` when set and valid UTF-8.
std::optional<std::string> env_text(const base::EnvTable& env, std::string_view name);

}  // namespace mirel_agent_core
