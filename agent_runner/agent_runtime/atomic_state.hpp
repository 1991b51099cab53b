#pragma once
// The runtime worker's state byte.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace agent_runner {

inline constexpr std::string_view kAgentRuntimeLog = "agent_runner::agent_runtime";

enum class WorkerState : std::uint8_t { Starting = 0, Running = 1, Stopping = 2, Stopped = 3 };

// "Starting", "Running", "Stopping", "Stopped".
std::string_view to_string(WorkerState state);

// One byte shared by the runtime, its start task and the worker; no reader needs more than the
// latest value.
class AtomicState {
  public:
    explicit AtomicState(WorkerState initial = WorkerState::Starting)
        : value_(static_cast<std::uint8_t>(initial)) {}

    // Any byte outside 0..3 is logged and read as Stopped.
    WorkerState load() const;
    void store(WorkerState state) { value_.store(static_cast<std::uint8_t>(state)); }
    std::uint8_t raw() const { return value_.load(); }
    void store_raw(std::uint8_t value) { value_.store(value); }

  private:
    std::atomic<std::uint8_t> value_;
};

}  // namespace agent_runner
