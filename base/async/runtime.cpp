/*
 * Runs a set of single-threaded event loops plus a blocking pool, and assigns string keys to
 * loops. Loop 0 serves plain spawns and strands, while keys go to the least loaded of the other
 * loops. A placement is shared by the leases of its key and gives its load back when the last one
 * goes. Shutdown stops the loops, joins their threads and then the pool, and clears pending
 * handlers on every loop before any loop is destroyed.
 */
#include "base/async/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/time.hpp"

namespace base {

namespace asio = boost::asio;

namespace {

void report_failure(std::exception_ptr error) {
    if (!error)
        return;
    if (const std::optional<std::string> what = exception_what(error))
        fmt::print(stderr, "async task failed: {}\n", *what);
    else
        fmt::print(stderr, "async task failed with a non-standard exception\n");
}

}  // namespace

std::optional<std::string> exception_what(const std::exception_ptr& error) {
    try {
        // `error` must not be null, since rethrowing a null exception_ptr is undefined;
        // report_failure tests for that first.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::nullopt;
    }
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
    // A new strand per task keeps its handlers from running concurrently whatever executor is
    // passed in. On success the completion gets a null pointer and report_failure stays silent.
    asio::co_spawn(asio::make_strand(ex), std::move(task), report_failure);
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, CancellationToken stop) {
    asio::co_spawn(asio::make_strand(ex), until_cancelled(std::move(stop), std::move(task)),
                   [](std::exception_ptr error, bool) { report_failure(error); });
}

namespace detail {

// Which keys hold which loop.
struct PlacementTable {
    mutable std::mutex mutex;
    std::vector<asio::any_io_executor> executors;
    std::vector<std::size_t> load;  // live keys per loop
    std::unordered_map<std::string, std::weak_ptr<Placement>> by_key;
    std::size_t next = 0;  // where the search for the least loaded loop starts (ties rotate)
};

struct Placement {
    std::shared_ptr<PlacementTable> table;
    std::string key;
    std::size_t index = 0;
    asio::any_io_executor executor;

    // Runs when the last lease of the key is gone. It locks the table's mutex, so the last
    // reference must not be dropped by code already holding it. `table` is a member and is
    // released after the lock guard, which lets a lease outlive the Runtime.
    ~Placement() {
        std::lock_guard lock(table->mutex);
        --table->load[index];
        // A newer placement of the key may have taken the entry meanwhile.
        if (auto it = table->by_key.find(key); it != table->by_key.end() && it->second.expired())
            table->by_key.erase(it);
    }
};

}  // namespace detail

const asio::any_io_executor& LoopLease::executor() const noexcept {
    return placement_->executor;
}

std::size_t LoopLease::loop() const noexcept {
    return placement_->index;
}

// An io_context whose services can be shut down before it is destroyed.
struct Runtime::Loop {
    struct Context : asio::io_context {
        // The concurrency hint of 1 matches the one thread that runs each loop. The
        // using-declaration below makes the protected shutdown() callable from ~Runtime.
        Context() : asio::io_context(1) {}
        using asio::io_context::shutdown;
    };

    Context io;
    // Keeps run() from returning while the loop is idle; stop() resets it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

namespace {

constexpr std::size_t kMaxStreamLoops = 4;

void run_loop(asio::io_context& io, std::size_t index) {
    const std::string name = fmt::format("event-{}", index);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    // A handler that throws must not take the thread down with it.
    for (;;) {
        try {
            // A normal return means the loop was stopped or ran out of work. After an exception
            // run() may be called again without a restart().
            io.run();
            return;
        } catch (const std::exception& e) {
            fmt::print(stderr, "async runtime handler failed: {}\n", e.what());
        } catch (...) {
            fmt::print(stderr, "async runtime handler failed\n");
        }
    }
}

}  // namespace

std::size_t Runtime::default_loops() {
    std::size_t cpus = std::thread::hardware_concurrency();
    cpu_set_t set;
    // The affinity mask counts just the CPUs this process may use, which can be fewer than the
    // machine has; if the call fails, the hardware count stands.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    // One control loop plus up to four stream loops, leaving a CPU for the control loop: 8 CPUs
    // give 1 + min(7, 4) = 5, 2 give 2, and 1 or an unknown count of 0 gives 1.
    return 1 + std::min(cpus > 1 ? cpus - 1 : 0, kMaxStreamLoops);
}

Runtime::Runtime(std::size_t loops, std::size_t blocking_threads)
    : pool_(blocking_threads ? blocking_threads : 16),
      placements_(std::make_shared<detail::PlacementTable>()) {
    // At least one loop must exist, because executor() and make_strand() use the front one
    // unchecked.
    loops = std::max<std::size_t>(1, loops);
    loops_.reserve(loops);
    for (std::size_t i = 0; i < loops; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        placements_->executors.push_back(loops_.back()->io.get_executor());
    }
    placements_->load.assign(loops, 0);
    // Threads start only after all loops and the placement table are filled in. Each loop lives on
    // the heap, so the reference handed to its thread stays valid.
    for (std::size_t i = 0; i < loops; ++i)
        loops_[i]->thread = std::thread(run_loop, std::ref(loops_[i]->io), i);
}

Runtime::~Runtime() {
    stop();
    for (auto& loop : loops_) {
        if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id())
            loop->thread.join();
    }
    // Every loop's pending handlers go before any loop is destroyed: they may own I/O objects and
    // work of other loops.
    for (auto& loop : loops_)
        loop->io.shutdown();
}

asio::any_io_executor Runtime::executor() noexcept {
    return loops_.front()->io.get_executor();
}

asio::any_io_executor Runtime::make_strand() {
    return asio::make_strand(loops_.front()->io);
}

asio::any_io_executor Runtime::loop_executor(std::size_t index) {
    return loops_.at(index)->io.get_executor();
}

LoopLease Runtime::place(std::string_view key) {
    detail::PlacementTable& table = *placements_;
    std::string name(key);
    std::lock_guard lock(table.mutex);
    const auto found = table.by_key.find(name);
    if (found != table.by_key.end()) {
        // Another lease on a live key shares its placement, so `load` counts keys and not leases.
        if (auto live = found->second.lock())
            return LoopLease(std::move(live));
    }
    // Stream loops only, unless the control loop is the only one.
    const std::size_t first = table.load.size() > 1 ? 1 : 0;
    const std::size_t count = table.load.size() - first;
    // Scans all candidates once from a rotating start; the strict comparison keeps the earliest on
    // a tie. With five loops, loads {0, 1, 0, 0, 1} and next = 1, the scan starts at loop 2 and
    // keeps it, then next becomes 2, so the following search starts at loop 3.
    std::size_t best = first + table.next % count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = first + (table.next + i) % count;
        if (table.load[at] < table.load[best])
            best = at;
    }
    table.next = best - first + 1;
    ++table.load[best];
    auto placement = std::make_shared<detail::Placement>();
    placement->table = placements_;
    placement->key = std::move(name);
    placement->index = best;
    placement->executor = table.executors[best];
    // An entry still found here has expired, but its destructor has yet to get the mutex.
    // Overwriting it makes that destructor see a live entry and leave it alone, while still
    // lowering the old loop's load.
    if (found != table.by_key.end())
        found->second = placement;
    else
        table.by_key.emplace(placement->key, placement);
    return LoopLease(std::move(placement));
}

std::vector<std::size_t> Runtime::placed_counts() const {
    // The copy is made before the lock is released, so the counts belong to one moment.
    std::lock_guard lock(placements_->mutex);
    return placements_->load;
}

void Runtime::spawn(asio::awaitable<void> task) {
    // Qualified because the member spawn() hides the free functions of that name.
    base::spawn(executor(), std::move(task));
}

void Runtime::spawn(asio::awaitable<void> task, CancellationToken stop) {
    base::spawn(executor(), std::move(task), std::move(stop));
}

void Runtime::stop() {
    bool on_a_loop = false;
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
        on_a_loop = on_a_loop || loop->io.get_executor().running_in_this_thread();
    }
    // A loop thread cannot join itself, so a call from a handler only signals the loops and leaves
    // the joins and the pool to a later call from elsewhere.
    if (on_a_loop)
        return;
    for (auto& loop : loops_) {
        // Threads joined by an earlier stop() are skipped, so the destructor can call it again.
        if (loop->thread.joinable())
            loop->thread.join();
    }
    pool_.stop();
    pool_.join();
}

}  // namespace base
