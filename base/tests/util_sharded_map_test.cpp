#include "base/util/sharded_map.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ShardedMap, UpsertUnderContentionLosesNoUpdate) {
    base::ShardedMap<int, long> map;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&map] {
            for (int i = 0; i < 20000; ++i) {
                map.upsert(
                    i % 37, [] { return 0L; }, [](long& v) { ++v; });
            }
        });
    }
    threads.clear();
    long total = 0;
    map.for_each([&](int, long v) { total += v; });
    EXPECT_EQ(total, 4 * 20000);
    EXPECT_EQ(map.size(), 37u);
}

TEST(ShardedMap, ReadsAreCopiesAndChangesRunUnderTheLock) {
    base::ShardedMap<std::string, std::string> map;
    EXPECT_EQ(map.insert("k", "one"), std::nullopt);
    auto copy = map.get("k");
    ASSERT_TRUE(copy);
    *copy = "changed";
    EXPECT_EQ(map.get("k"), "one");
    EXPECT_EQ(map.insert("k", "two"), "one");

    EXPECT_EQ(map.with("k", [](std::string& v) { return v.size(); }), 3u);
    EXPECT_EQ(map.with("missing", [](std::string& v) { return v.size(); }), std::nullopt);
    EXPECT_TRUE(map.with("k", [](std::string& v) { v += "!"; }));
    EXPECT_FALSE(map.with("missing", [](std::string&) {}));
    EXPECT_EQ(map.get("k"), "two!");
}

TEST(ShardedMap, RemoveIfChecksThePredicateOnTheCurrentValue) {
    base::ShardedMap<int, int> map;
    for (int i = 0; i < 10; ++i)
        map.insert(i, i * 10);
    EXPECT_EQ(map.remove_if(3, [](const int& v) { return v == 999; }), std::nullopt);
    EXPECT_TRUE(map.contains(3));
    EXPECT_EQ(map.remove_if(3, [](const int& v) { return v == 30; }), 30);
    EXPECT_FALSE(map.contains(3));
    EXPECT_EQ(map.remove(4), 40);
    EXPECT_EQ(map.remove(4), std::nullopt);
    EXPECT_EQ(map.remove_where([](int k, int) { return k % 2 == 0; }), 4u);  // 0, 2, 6, 8
    EXPECT_EQ(map.size(), 4u);
}

TEST(ShardedMap, ForEachMayWriteBackWithoutDeadlock) {
    base::ShardedMap<int, int> map;
    for (int i = 0; i < 100; ++i)
        map.insert(i, i);
    // The callback runs on a snapshot with no lock held, so touching the map is safe.
    map.for_each([&](int k, int v) { map.insert(k, v + 1); });
    EXPECT_EQ(map.get(99), 100);
}

}  // namespace
