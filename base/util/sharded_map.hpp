#pragma once
// A concurrent hash map split into independently locked shards. Nothing it hands out refers
// into the map: reads return copies and changes run as callbacks under the shard's lock, so no
// reference can outlive the lock (the usual deadlock and use-after-free trap of such maps).
// Callbacks must not call back into the same map.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ShardedMap {
  public:
    std::optional<V> get(const K& key) const {
        const Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    bool contains(const K& key) const {
        const Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        return s.map.contains(key);
    }

    // Inserts or replaces; returns the previous value.
    std::optional<V> insert(K key, V value) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            s.map.emplace(std::move(key), std::move(value));
            return std::nullopt;
        }
        return std::exchange(it->second, std::move(value));
    }

    // Runs fn(V&) on the entry under its shard's lock; nullopt when the key is absent.
    template <class F>
    auto with(const K& key, F&& fn) -> std::optional<std::invoke_result_t<F, V&>>
    requires(!std::is_void_v<std::invoke_result_t<F, V&>>) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            return std::nullopt;
        }
        return std::invoke(std::forward<F>(fn), it->second);
    }

    // Void callbacks: returns whether the key was present.
    template <class F>
    bool with(const K& key, F&& fn) requires(std::is_void_v<std::invoke_result_t<F, V&>>) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            return false;
        }
        std::invoke(std::forward<F>(fn), it->second);
        return true;
    }

    // Creates the entry with make() when missing, then runs update(V&) on it, atomically.
    template <class Make, class Update>
    void upsert(const K& key, Make&& make, Update&& update) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            it = s.map.emplace(key, std::invoke(std::forward<Make>(make))).first;
        }
        std::invoke(std::forward<Update>(update), it->second);
    }

    std::optional<V> remove(const K& key) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            return std::nullopt;
        }
        V out = std::move(it->second);
        s.map.erase(it);
        return out;
    }

    // Removes the entry only when pred(const V&) holds, checked under the same lock.
    template <class Pred>
    std::optional<V> remove_if(const K& key, Pred&& pred) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end() ||
            !std::invoke(std::forward<Pred>(pred), std::as_const(it->second))) {
            return std::nullopt;
        }
        V out = std::move(it->second);
        s.map.erase(it);
        return out;
    }

    // Runs fn(V&) under the entry's lock and erases the entry when it returns true. False without
    // an entry.
    template <class F>
    bool with_or_erase(const K& key, F&& fn) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            return false;
        }
        if (std::invoke(std::forward<F>(fn), it->second)) {
            s.map.erase(it);
        }
        return true;
    }

    // Removes every entry for which pred(const K&, const V&) holds; returns how many.
    template <class Pred>
    std::size_t remove_where(Pred&& pred) {
        std::size_t removed = 0;
        for (Shard& s : shards_) {
            std::lock_guard lock(s.mu);
            removed +=
                std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
        }
        return removed;
    }

    // Copies of all entries, taken shard by shard (not one atomic picture of the whole map).
    std::vector<std::pair<K, V>> snapshot() const {
        std::vector<std::pair<K, V>> out;
        for (const Shard& s : shards_) {
            std::lock_guard lock(s.mu);
            out.insert(out.end(), s.map.begin(), s.map.end());
        }
        return out;
    }

    // Calls fn(const K&, const V&) on a snapshot, with no lock held.
    template <class F>
    void for_each(F&& fn) const {
        for (const auto& [k, v] : snapshot()) {
            fn(k, v);
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::lock_guard lock(s.mu);
            n += s.map.size();
        }
        return n;
    }

    void clear() {
        for (Shard& s : shards_) {
            std::lock_guard lock(s.mu);
            s.map.clear();
        }
    }

  private:
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<K, V, Hash> map;
    };

    Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace base
