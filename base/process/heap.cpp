#include "base/process/heap.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

struct Releaser {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> due;
    bool running = false;  // false when its thread could not be started: nothing is released
};

void run_releases(Releaser& r) {
    ::pthread_setname_np(::pthread_self(), "heap-release");
    std::unique_lock lock(r.mu);
    for (;;) {
        r.cv.wait(lock, [&] { return r.due.has_value(); });
        if (r.cv.wait_until(lock, *r.due, [&] { return Clock::now() >= *r.due; })) {
            r.due.reset();
            lock.unlock();
            release_free_heap();
            lock.lock();
        }
    }
}

Releaser& releaser() {
    // Never destroyed: its thread waits on it until the process ends.
    static Releaser* r = [] {
        auto* made = new Releaser;
        try {
            std::thread(run_releases, std::ref(*made)).detach();
            made->running = true;
        } catch (const std::system_error&) {
        }
        return made;
    }();
    return *r;
}

}  // namespace

void configure_heap() {
#if defined(__GLIBC__)
    // Fixed thresholds: glibc otherwise raises both to the size of each large block freed, and an
    // arena then keeps up to twice a large line's size free at its top, where malloc_trim does
    // not reach.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapBytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimBytes));
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

void release_free_heap_soon() {
    Releaser& r = releaser();
    std::lock_guard lock(r.mu);
    if (r.running && !r.due) {
        r.due = Clock::now() + kHeapReleaseDelay;
        r.cv.notify_one();
    }
}

}  // namespace base
