// The page's store commands over the shared settings store.
#include "zudad-ozizu-zavavu/plugins/store_plugin.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"
#include "zudad-ozizu-zavavu/store/store.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;

class StorePluginTest : public ::testing::Test {
  protected:
    StorePluginTest() { plugin.register_commands(d); }
    Dispatcher::Answer call(std::string cmd, Json args) {
        return base::test::run_on(rt, d.invoke(std::move(cmd), std::move(args)));
    }
    proc_test::TempDir dir;
    base::Runtime rt{2};
    Dispatcher d{rt};
    StorePlugin plugin{[this]() -> base::Result<fs::path> { return dir.path() / "data"; }};
};

TEST_F(StorePluginTest, EveryCommandOnOneStore) {
    auto rid = call("plugin:store|load", {{"path", "mirel_store.bin"}, {"options", {{"autoSave", 100}}}});
    ASSERT_TRUE(rid) << rid.error().message;
    EXPECT_EQ(call("plugin:store|load", {{"path", "mirel_store.bin"}}), *rid);
    EXPECT_NE(call("plugin:store|load", {{"path", "other.bin"}}), *rid);
    Json r{{"rid", *rid}};
    auto with = [&](Json extra) {
        Json args = r;
        args.update(extra);
        return args;
    };
    struct Step {
        const char* cmd;
        Json args;
        Json answer;
    };
    const Step steps[] = {
        {"plugin:store|get", with({{"key", "a"}}), Json::array({nullptr, false})},
        {"plugin:store|set", with({{"key", "a"}, {"value", {{"x", 1}}}}), nullptr},
        {"plugin:store|set", with({{"key", "b"}, {"value", "text"}}), nullptr},
        {"plugin:store|get", with({{"key", "a"}}), Json::array({{{"x", 1}}, true})},
        {"plugin:store|has", with({{"key", "b"}}), true},
        {"plugin:store|length", r, 2},
        {"plugin:store|keys", r, Json::array({"a", "b"})},
        {"plugin:store|values", r, Json::array({{{"x", 1}}, "text"})},
        {"plugin:store|entries", r, Json::array({Json::array({"a", {{"x", 1}}}), Json::array({"b", "text"})})},
        {"plugin:store|delete", with({{"key", "b"}}), true},
        {"plugin:store|delete", with({{"key", "b"}}), false},
        {"plugin:store|save", r, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.cmd) + " " + s.args.dump());
        auto got = call(s.cmd, s.args);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, s.answer);
    }
    const fs::path file = dir.path() / "data" / "mirel_store.bin";
    EXPECT_EQ(Json::parse(proc_test::read_file(file)), (Json{{"a", {{"x", 1}}}}));

    // The backend's reader sees the same in-memory store at once.
    auto shared = SettingsStore::open(file);
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)->get("a"), (Json{{"x", 1}}));

    std::ofstream(file) << R"({"from_disk": true})";
    ASSERT_TRUE(call("plugin:store|reload", r));
    EXPECT_EQ(call("plugin:store|keys", r), Json::array({"from_disk"}));
    ASSERT_TRUE(call("plugin:store|reset", r));
    EXPECT_EQ(call("plugin:store|length", r), 0);
}

TEST_F(StorePluginTest, RefusedPathsAndIds) {
    for (const char* bad : {"../x.bin", "a/b.bin", "..", "", "x..bin", "/etc/passwd", "a\\b"}) {
        SCOPED_TRACE(bad);
        auto got = call("plugin:store|load", {{"path", bad}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, std::string("invalid store path: ") + bad);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "x.bin"));
    EXPECT_EQ(call("plugin:store|get", {{"rid", 99}, {"key", "a"}}).error().message,
              "resource id 99 is invalid");
    EXPECT_EQ(call("plugin:store|get", {{"rid", "1"}, {"key", "a"}}).error().message,
              "invalid args `rid` for command `plugin:store|get`: invalid type: string \"1\", "
              "expected u32");
    EXPECT_EQ(call("plugin:store|set", {{"rid", 1}, {"key", "a"}}).error().message,
              "resource id 1 is invalid");
}

}  // namespace
}  // namespace zudad
