/*
 * Brings the PATH of the user's login shell into this process, since a program started from a
 * desktop often inherits a shorter one. import_login_shell_path and repair_path_from_login_shell
 * both run the shell through run_shell, cut the PATH out of its output and store it with
 * set_process_path. The import reads an environment dump and replaces PATH; the repair reads an
 * echoed line and merges it with the current entries. report_path_fix changes nothing: it reads
 * PATH back and prints the outcome. Both shell runs block the calling thread until the shell ends
 * or the time-out passes.
 */
#include "zudad-ozizu-zavavu/app/login_shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/process/command.hpp"
#include "base/process/env.hpp"
#include "base/util/home.hpp"
#include "base/util/utf8.hpp"

namespace zudad {

namespace {

// Brackets the environment dump, so that text printed by start-up files can be cut away.
// kDumpScript spells out the same text twice, so a change here must be made there too.
constexpr std::string_view kMarker = "_SHELL_ENV_DELIMITER_";
constexpr const char* kDumpScript =
    "echo -n \"_SHELL_ENV_DELIMITER_\"; env; echo -n \"_SHELL_ENV_DELIMITER_\"; exit";

// Runs the shell with captured output; a start failure, a time-out (group killed) or a status
// other than 0 is an error (for the status: the decoded error output).
base::Result<std::string> run_shell(base::ProcessSpec spec, std::chrono::milliseconds timeout,
                                    std::string_view failure_prefix) {
    // With no input, a start-up file that asks a question reads end of file at once instead of
    // waiting for the time-out.
    spec.stdin_mode = base::Stdio::Null;
    spec.stdout_mode = base::Stdio::Pipe;
    spec.stderr_mode = base::Stdio::Pipe;
    auto out = base::run_command_blocking(std::move(spec), timeout);
    if (!out) {
        // The limit is in milliseconds but is reported in whole seconds, so 1500 ms reads as 1 s.
        // The prefix goes before this text and the status text; a start failure is passed on
        // without it.
        if (out.error().kind == base::CommandError::Kind::TimedOut)
            return base::fail("{}login shell did not finish within {} s", failure_prefix,
                              timeout.count() / 1000);
        return base::fail(out.error().message);
    }
    if (!out->status.success())
        return base::fail("{}{}", failure_prefix, base::to_valid_utf8(out->err));
    return base::to_valid_utf8(out->out);
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into `text`, which must outlive them.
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

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A colon is added once something has been written, so the first part must not be empty;
// merge_path_entries drops empty entries beforehand.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += ':';
        out += p;
    }
    return out;
}

}  // namespace

ConsoleSink standard_console() {
    // The line is a view that need not end in a null character, hence fwrite with a length. The
    // flush makes each line appear at once even when the stream is a pipe.
    return [](bool to_stderr, std::string_view line) {
        std::FILE* f = to_stderr ? stderr : stdout;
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

// Writes both the C environment and base::process_env(), so readers of either see the new value.
// setenv must not race with getenv on other threads; bin_main and run call this before the runtime
// is created.
void set_process_path(const std::string& value) {
    ::setenv("PATH", value.c_str(), 1);
    (void)base::process_env().set("PATH", value);
}

// A small state machine that drops terminal control sequences and keeps the text between them. For
// ESC [ 3 1 m A, the ESC enters Esc, "[" enters Csi, "3" and "1" stay there, "m" returns to
// Ground, and only "A" is copied. A sequence still open at the end of the text is dropped.
std::string strip_terminal_escapes(std::string_view text) {
    enum class St { Ground, Esc, EscInter, Csi, Osc, Str };
    St st = St::Ground;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // A byte that starts no valid UTF-8 sequence is taken alone, so the loop always moves
        // forward.
        std::size_t len = base::utf8_sequence_at(text, pos);
        if (len == 0)
            len = 1;
        auto b0 = static_cast<unsigned char>(text[pos]);
        // Code points below U+00A0 matter to the grammar; C1 controls arrive as C2 80..9F.
        unsigned cp = 0x100;
        if (len == 1)
            cp = b0;
        else if (len == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0)
            cp = static_cast<unsigned char>(text[pos + 1]);
        std::string_view ch = text.substr(pos, len);
        pos += len;

        if (cp == 0x18 || cp == 0x1A) {  // CAN, SUB abort any sequence
            st = St::Ground;
            continue;
        }
        // ESC starts a new sequence from any state. This also ends Osc and Str strings closed by
        // ESC and a backslash: the backslash then reaches Esc as a final byte and leads back to
        // Ground.
        if (cp == 0x1B) {
            st = St::Esc;
            continue;
        }
        switch (st) {
            case St::Ground:
                // Newline is the one control character kept, because the callers split the result
                // into lines. Tabs and carriage returns are dropped. Characters from U+00A0 up are
                // copied whole.
                if (cp == '\n')
                    out += '\n';
                else if (cp == 0x9B)
                    st = St::Csi;
                else if (cp == 0x9D)
                    st = St::Osc;
                else if (cp == 0x90 || cp == 0x98 || cp == 0x9E || cp == 0x9F)
                    st = St::Str;
                else if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0))
                    out += ch;
                break;
            case St::Esc:
                // The introducers are tested before the general range, since "[", "]", "P", "X",
                // "^" and "_" are all above 0x30 and would otherwise count as final bytes.
                if (cp == '[')
                    st = St::Csi;
                else if (cp == ']')
                    st = St::Osc;
                else if (cp == 'P' || cp == 'X' || cp == '^' || cp == '_')
                    st = St::Str;
                else if (cp >= 0x20 && cp <= 0x2F)
                    st = St::EscInter;
                else if (cp == '\n')
                    out += '\n';
                else if (cp >= 0x30)
                    st = St::Ground;  // final byte (or something that cannot continue)
                break;
            case St::EscInter:
            case St::Csi: {
                // Digits and ";" are parameters in a Csi sequence but would end an EscInter one,
                // so the final range starts later for Csi. In ESC ( B, "(" enters EscInter and "B"
                // (0x42) ends it.
                const unsigned final_lo = st == St::Csi ? 0x40 : 0x30;
                if (cp == '\n')
                    out += '\n';
                else if (cp >= final_lo && cp <= 0x7E)
                    st = St::Ground;
                else if (cp > 0x7E)
                    st = St::Ground;
                break;
            }
            case St::Osc:
                // Titles and similar strings end with BEL or the one-character terminator.
                // Newlines inside them are dropped, unlike in the states above.
                if (cp == 0x07 || cp == 0x9C)
                    st = St::Ground;
                break;
            case St::Str:
                if (cp == 0x9C)
                    st = St::Ground;
                break;
        }
    }
    return out;
}

// Fails with the whole output as the message when there is no marker, so the caller sees what the
// shell printed instead. A dump without a PATH line is a success holding nullopt.
base::Result<std::optional<std::string>> path_from_env_dump(std::string_view output) {
    auto first = output.find(kMarker);
    if (first == std::string_view::npos)
        return base::fail(std::string(output));
    std::string_view piece = output.substr(first + kMarker.size());
    // Without a closing marker, everything after the first one is used.
    if (auto second = piece.find(kMarker); second != std::string_view::npos)
        piece = piece.substr(0, second);
    // `clean` owns the text that the line views below point into. Escapes go first, as one
    // directly before "PATH=" would spoil the name comparison.
    const std::string clean = base::to_valid_utf8(strip_terminal_escapes(piece));
    std::optional<std::string> path;
    for (auto line : split(clean, '\n')) {
        if (line.empty())
            continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        // The whole name must match, so MANPATH is not taken; when several lines match, the last
        // one wins.
        if (line.substr(0, eq) == "PATH")
            path = std::string(line.substr(eq + 1));
    }
    return path;
}

std::vector<std::string> merge_path_entries(std::string_view shell_path,
                                            std::string_view current_path) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // The shell's entries come first and so win program lookups. "/a:/b" merged with "/b::/c"
    // gives /a, /b, /c: the first occurrence of a duplicate stays, and empty entries go.
    for (auto source : {shell_path, current_path})
        for (auto entry : split(source, ':'))
            if (!entry.empty() && seen.emplace(entry).second)
                out.emplace_back(entry);
    return out;
}

base::Result<> import_login_shell_path(std::chrono::milliseconds timeout) {
    base::ProcessSpec spec;
    spec.program = login_shell_program();
    // The shell is both interactive and a login shell, so PATH changes made in interactive
    // start-up files are seen as well.
    spec.args = {"-ilc", kDumpScript};
    // Oh My Zsh skips its update check when this variable is set, which keeps the start-up short
    // and free of prompts.
    spec.env = base::process_env().merged_with({{"DISABLE_AUTO_UPDATE", "true"}});
    spec.cwd = base::home_dir();
    auto output = run_shell(std::move(spec), timeout, "");
    if (!output)
        return std::unexpected(output.error());
    auto path = path_from_env_dump(*output);
    if (!path)
        return std::unexpected(path.error());
    // The outer result is success or failure, the inner optional is whether PATH was found. If it
    // was not, the process keeps its PATH and the call still succeeds.
    if (*path)
        set_process_path(**path);
    return {};
}

base::Result<> repair_path_from_login_shell(const ConsoleSink& console,
                                            std::chrono::milliseconds timeout) {
    base::ProcessSpec spec;
    spec.program = login_shell_program();
    spec.args = {"-l", "-c", "echo $PATH"};
    spec.env = base::process_env().snapshot();
    auto output = run_shell(std::move(spec), timeout, "Shell command failed: ");
    if (!output)
        return std::unexpected(output.error());
    // Start-up files may print a banner before the echo: the PATH is the last non-blank line.
    const std::string clean = strip_terminal_escapes(*output);
    std::string_view shell_path;
    for (auto line : split(clean, '\n'))
        if (!trim(line).empty())
            shell_path = trim(line);
    // Nothing usable was printed: PATH stays as it is, and this counts as success.
    if (shell_path.empty())
        return {};
    auto current = base::process_env().get("PATH");
    // A current PATH that is not valid UTF-8 counts as empty, leaving the shell's entries alone in
    // the result.
    std::string current_text = current && base::is_valid_utf8(*current) ? *current : "";
    auto entries = merge_path_entries(shell_path, current_text);
    set_process_path(join(entries));
    console(true, "[PATH Fix] Successfully fixed PATH environment");
    console(true, fmt::format("[PATH Fix] New PATH includes: {} entries", entries.size()));
    return {};
}

void report_path_fix(const base::Result<>& repaired, const ConsoleSink& console) {
    if (!repaired) {
        console(true, fmt::format("[PATH Fix] Failed to fix PATH environment: {}",
                                  repaired.error().message));
        return;
    }
    auto path = base::process_env().get("PATH");
    if (!path || !base::is_valid_utf8(*path))
        return;
    const bool has_nvm = path->find(".nvm") != std::string::npos;
    // Counts empty pieces too, so this number can be higher than the entry count of a merged PATH.
    auto pieces = split(*path, ':');
    console(false, fmt::format("[PATH Fix] PATH fixed successfully, has_nvm={}, entries={}",
                               has_nvm, pieces.size()));
    if (!has_nvm)
        return;
    for (auto piece : pieces)
        if (piece.find("nvm") != std::string_view::npos)
            console(false, fmt::format("[PATH Fix]   nvm path: {}", piece));
}

}  // namespace zudad
