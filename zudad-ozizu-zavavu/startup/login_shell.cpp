/*
 * Asks the user's login shell for its PATH and puts it into this process. import_login_shell_path
 * takes the value from an environment dump as it is, while repair_path_from_login_shell takes the
 * last line of an echo and merges it with the current PATH. Both describe the shell in a
 * ProcessSpec, run it through run_shell and finish in set_process_path, so an earlier failure
 * leaves PATH unchanged. report_path_fix turns the result of the repair into console lines. The
 * environment of the whole process is changed, so the order relative to starting threads matters.
 */
#include "zudad-ozizu-zavavu/startup/login_shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/process/command.hpp"
#include "base/process/env.hpp"
#include "base/process/path_list.hpp"
#include "base/util/home.hpp"
#include "base/util/secret_text.hpp"
#include "base/util/text.hpp"
#include "base/util/utf8.hpp"
#include "zudad-ozizu-zavavu/startup/env_dump.hpp"

namespace zudad {

namespace {

// The marker is spelled out here and must stay equal to kEnvDumpMarker, which scan_env_dump
// searches for; otherwise every import fails as having no marker.
constexpr const char* kDumpScript =
    "echo -n \"_SHELL_ENV_DELIMITER_\"; env; echo -n \"_SHELL_ENV_DELIMITER_\"; exit";

// Runs the shell with captured output; a start failure, a time-out (group killed) or a status
// other than 0 is an error (for the status: the decoded error output).
base::Result<std::string> run_shell(base::ProcessSpec process_spec, std::chrono::milliseconds timeout,
                                    std::string_view failure_prefix) {
    // A start-up file that reads standard input gets end of file at once instead of waiting until
    // the time-out.
    process_spec.stdin_mode = base::Stdio::Null;
    // Started from a terminal, an interactive shell in another group of that terminal's session
    // stops itself (SIGTTIN) to wait for the foreground; without a terminal it does not try.
    process_spec.new_session = true;
    process_spec.stdout_mode = base::Stdio::Pipe;
    process_spec.stderr_mode = base::Stdio::Pipe;
    auto out = base::run_command_blocking(std::move(process_spec), timeout);
    if (!out) {
        // Whole seconds: 10000 ms is shown as 10, and a bound below one second as 0.
        if (out.error().kind == base::CommandError::Kind::TimedOut)
            return base::fail("{}login shell did not finish within {} s", failure_prefix,
                              timeout.count() / 1000);
        return base::fail(out.error().message);
    }
    // A status other than 0 discards the captured standard output, even a complete dump.
    if (!out->status.success())
        return base::fail("{}{}", failure_prefix, base::to_valid_utf8(out->err));
    return base::to_valid_utf8(out->out);
}

// Gives one piece more than there are separators: "a::b" yields "a", "" and "b", and an empty text
// yields one empty piece. The pieces are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find(sep, start);
        out.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos)
            return out;
        start = pos + 1;
    }
}

}  // namespace

ConsoleSink standard_console() {
    return [](bool to_stderr, std::string_view line) {
        std::FILE* f = to_stderr ? stderr : stdout;
        // Written by length because a string_view need not end in a null character. The flush
        // below makes each line appear at once even when the stream is a buffered pipe or file.
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
    };
}

std::string login_shell_program() {
    auto shell = base::process_env().get("SHELL");
    if (!shell || !base::is_valid_utf8(*shell))
        return "/bin/zsh";
    return *shell;
}

// PATH is kept in two places, the C environment and base::process_env(), from which the shell runs
// below build their child's environment. Both must be set, or the two would disagree.
void set_process_path(const std::string& value) {
    ::setenv("PATH", value.c_str(), 1);
    (void)base::process_env().set("PATH", value);
}

base::Result<std::optional<std::string>> path_from_env_dump(std::string_view output) {
    EnvDumpScan scan = scan_env_dump(output);
    // No marker is an error, but markers without a PATH line are a success holding nullopt, which
    // import_login_shell_path takes as "leave PATH alone".
    if (!scan.has_marker)
        return base::fail(std::string(output));
    return std::move(scan.path);
}

std::vector<std::string> merge_path_entries(std::string_view shell_path,
                                            std::string_view current_path) {
    base::ChildPath path;
    // The order sets the precedence: shell "/opt/bin:/usr/bin" and current "/usr/bin:/bin" give
    // /opt/bin, /usr/bin, /bin.
    for (auto source : {shell_path, current_path})
        for (auto entry : split(source, ':'))
            path.add(entry);
    return path.dirs();
}

base::Result<> import_login_shell_path(std::chrono::milliseconds timeout) {
    base::ProcessSpec process_spec;
    process_spec.program = login_shell_program();
    // The "i" makes the shell interactive, so it also reads the start-up files meant for
    // interactive use, where PATH is often extended. The repair below runs without it.
    process_spec.args = {"-ilc", kDumpScript};
    process_spec.env = base::process_env().merged_with({{"DISABLE_AUTO_UPDATE", "true"}});
    process_spec.cwd = base::home_dir();
    auto output = run_shell(std::move(process_spec), timeout, "");
    if (!output)
        return std::unexpected(output.error());
    auto path = path_from_env_dump(*output);
    if (!path)
        return std::unexpected(path.error());
    if (*path)
        set_process_path(**path);
    return {};
}

base::Result<> repair_path_from_login_shell(const ConsoleSink& console,
                                            std::chrono::milliseconds timeout) {
    base::ProcessSpec process_spec;
    process_spec.program = login_shell_program();
    process_spec.args = {"-l", "-c", "echo $PATH"};
    process_spec.env = base::process_env().snapshot();
    auto output = run_shell(std::move(process_spec), timeout, "Shell command failed: ");
    if (!output)
        return std::unexpected(output.error());
    // Start-up files may print a banner before the echo: the PATH is the last non-blank line.
    const std::string clean = strip_terminal_escapes(*output);
    std::string_view shell_path;
    // Each non-blank line replaces the one before, so the last remains. shell_path points into
    // `clean`, which must live until the merge.
    for (auto line : split(clean, '\n'))
        if (!base::trim_ascii(line).empty())
            shell_path = base::trim_ascii(line);
    // A shell that printed nothing usable is not an error: PATH stays as it is and no success line
    // is written.
    if (shell_path.empty())
        return {};
    auto current = base::process_env().get("PATH");
    // A current PATH that is not valid UTF-8 counts as empty, so the result then holds the shell's
    // entries alone.
    std::string current_text = current && base::is_valid_utf8(*current) ? *current : "";
    auto entries = merge_path_entries(shell_path, current_text);
    set_process_path(fmt::format("{}", fmt::join(entries, ":")));
    console(true, "[PATH Fix] Successfully fixed PATH environment");
    // The count is taken after the merge, so repeated and empty entries are not in it.
    console(true, fmt::format("[PATH Fix] New PATH includes: {} entries", entries.size()));
    return {};
}

void report_path_fix(const base::Result<>& repaired, const ConsoleSink& console) {
    if (!repaired) {
        // The shell's own error output, printed before the log (and its mask) exists.
        console(true, fmt::format("[PATH Fix] Failed to fix PATH environment: {}",
                                  base::mask_secrets_in_line(repaired.error().message)));
        return;
    }
    // Read back from base::process_env() instead of being passed in, so the report shows the value
    // in force. An unset or non-UTF-8 PATH ends the report silently.
    auto path = base::process_env().get("PATH");
    if (!path || !base::is_valid_utf8(*path))
        return;
    const bool has_nvm = path->find(".nvm") != std::string::npos;
    auto pieces = split(*path, ':');
    console(false, fmt::format("[PATH Fix] PATH fixed successfully, has_nvm={}, entries={}",
                               has_nvm, pieces.size()));
    if (!has_nvm)
        return;
    // The flag above needs ".nvm" somewhere in PATH. Once it is set, the list takes in each entry
    // containing "nvm", with or without the dot.
    for (auto piece : pieces)
        if (piece.find("nvm") != std::string_view::npos)
            console(false, fmt::format("[PATH Fix]   nvm path: {}", piece));
}

}  // namespace zudad
