#pragma once
// Run a command to its end with its output captured and a time limit.
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/process/child.hpp"
#include "base/result.hpp"

namespace base {

// Each captured stream keeps at most this many bytes; output beyond it is read and dropped, and so
// is the line the limit cuts, when there is a line end before it (a cut could leave a password
// without the '@' that marks it).
inline constexpr std::size_t kMaxCommandOutputBytes = 64u << 20;
// How long the output is still read after the leader ended while something it started keeps
// the streams open (at most the command's own time limit).
inline constexpr std::chrono::milliseconds kCommandDrainGrace{2000};

struct CommandOutput {
    ExitStatus status;
    std::string out;  // standard output, raw bytes
    std::string err;  // standard error, raw bytes
};

struct CommandError {
    enum class Kind { Spawn, TimedOut, Cancelled, Io };
    Kind kind;
    std::string message;

    const std::string& display() const noexcept { return message; }
};

// Runs `process_spec` with stdout and stderr piped (whatever its modes say; a piped stdin is closed
// at once, so the child reads end of file) and waits until the process has ended and both streams
// are read to their end. A leader that ends while a process it left keeps the streams open has
// run to its end: the output is drained for kCommandDrainGrace, then its group gets SIGKILL and
// the leader's status is the result. Past `timeout` the child's group (the pid alone without its
// own group) gets SIGKILL, is reaped, and the result is a TimedOut error. Cancelling the await also
// kills it (a Cancelled error when the cancellation reaches the time limit's wait). A non-zero exit
// status is not an error.
boost::asio::awaitable<Result<CommandOutput, CommandError>> run_command(
    boost::asio::any_io_executor ex, ProcessSpec process_spec, std::chrono::milliseconds timeout);

// The same for blocking threads: runs on an io_context of its own.
Result<CommandOutput, CommandError> run_command_blocking(ProcessSpec process_spec,
                                                         std::chrono::milliseconds timeout);

}  // namespace base
