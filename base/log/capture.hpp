#pragma once
// Capture of log records for tests: works with or without init_logging and has its own
// threshold (trace by default), so tests can assert debug lines the real filter would hide.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/level.hpp"

namespace base::log {

struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    std::string file;
    int line = 0;

    // "INFO target: message" (level name without padding).
    std::string text() const;
};

class CaptureSink {
  public:
    explicit CaptureSink(LevelFilter min = LevelFilter::Trace, std::string target_prefix = {})
        : min_(min), prefix_(std::move(target_prefix)) {}

    bool wants(Level level, std::string_view target) const noexcept;
    LevelFilter min_level() const noexcept { return min_; }
    void push(CapturedRecord record);

    std::vector<CapturedRecord> records() const;
    std::vector<std::string> lines() const;      // text() of each record, in order
    bool contains(std::string_view text) const;  // some line equals `text`
    bool mentions(std::string_view part) const;  // some record's message holds `part`
    void clear();

  private:
    LevelFilter min_;
    std::string prefix_;
    mutable std::mutex mu_;
    std::vector<CapturedRecord> records_;
};

void add_capture(std::shared_ptr<CaptureSink> sink);
void remove_capture(const std::shared_ptr<CaptureSink>& sink);

// Installs a CaptureSink for its lifetime. `target_prefix` limits it to one module's records.
class ScopedCapture {
  public:
    explicit ScopedCapture(LevelFilter min = LevelFilter::Trace, std::string target_prefix = {});
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CaptureSink& sink() { return *sink_; }
    std::vector<CapturedRecord> records() const { return sink_->records(); }
    std::vector<std::string> lines() const { return sink_->lines(); }
    bool contains(std::string_view text) const { return sink_->contains(text); }
    bool mentions(std::string_view part) const { return sink_->mentions(part); }
    void clear() { sink_->clear(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace base::log
