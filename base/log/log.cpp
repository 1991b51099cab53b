/*
 * Takes log records from the macros and from spdlog, masks secrets in the message and offers it to
 * the capture sinks, then to the console and file queue of the installed logger. One process-wide
 * registry holds the logger and the sinks behind a shared mutex: writing a record takes it shared,
 * while installing, shutting down and changing the sinks take it exclusively. An atomic floor,
 * recomputed on each such change, lets enabled() refuse a record without touching the mutex.
 * Draining the file queue happens after the logger has left the registry, so other threads can go
 * on logging meanwhile.
 */
#include "base/log/log.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log/capture.hpp"
#include "base/log/writer.hpp"
#include "base/util/private_dirs.hpp"
#include "base/util/secret_text.hpp"
#include "base/util/utf8.hpp"

namespace base::log {
namespace {

// init_logging() fills this in before publishing the pointer. Afterwards the filter, clock and
// console settings are only read, so records holding the registry's lock in shared mode need no
// further lock for them.
struct Logger {
    Filter filter;
    std::function<SystemTime()> clock;
    std::FILE* console = nullptr;  // nullptr: no console output
    bool color = false;
    // Several threads can be in write_record() at once under the shared lock; this keeps their
    // console lines from being flushed or written in the middle of one another.
    std::mutex console_mu;
    std::unique_ptr<NonBlockingWriter> writer;  // nullptr: no file output
};

// Leaked on purpose: records may still arrive from other threads while the process exits.
struct Registry {
    std::shared_mutex mu;
    std::shared_ptr<Logger> logger;
    std::vector<std::shared_ptr<CaptureSink>> captures;
    // Starts at Off (5), which no Level reaches (Error is 4), so nothing passes until a logger or
    // a capture sink is installed.
    std::atomic<std::uint8_t> floor{static_cast<std::uint8_t>(LevelFilter::Off)};

    // Caller holds `mu` exclusively.
    void update_floor() {
        auto most = logger ? logger->filter.max_level() : LevelFilter::Off;
        // Lower values are more verbose, so the minimum is the threshold that admits whatever any
        // output might take: a logger at Info (2) and a sink at Debug (1) give 1.
        for (const auto& c : captures)
            most = std::min(most, c->min_level());
        // Relaxed is enough because the floor only pre-filters; the outputs decide again under
        // `mu`. A stale value matters only to a record racing with the change.
        floor.store(static_cast<std::uint8_t>(most), std::memory_order_relaxed);
    }
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

unsigned current_thread_id() {
    static std::atomic<unsigned> next{1};
    // Numbers threads 1, 2, 3 in the order of their first call here, which is their first console
    // line. They are not the system's thread ids.
    thread_local const unsigned id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

// Source paths relative to the project root, which is where this file sits minus its own path.
std::string_view relative_source(std::string_view file) {
    // If this file was compiled as "/src/app/base/log/log.cpp", the root is "/src/app/" and
    // "/src/app/base/x.cpp" is shown as "base/x.cpp". If it was compiled by a relative path, the
    // root is empty and paths stay as they are.
    static const std::string_view root = [] {
        std::string_view self = __FILE__;
        constexpr std::string_view own = "base/log/log.cpp";
        return self.ends_with(own) ? self.substr(0, self.size() - own.size()) : std::string_view{};
    }();
    if (!root.empty() && file.starts_with(root)) {
        file.remove_prefix(root.size());
    }
    return file;
}

std::string_view level_color(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "";
}

bool no_color_env() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

// Records of libraries that log through spdlog's default logger join the same pipeline.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  protected:
    // The base class has a null mutex, so calls may overlap; the locking is left to enabled() and
    // write_record().
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level;
        switch (msg.level) {
            case spdlog::level::trace:
                level = Level::Trace;
                break;
            case spdlog::level::debug:
                level = Level::Debug;
                break;
            case spdlog::level::info:
                level = Level::Info;
                break;
            case spdlog::level::warn:
                level = Level::Warn;
                break;
            case spdlog::level::err:
            case spdlog::level::critical:
                level = Level::Error;
                break;
            default:
                return;
        }
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        // The logger installed by forward_spdlog() has an empty name, so its records get the
        // target "spdlog" and a directive such as "spdlog=warn" governs them.
        const std::string_view target = name.empty() ? std::string_view("spdlog") : name;
        if (enabled(level, target)) {
            write_record(level, target, msg.source.filename ? msg.source.filename : "",
                         msg.source.line, std::string_view(msg.payload.data(), msg.payload.size()));
        }
    }
    void flush_() override {}
};

void forward_spdlog() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
        // Lets every severity reach the sink, because the filter in enabled() is what decides; a
        // higher level here would hide records that the filter asks for.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    });
}

void register_exit_flush() {
    static std::once_flag once;
    // The once_flag keeps a later init_logging() from registering a second handler. After an
    // explicit shutdown the handler finds no logger and returns at once.
    std::call_once(once, [] { std::atexit([] { shutdown_logging(std::chrono::seconds(2)); }); });
}

}  // namespace

std::string format_file_line(SystemTime time, Level level, std::string_view target,
                             std::string_view message) {
    return fmt::format("{} {} {}: {}\n", format_rfc3339_micros(time), padded_name(level), target,
                       message);
}

std::string format_console_line(SystemTime time, Level level, unsigned thread_id,
                                std::string_view target, std::string_view file, int line,
                                std::string_view message, bool color) {
    if (!color) {
        return fmt::format("{} {} ThreadId({:02}) {}: {}:{}: {}\n", format_rfc3339_micros(time),
                           padded_name(level), thread_id, target, file, line, message);
    }
    constexpr std::string_view dim = "\x1b[2m";
    constexpr std::string_view reset = "\x1b[0m";
    // Arguments are numbered so that dim ({0}) and reset ({2}) can be reused. Each styled piece is
    // closed by {2}, or its style would run on into the following text.
    return fmt::format("{0}{1}{2} {3}{4}{2} ThreadId({5:02}) {6}{0}:{2} {0}{7}:{8}:{2} {9}\n", dim,
                       format_rfc3339_micros(time), reset, level_color(level), padded_name(level),
                       thread_id, target, file, line, message);
}

bool enabled(Level level, std::string_view target) noexcept {
    Registry& r = registry();
    // With the floor at Info (2), a Debug record (1) ends here without a lock, which keeps
    // disabled log statements cheap.
    if (!passes(level, static_cast<LevelFilter>(r.floor.load(std::memory_order_relaxed)))) {
        return false;
    }
    std::shared_lock lock(r.mu);
    if (r.logger && r.logger->filter.enabled(level, target)) {
        return true;
    }
    for (const auto& c : r.captures) {
        if (c->wants(level, target))
            return true;
    }
    return false;
}

void write_record(Level level, std::string_view target, const char* file, int line,
                  std::string_view message) {
    // The door: whatever wrote the record (our lines, an agent's or sidecar's output, a library's
    // error text), no output takes it before its secrets are masked.
    std::string masked;
    // `message` may view `masked` from here on, so `masked` has to live until the end of the
    // function.
    if (mask_secrets_in_line_to(message, masked))
        message = masked;
    Registry& r = registry();
    std::shared_lock lock(r.mu);
    const std::string_view source = relative_source(file ? file : "");
    // Sinks are called with the registry's lock held in shared mode. A push() that called
    // add_capture() or remove_capture() would wait for itself, since both need the lock
    // exclusively.
    for (const auto& c : r.captures) {
        // Asked again for each sink, because enabled() only told that some output wants the record
        // and the outputs may have changed since.
        if (c->wants(level, target)) {
            c->push({level, std::string(target), std::string(message), std::string(source), line});
        }
    }
    Logger* lg = r.logger.get();
    if (lg == nullptr || !lg->filter.enabled(level, target)) {
        return;
    }
    // One clock reading serves both outputs, so the console and file lines carry the same time,
    // and that time also picks the daily file.
    const SystemTime now = lg->clock();
    if (lg->console != nullptr) {
        const std::string text = format_console_line(now, level, current_thread_id(), target,
                                                     source, line, message, lg->color);
        std::lock_guard console_lock(lg->console_mu);
        std::fwrite(text.data(), 1, text.size(), lg->console);
        std::fflush(lg->console);
    }
    if (lg->writer) {
        // Does not wait for the disk. When the queue is full the line is dropped and counted by
        // the writer, and the caller is not told.
        lg->writer->try_push({now, format_file_line(now, level, target, message)});
    }
}

Result<> init_logging(LogOptions options) {
    const std::error_code ec = create_private_directories(options.log_dir);
    if (ec) {
        const std::string text =
            fmt::format("[Logger] Failed to initialize logger: {}", ec.message());
        std::fprintf(stderr, "%s\n", text.c_str());
        return fail(text);
    }
    auto lg = std::make_shared<Logger>();
    lg->filter = options.filter ? std::move(*options.filter)
                                : Filter::from_env_value(std::getenv(Filter::kEnvVar));
    lg->clock =
        options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };
    if (options.console) {
        lg->console = options.console_stream ? options.console_stream : stdout;
        lg->color = options.color.value_or(!no_color_env());
    }
    if (options.file) {
        auto file = std::make_shared<DailyFile>(options.log_dir, options.file_prefix);
        // Opened here, before the writer thread exists, so that a failure is reported at start-up.
        // It needs lg->clock, which must therefore be set first.
        if (auto opened = file->open_for(lg->clock()); opened) {
            // The lambda shares ownership of the file, which keeps it alive for a writer thread
            // that outlasts its Logger after a timed-out shutdown.
            lg->writer = std::make_unique<NonBlockingWriter>(
                options.queue_capacity,
                [file](std::vector<QueuedLine>& batch) { file->write(batch); });
        } else {
            // Logging to the console still works; losing it all would hide why.
            std::fprintf(stderr,
                         "initializing rolling file appender failed: failed to create initial log "
                         "file: %s\n",
                         opened.error().message.c_str());
        }
    }
    {
        Registry& r = registry();
        std::unique_lock lock(r.mu);
        // On this failure the Logger built above is destroyed after the lock is released, and its
        // destructor ends the new writer thread. The installed logger is not touched.
        if (r.logger) {
            return fail("[Logger] Failed to initialize logger: a logger is already installed");
        }
        r.logger = std::move(lg);
        r.update_floor();
    }
    forward_spdlog();
    register_exit_flush();
    return {};
}

void add_capture(std::shared_ptr<CaptureSink> sink) {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    // `sink` must not be null: update_floor() calls through it at once. Without that update the
    // floor could still refuse records this sink wants.
    r.captures.push_back(std::move(sink));
    r.update_floor();
}

void remove_capture(const std::shared_ptr<CaptureSink>& sink) {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    // Removes every entry equal to `sink`, even if it was added twice. Since the exclusive lock
    // waits for running records, no push() from write_record() into it is in progress once this
    // returns.
    std::erase(r.captures, sink);
    r.update_floor();
}

bool shutdown_logging(std::chrono::milliseconds timeout) {
    std::shared_ptr<Logger> lg;
    {
        Registry& r = registry();
        std::unique_lock lock(r.mu);
        // Taken out under the exclusive lock, so no record is still using the writer. The drain
        // below then runs without the lock; otherwise every logging thread could stall for up to
        // `timeout`.
        lg = std::move(r.logger);
        r.logger.reset();
        r.update_floor();
    }
    if (lg && lg->writer) {
        return lg->writer->shutdown(timeout);
    }
    return true;
}

std::string escape_control(std::string_view text) {
    // Masked before it is escaped: an escaped tab or quote no longer reads as the white space or
    // quote that ends a secret, and the door could not find where the secret ends.
    std::string masked;
    if (mask_secrets_in_line_to(text, masked))
        text = masked;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Printable ASCII passes unchanged, the backslash included, so the result is meant for
        // reading and cannot be decoded back.
        if (b >= 0x20 && b < 0x7f) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        switch (b) {
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (b < 0x80) {
            out += fmt::format("\\u{{{:x}}}", b);
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_at(text, i);
        if (n == 0) {
            // Not a valid sequence at this position: only one byte is escaped, and decoding
            // resumes at the next, so valid text after a stray byte survives.
            out += fmt::format("\\x{:02x}", b);
            ++i;
        } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace base::log
