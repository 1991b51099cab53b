#pragma once
// Process-wide logging. Modules log through the MLOG_* macros with a target (their module path,
// e.g. "agent_abstraction::launcher::lifecycle"); the filter is checked before the message is
// formatted. Until init_logging() succeeds records go only to installed capture sinks (tests).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log/filter.hpp"
#include "base/log/level.hpp"
#include "base/result.hpp"
#include "base/util/time.hpp"

namespace base::log {

struct LogOptions {
    std::filesystem::path log_dir;                // created with its parents
    std::string file_prefix = "mirel-agent.log";  // files are "<prefix>.YYYY-MM-DD" (UTC)
    bool console = true;
    bool file = true;
    std::FILE* console_stream = nullptr;  // nullptr: standard output
    std::optional<bool> color;            // nullopt: on unless NO_COLOR is set non-empty
    std::optional<Filter> filter;         // nullopt: from the MIREL_LOG environment variable
    std::function<SystemTime()> clock;    // nullptr: system_clock::now
    std::size_t queue_capacity = 128'000;
};

// Installs the logger. Fails (with "[Logger] Failed to initialize logger: ..." also on standard
// error) only when the log directory cannot be created; a log file that cannot be opened leaves
// console-only logging. A second call while a logger is installed fails; shutdown_logging()
// first to replace it. Registers an exit handler that flushes the file queue.
Result<> init_logging(LogOptions options);

// Flushes queued file lines (waiting at most `timeout`) and uninstalls the logger.
// Returns false when the writer did not finish in time.
bool shutdown_logging(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// True when some output (the logger or a capture sink) would take this record.
bool enabled(Level level, std::string_view target) noexcept;

// Sends an already formatted record to every output that takes it (capture sinks included), with
// its secrets masked first (base::mask_secrets_in_line).
void write_record(Level level, std::string_view target, const char* file, int line,
                  std::string_view message);

// Masks an untrusted field's secrets (base::mask_secrets_in_line), then escapes its control
// characters (C0, DEL, C1) and invalid UTF-8 bytes so that it cannot start a fake log line or
// drive the terminal: "\n", "\r", "\t", else "\xNN" / "\u{NN}".
std::string escape_control(std::string_view text);

// The console line format, exposed for tests: colour on or off.
std::string format_console_line(SystemTime time, Level level, unsigned thread_id,
                                std::string_view target, std::string_view file, int line,
                                std::string_view message, bool color);
// The file line format: "2026-12-16T07:08:09.123456Z  INFO target: message\n".
std::string format_file_line(SystemTime time, Level level, std::string_view target,
                             std::string_view message);

}  // namespace base::log

#define MLOG_AT(level, target, ...)                                          \
    do {                                                                     \
        if (::base::log::enabled((level), (target))) {                       \
            ::base::log::write_record((level), (target), __FILE__, __LINE__, \
                                      ::fmt::format(__VA_ARGS__));           \
        }                                                                    \
    } while (false)

#define MLOG_TRACE(target, ...) MLOG_AT(::base::log::Level::Trace, target, __VA_ARGS__)
#define MLOG_DEBUG(target, ...) MLOG_AT(::base::log::Level::Debug, target, __VA_ARGS__)
#define MLOG_INFO(target, ...) MLOG_AT(::base::log::Level::Info, target, __VA_ARGS__)
#define MLOG_WARN(target, ...) MLOG_AT(::base::log::Level::Warn, target, __VA_ARGS__)
#define MLOG_ERROR(target, ...) MLOG_AT(::base::log::Level::Error, target, __VA_ARGS__)
