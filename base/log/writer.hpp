#pragma once
// The file side of logging: a bounded queue drained by one writer thread, and the daily file
// it writes into.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/util/time.hpp"
#include "base/util/unique_fd.hpp"

namespace base::log {

// One formatted line and the time that picks its file.
struct QueuedLine {
    SystemTime time;
    std::string text;
};

// Lines are pushed by any thread and handed, in push order and in batches, to `sink` on one
// dedicated thread. A push never waits for the sink: when `capacity` lines are already queued
// the line is dropped and counted.
class NonBlockingWriter {
  public:
    using Sink = std::function<void(std::vector<QueuedLine>& batch)>;

    NonBlockingWriter(std::size_t capacity, Sink sink);
    ~NonBlockingWriter();  // shutdown(2s)
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    bool try_push(QueuedLine line);
    std::size_t dropped() const;

    // Stops taking lines, lets the thread write what is queued and waits up to `timeout`.
    // Returns false when the thread did not finish in time; it is then left to end on its own
    // and the remaining lines are lost (the sink must stay valid: it is owned by the thread).
    bool shutdown(std::chrono::milliseconds timeout);

  private:
    struct State;
    static void run(std::shared_ptr<State> st);
    std::shared_ptr<State> st_;
    std::thread thread_;
};

// Appends lines to "<dir>/<prefix>.YYYY-MM-DD", the UTC date of each line's time; the first line
// of another date switches to that date's file.
class DailyFile {
  public:
    DailyFile(std::filesystem::path dir, std::string prefix);
    ~DailyFile();
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;

    // Opens (creating) the file for `now`'s date.
    Result<> open_for(SystemTime now);

    // When a date's file cannot be opened, writing goes on into the file already open.
    void write(std::vector<QueuedLine>& batch);

    std::filesystem::path path_for(SystemTime t) const;

  private:
    Result<> switch_to(const std::string& date);

    std::filesystem::path dir_;
    std::string prefix_;
    std::string date_;  // date of the open file
    UniqueFd fd_;
};

}  // namespace base::log
