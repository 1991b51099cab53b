#pragma once
// A small thread-safe cache whose entries expire a fixed time after they were written.
//
// A value computed from a state that an invalidation has since declared stale must not be
// written after that invalidation: read generation() before computing, then
// insert_if_unchanged().
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace base {

template <class K, class V, class Hash = std::hash<K>>
class TtlCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit TtlCache(
        std::chrono::steady_clock::duration ttl,
        Clock clock = [] { return std::chrono::steady_clock::now(); })
        : ttl_(ttl), clock_(std::move(clock)) {}

    // A copy of the live value; an expired entry is removed on the way.
    std::optional<V> get(const K& key) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) {
            return std::nullopt;
        }
        if (clock_() - it->second.written >= ttl_) {
            map_.erase(it);
            return std::nullopt;
        }
        return it->second.value;
    }

    // Writes (or overwrites) the value; its lifetime starts now.
    void insert(K key, V value) {
        std::lock_guard lock(mu_);
        put(std::move(key), std::move(value));
    }

    // Writes the value unless an invalidation came after `generation` was read; false then.
    bool insert_if_unchanged(K key, V value, std::uint64_t generation) {
        std::lock_guard lock(mu_);
        if (generation != generation_)
            return false;
        put(std::move(key), std::move(value));
        return true;
    }

    // Counts the invalidations so far.
    std::uint64_t generation() {
        std::lock_guard lock(mu_);
        return generation_;
    }

    void invalidate(const K& key) {
        std::lock_guard lock(mu_);
        ++generation_;
        map_.erase(key);
    }

    void invalidate_all() {
        std::lock_guard lock(mu_);
        ++generation_;
        map_.clear();
    }

    // Live entries only.
    std::size_t size() {
        std::lock_guard lock(mu_);
        purge_expired(clock_());
        return map_.size();
    }

  private:
    struct Entry {
        V value;
        std::chrono::steady_clock::time_point written;
    };

    // Under mu_.
    void put(K key, V value) {
        const auto now = clock_();
        purge_expired(now);
        map_.insert_or_assign(std::move(key), Entry{std::move(value), now});
    }

    // Keeps memory bounded by the live set, not by every key ever written.
    void purge_expired(std::chrono::steady_clock::time_point now) {
        std::erase_if(map_, [&](const auto& kv) { return now - kv.second.written >= ttl_; });
    }

    std::mutex mu_;
    std::chrono::steady_clock::duration ttl_;
    Clock clock_;
    std::uint64_t generation_ = 0;
    std::unordered_map<K, Entry, Hash> map_;
};

}  // namespace base
