#pragma once
// What the three sidecar services (file server, LAN proxy, MCP proxy) share: a child slot, the
// running state read from it, the bounded kill of a child, the starts' readiness checks and
// failure texts, the mark of its children, and the clean-up of a sidecar's leftovers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "mirel-agent-core/src/service/leftover_processes.hpp"
#include "mirel-agent-core/src/service/service.hpp"
#include "mirel-agent-core/src/service/sidecar_mark.hpp"

namespace mirel_agent_core {

// The records of a child's stop, in the order of its steps.
struct ChildStopTexts {
    const char* start;
    const char* not_running;
    const char* signal_failed;
    const char* timed_out;
    const char* wait_failed;
    const char* graceful;
    const char* exit_code;
};

class SidecarService : public Service {
  public:
    const ChildSlot& slot() const noexcept { return slot_; }

  protected:
    // `sidecar`: its name in the mark; `data_dir`: the installation the manager serves.
    SidecarService(base::Runtime& rt, const StopTimings& stops, const StartTimings& starts,
                   std::string_view sidecar, std::optional<std::string> data_dir);

    // Its mark's value for the manager's installation (sidecar_mark); none without one.
    const std::optional<std::string>& mark() const noexcept { return mark_; }
    // The values a clean-up of its leftovers looks for: its mark, when there is one.
    std::vector<std::string> marks() const;

    // Whether the slot holds a child that has not exited (checked without reaping), and its pid.
    boost::asio::awaitable<std::pair<bool, std::optional<std::uint32_t>>> child_state() const;
    // status() of a child that reports its pid: debug line `running` (one {} for the pid) or
    // `stopped`.
    boost::asio::awaitable<ServiceInfo> child_status(ServiceType type, const char* running,
                                                     std::string_view stopped) const;
    // Puts a started child into the slot (dropping, and so killing, the one it held).
    boost::asio::awaitable<void> hold(SidecarChild child);
    // Empties the slot without waiting for its lock; the dropped handle kills the child's group.
    void drop_child() const;
    // Whether the slot's child has already ended (not reaped, so its group stays reserved).
    boost::asio::awaitable<bool> child_exited() const;
    // After `delay`: true, with the slot emptied, when its child has already ended.
    boost::asio::awaitable<bool> exited_early(std::chrono::milliseconds delay) const;
    // Under the slot's lock (`held` is its value): takes the child out, kills its group and
    // waits at most `limit`, logging each step with `t`; "not running" at warn when empty.
    static boost::asio::awaitable<void> stop_held_child(std::optional<SidecarChild>& held,
                                                        const ChildStopTexts& t,
                                                        std::chrono::milliseconds limit);

    base::Runtime& rt_;
    const StopTimings& stops_;
    const StartTimings& starts_;
    ChildSlot slot_;

  private:
    std::optional<std::string> mark_;
};

// "[{tag}] 启动失败: {why}" at error; the start's answer "Failed to start {program}: {why}".
std::unexpected<base::Error> start_failure(std::string_view tag, std::string_view program,
                                           std::string_view why);

// Another program on the port would pass the readiness check for a sidecar that never came up,
// so the port must be free before the launch.
base::Result<> require_free_port(std::string_view tag, std::string_view program,
                                 std::uint16_t port);

// Connects to host:port until a connection opens (each attempt within `attempt`, `interval`
// apart); fails with "host:port" once `total` has passed.
boost::asio::awaitable<base::Result<>> wait_for_port(std::string host, std::uint16_t port,
                                                     std::chrono::milliseconds total,
                                                     std::chrono::milliseconds attempt,
                                                     std::chrono::milliseconds interval);

// Ends a sidecar's leftovers (found before: find_leftovers), one by one, then `pause`. Announced
// by the sidecar's name, then each pid; the DevTools MCP servers' with their number and their
// name on each pid (`counted`). Returns whether every one has ended.
boost::asio::awaitable<bool> end_sidecar_leftovers(base::Runtime& rt, std::string_view tag,
                                                   const std::vector<base::HeldProcess>& found,
                                                   std::string_view sidecar_name,
                                                   std::chrono::milliseconds pause,
                                                   bool counted = false);

}  // namespace mirel_agent_core
