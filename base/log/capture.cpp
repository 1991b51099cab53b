/*
 * Collects log records in memory under a mutex, so threads may log while a test reads. The queries
 * all start from the copy records() makes, so they search without holding the lock. push() stores
 * whatever it is given; the threshold and prefix are checked separately by wants().
 */
#include "base/log/capture.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/filter.hpp"

namespace base::log {

std::string CapturedRecord::text() const {
    // Names come padded to five columns, so " INFO" loses its leading space here.
    std::string_view name = padded_name(level);
    while (name.starts_with(' '))
        name.remove_prefix(1);
    return fmt::format("{} {}: {}", name, target, message);
}

bool CaptureSink::wants(Level level, std::string_view target) const noexcept {
    // The empty prefix needs its own test: target_matches would accept only an empty target or one
    // starting with "::" for it.
    return passes(level, min_) && (prefix_.empty() || target_matches(target, prefix_));
}

void CaptureSink::push(CapturedRecord record) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
}

std::vector<CapturedRecord> CaptureSink::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

std::vector<std::string> CaptureSink::lines() const {
    std::vector<std::string> out;
    for (const auto& r : records())
        out.push_back(r.text());
    return out;
}

bool CaptureSink::contains(std::string_view text) const {
    const auto all = lines();
    return std::ranges::find(all, text) != all.end();
}

bool CaptureSink::mentions(std::string_view part) const {
    return std::ranges::any_of(records(), [part](const CapturedRecord& r) {
        return r.message.find(part) != std::string::npos;
    });
}

void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

ScopedCapture::ScopedCapture(LevelFilter min, std::string target_prefix)
    : sink_(std::make_shared<CaptureSink>(min, std::move(target_prefix))) {
    add_capture(sink_);
}

ScopedCapture::~ScopedCapture() {
    // Removal passes the same shared pointer that was added, so other captures alive at that time
    // stay installed.
    remove_capture(sink_);
}

}  // namespace base::log
