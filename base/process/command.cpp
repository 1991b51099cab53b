#include "base/process/command.hpp"

#include <signal.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;

namespace {

// One byte past the limit tells a stream that was cut from one that just fits.
constexpr std::size_t kKeptOutputBytes = kMaxCommandOutputBytes + 1;

// Appends everything up to end of file, keeping at most kKeptOutputBytes (the rest is read and
// dropped, so the child never blocks on a full pipe); returns the error that ended the read (eof
// included).
awaitable<boost::system::error_code> read_all(stream_descriptor& sd, std::string& into) {
    std::array<char, 65536> buf;
    for (;;) {
        auto [ec, n] =
            co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (into.size() < kKeptOutputBytes)
            into.append(buf.data(), std::min(n, kKeptOutputBytes - into.size()));
        if (ec) {
            co_return ec;
        }
    }
}

// Output over the limit ends with the last whole line within it: callers mask what they show,
// and a mask cannot tell a password cut off from its '@'. Output without any line end (binary
// data) keeps the limit's bytes.
void drop_cut_line(std::string& output) {
    if (output.size() <= kMaxCommandOutputBytes)
        return;
    const auto nl = std::string_view(output).substr(0, kMaxCommandOutputBytes).rfind('\n');
    output.resize(nl == std::string_view::npos ? kMaxCommandOutputBytes : nl + 1);
}

CommandError error(CommandError::Kind kind, std::string message) {
    return CommandError{kind, std::move(message)};
}

SignalOutcome kill_tree(Child& child) {
    return child.has_own_group() ? child.signal_group(SIGKILL) : child.signal(SIGKILL);
}

// The time limit ran out (or, with operation_aborted, the await was cancelled): the group is
// killed, and reaped unless the await itself is being cancelled.
awaitable<Result<CommandOutput, CommandError>> end_at_limit(Child& child,
                                                            boost::system::error_code timer_ec,
                                                            bool& armed,
                                                            const ProcessSpec& process_spec,
                                                            std::chrono::milliseconds timeout) {
    kill_tree(child);
    if (timer_ec == asio::error::operation_aborted) {
        co_return std::unexpected(error(CommandError::Kind::Cancelled,
                                        "command cancelled: " + command_line(process_spec)));
    }
    auto reaped = co_await child.wait();
    armed = !reaped.has_value();
    co_return std::unexpected(error(CommandError::Kind::TimedOut,
                                    fmt::format("command timed out after {} ms: {}",
                                                timeout.count(), command_line(process_spec))));
}

}  // namespace

awaitable<Result<CommandOutput, CommandError>> run_command(asio::any_io_executor ex,
                                                           ProcessSpec process_spec,
                                                           std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    process_spec.stdout_mode = Stdio::Pipe;
    process_spec.stderr_mode = Stdio::Pipe;
    auto spawned = spawn(ex, process_spec);
    if (!spawned) {
        co_return std::unexpected(error(CommandError::Kind::Spawn, spawned.error().message));
    }
    Child child = std::move(*spawned);
    child.take_stdin().reset();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    if (!out || !err) {
        kill_tree(child);
        co_return std::unexpected(
            error(CommandError::Kind::Io,
                  fmt::format("cannot read output of '{}'", process_spec.program)));
    }

    // If this coroutine is abandoned mid-way the child must not outlive it.
    struct KillOnExit {
        Child& child;
        bool armed = true;
        ~KillOnExit() {
            if (armed && !child.reaped()) {
                kill_tree(child);
            }
        }
    } guard{child};

    CommandOutput result;
    asio::steady_timer timer(ex, timeout);
    const auto timer_wait = [&timer] {
        return timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    // A read cut off by a race loses nothing: the next one goes on where it stopped.
    const auto read_both = [&] { return read_all(*out, result.out) && read_all(*err, result.err); };
    // wait_exit leaves the zombie: the group id stays ours until the SIGKILL below.
    // (The operators flatten: one of the reads, the leader's end, the time limit.)
    auto first = co_await (read_both() || child.wait_exit() || timer_wait());
    if (first.index() == 2) {
        out.reset();
        err.reset();
        co_return co_await end_at_limit(child, std::get<0>(std::get<2>(first)), guard.armed,
                                        process_spec, timeout);
    }
    std::array<boost::system::error_code, 2> read_ends{};
    Result<ExitStatus> ended = fail("the command's end was not seen");
    if (first.index() == 1) {
        // The leader ended while something it left behind still holds the output open: the
        // command has run, so its output is drained a short while, then the rest of its group
        // goes.
        ended = std::move(std::get<1>(first));
        asio::steady_timer grace(ex, std::min(timeout, kCommandDrainGrace));
        auto drained =
            co_await (read_both() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (drained.index() == 1) {
            kill_tree(child);
            read_ends = {asio::error::eof, asio::error::eof};
        } else {
            read_ends = {std::get<0>(std::get<0>(drained)), std::get<1>(std::get<0>(drained))};
        }
    } else {
        read_ends = {std::get<0>(std::get<0>(first)), std::get<1>(std::get<0>(first))};
        auto exited = co_await (child.wait_exit() || timer_wait());
        if (exited.index() == 1) {
            out.reset();
            err.reset();
            co_return co_await end_at_limit(child, std::get<0>(std::get<1>(exited)), guard.armed,
                                            process_spec, timeout);
        }
        ended = std::move(std::get<0>(exited));
    }
    out.reset();
    err.reset();
    const auto& [out_ec, err_ec] = read_ends;
    for (const auto& ec : {out_ec, err_ec}) {
        if (ec != asio::error::eof) {
            kill_tree(child);
            co_await child.wait();
            co_return std::unexpected(
                error(CommandError::Kind::Io, fmt::format("reading output of '{}' failed: {}",
                                                          process_spec.program, ec.message())));
        }
    }
    if (!ended) {
        co_return std::unexpected(error(CommandError::Kind::Io, ended.error().message));
    }
    auto reaped = co_await child.wait();
    if (!reaped) {
        co_return std::unexpected(error(CommandError::Kind::Io, reaped.error().message));
    }
    guard.armed = false;
    result.status = *reaped;
    drop_cut_line(result.out);
    drop_cut_line(result.err);
    co_return result;
}

Result<CommandOutput, CommandError> run_command_blocking(ProcessSpec process_spec,
                                                         std::chrono::milliseconds timeout) {
    asio::io_context io;
    Result<CommandOutput, CommandError> result =
        std::unexpected(error(CommandError::Kind::Io, "command did not complete"));
    asio::co_spawn(io, run_command(io.get_executor(), std::move(process_spec), timeout),
                   [&](std::exception_ptr e, Result<CommandOutput, CommandError> r) {
                       if (!e) {
                           result = std::move(r);
                       }
                   });
    io.run();
    return result;
}

}  // namespace base
