#pragma once
// A sidecar's output into the log, line by line.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/util/known_secrets.hpp"

namespace mirel_agent_core {

// Detached tasks that log the child's output line by line under `name`: standard output at info
// "[{name} stdout] {line}", standard error at warn "[{name} stderr] {line}"; trailing LF/CR
// removed, empty lines skipped; a read error or invalid UTF-8 ends that stream's task with a
// debug "[{name} stdout] read error: {}". A line longer than 64 KiB is one record: masked, then
// cut to 64 KiB with " …[line cut, N bytes]" (the rest is dropped). `secrets` (the child's, see
// SidecarChild::secrets) stay held until both have ended.
void spawn_output_forwarders(const boost::asio::any_io_executor& ex, std::string name,
                             std::optional<boost::asio::posix::stream_descriptor> stdout_pipe,
                             std::optional<boost::asio::posix::stream_descriptor> stderr_pipe,
                             std::shared_ptr<const base::SecretHold> secrets = nullptr);

}  // namespace mirel_agent_core
