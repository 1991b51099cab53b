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

// Appends everything up to end of file, keeping at most kMaxCommandOutputBytes (the rest is read
// and dropped, so the child never blocks on a full pipe); returns the error that ended the read
// (eof included).
awaitable<boost::system::error_code> read_all(stream_descriptor& sd, std::string& into) {
    std::array<char, 65536> buf;
    for (;;) {
        auto [ec, n] =
            co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (into.size() < kMaxCommandOutputBytes)
            into.append(buf.data(), std::min(n, kMaxCommandOutputBytes - into.size()));
        if (ec) {
            co_return ec;
        }
    }
}

CommandError error(CommandError::Kind kind, std::string message) {
    return CommandError{kind, std::move(message)};
}

SignalOutcome kill_tree(Child& child) {
    return child.has_own_group() ? child.signal_group(SIGKILL) : child.signal(SIGKILL);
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
    // wait_exit leaves the zombie: the group id stays ours until the SIGKILL below.
    auto first =
        co_await ((read_all(*out, result.out) && read_all(*err, result.err) && child.wait_exit()) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    out.reset();
    err.reset();

    if (first.index() == 1) {
        kill_tree(child);
        if (std::get<0>(std::get<1>(first)) == asio::error::operation_aborted) {
            // Not the time limit: this await itself was cancelled.
            co_return std::unexpected(error(CommandError::Kind::Cancelled,
                                            "command cancelled: " + command_line(process_spec)));
        }
        auto reaped = co_await child.wait();
        guard.armed = !reaped.has_value();
        co_return std::unexpected(error(CommandError::Kind::TimedOut,
                                        fmt::format("command timed out after {} ms: {}",
                                                    timeout.count(), command_line(process_spec))));
    }
    auto& [out_ec, err_ec, ended] = std::get<0>(first);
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
