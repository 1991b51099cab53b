#pragma once
// PATH from the user's login shell. An application started by the desktop inherits a minimal
// environment; these run before any thread exists and change the process PATH, which every
// child started later inherits.
//
// Unlike a plain wait, each shell run is bounded (kLoginShellTimeout): a start-up file that hangs
// gets the shell's whole process group killed and counts as a failed import. Each shell leads a
// session of its own, without a controlling terminal: started from a terminal, an interactive
// shell would otherwise stop itself to wait for that terminal until the bound.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zudad-ozizu-zavavu/startup/env_dump.hpp"

namespace zudad {

inline constexpr std::chrono::milliseconds kLoginShellTimeout{10'000};

// Receives one console line: to standard error (true) or standard output (false).
using ConsoleSink = std::function<void(bool to_stderr, std::string_view line)>;
// Writes to the process's standard streams.
ConsoleSink standard_console();

// `SHELL` when set and valid UTF-8 (an empty value included), else "/bin/zsh".
std::string login_shell_program();

// Runs `$SHELL -ilc '<dump env between markers>'` in the home directory and sets PATH from the
// dumped PATH line (the last one wins). Prints nothing.
base::Result<> import_login_shell_path(std::chrono::milliseconds timeout = kLoginShellTimeout);

// Runs `$SHELL -l -c 'echo $PATH'` and puts its entries (the last non-blank output line, so a
// banner of the start-up files is not taken for PATH) in front of the current PATH (each entry
// once, empty ones dropped); prints the two success lines to `console`.
base::Result<> repair_path_from_login_shell(const ConsoleSink& console,
                                            std::chrono::milliseconds timeout = kLoginShellTimeout);

// The lines start-up writes after the repair: the failure line (the shell's error output in it
// masked), or the read-back of PATH with its nvm entries.
void report_path_fix(const base::Result<>& repaired, const ConsoleSink& console);

// Sets PATH in the environment and in base::process_env(). Only while no other thread runs.
void set_process_path(const std::string& value);

// --- pieces, exposed for tests ---

// From the shell's output: the value of the last "PATH=" line between the first two markers
// (nullopt when there is none); an error holding the whole output when no marker is present.
base::Result<std::optional<std::string>> path_from_env_dump(std::string_view output);

// The shell's entries, then the current ones, each once, empty ones skipped.
std::vector<std::string> merge_path_entries(std::string_view shell_path,
                                            std::string_view current_path);

}  // namespace zudad
