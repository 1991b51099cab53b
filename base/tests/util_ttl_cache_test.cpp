#include "base/util/ttl_cache.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::shared_ptr<std::atomic<std::chrono::steady_clock::duration::rep>> now =
        std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);
    auto fn() const {
        return [n = now] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(n->load()));
        };
    }
    void advance(std::chrono::steady_clock::duration d) { *now += d.count(); }
};

TEST(TtlCache, EntryLivesForTtlCountedFromItsLastWrite) {
    FakeClock clock;
    base::TtlCache<std::string, int> cache(10s, clock.fn());
    cache.insert("a", 1);
    clock.advance(9s);
    EXPECT_EQ(cache.get("a"), 1);  // reading does not extend the lifetime
    cache.insert("b", 2);
    clock.advance(1s);
    EXPECT_EQ(cache.get("a"), std::nullopt);
    EXPECT_EQ(cache.get("b"), 2);
    cache.insert("b", 3);  // overwrite restarts the clock
    clock.advance(9s);
    EXPECT_EQ(cache.get("b"), 3);
    clock.advance(1s);
    EXPECT_EQ(cache.get("b"), std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(TtlCache, InvalidateAllDropsEverything) {
    FakeClock clock;
    base::TtlCache<int, std::string> cache(1h, clock.fn());
    for (int i = 0; i < 5; ++i)
        cache.insert(i, std::to_string(i));
    cache.invalidate(2);
    EXPECT_EQ(cache.size(), 4u);
    cache.invalidate_all();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.get(1), std::nullopt);
}

TEST(TtlCache, ConcurrentWritersAndReadersSeeWholeValues) {
    base::TtlCache<int, std::string> cache(1h);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                cache.insert(i % 50, std::string(100, static_cast<char>('a' + t)));
                if (auto v = cache.get((i + 7) % 50)) {
                    ASSERT_EQ(v->size(), 100u);
                    ASSERT_EQ(v->find_first_not_of(v->front()), std::string::npos);
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(cache.size(), 50u);
}

}  // namespace
