#pragma once
// How a stop of every service reaches a restart that is under way. The restart takes the
// manager lock once per step, so a close, quit or signal that stops everything in between would
// otherwise be undone by the restart's later steps. Every such stop bumps the generation before
// it waits for the lock; the restart notes the generation when it begins and, holding the lock
// at each step, ends with kRestartInterruptedText once it changed. After the exit has begun no
// restart starts anything at all.
//
//   auto seen = state.stops.current();
//   for (each step) { auto m = co_await state.manager.lock();
//                     if (state.stops.interrupted(seen)) co_return base::fail(kRestartInterruptedText);
//                     … }
#include <atomic>
#include <cstdint>
#include <string_view>

namespace zudad {

inline constexpr std::string_view kRestartInterruptedText = "服务重启已中断：所有服务已被停止";

class StopGeneration {
  public:
    // A stop of every service was asked for (window close, tray stop, quit, signal, exit).
    void bump() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }
    // The application is ending: bumps, and every later restart is interrupted at once.
    void begin_exit() noexcept {
        exiting_.store(true, std::memory_order_release);
        bump();
    }

    std::uint64_t current() const noexcept { return generation_.load(std::memory_order_acquire); }
    bool exiting() const noexcept { return exiting_.load(std::memory_order_acquire); }
    // True when a stop came after `seen` was read, or the exit has begun.
    bool interrupted(std::uint64_t seen) const noexcept { return exiting() || current() != seen; }

  private:
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> exiting_{false};
};

}  // namespace zudad
