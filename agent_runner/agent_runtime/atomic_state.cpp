/*
 * Converts between the worker's state byte, its enumerator and its name; a value that matches no
 * enumerator ends up as Stopped both ways.
 */
#include "agent_runner/agent_runtime/atomic_state.hpp"

#include "base/log/log.hpp"

namespace agent_runner {

std::string_view to_string(WorkerState state) {
    switch (state) {
        case WorkerState::Starting:
            return "Starting";
        case WorkerState::Running:
            return "Running";
        case WorkerState::Stopping:
            return "Stopping";
        case WorkerState::Stopped:
            return "Stopped";
    }
    return "Stopped";
}

WorkerState AtomicState::load() const {
    // Read once, so that the byte checked is the byte cast even if another thread stores
    // meanwhile.
    const std::uint8_t value = value_.load();
    if (value <= static_cast<std::uint8_t>(WorkerState::Stopped))
        return static_cast<WorkerState>(value);
    MLOG_ERROR(kAgentRuntimeLog, "❌ [AtomicState] 无效的状态值: {}, 返回 Stopped", value);
    return WorkerState::Stopped;
}

}  // namespace agent_runner
