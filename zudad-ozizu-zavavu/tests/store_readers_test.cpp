#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/tests/process_test_support.hpp"
#include "zudad-ozizu-zavavu/settings/store_readers.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;
using PlainJson = nlohmann::json;

std::vector<std::string> lines_of(const base::log::ScopedCapture& c) {
    std::vector<std::string> out;
    for (auto& r : c.records())
        out.push_back(std::string(r.level == base::log::Level::Warn ? "W " : "D ") + r.message);
    return out;
}

class StoreReaders : public ::testing::Test {
  protected:
    // The web UI's side: the same in-memory store, written without saving.
    void ui_set(const std::string& key, PlainJson value) {
        auto store = SettingsStore::open(dir_.path() / "data" / "mirel_store.bin");
        ASSERT_TRUE(store);
        (*store)->set(key, std::move(value));
    }

    proc_test::TempDir dir_;
    base::Runtime rt_{1};
    AppContext ctx_{rt_, AppDirs::under(dir_.path())};
};

TEST_F(StoreReaders, Ports) {
    struct Case {
        const char* name;
        std::optional<PlainJson> stored;
        std::optional<std::uint16_t> port;  // when it reads
        std::string error;                  // when it fails
        std::vector<std::string> lines;
    };
    const std::string k = "setup.agent_port";
    const std::string opened = "D [Store] 成功打开 store 文件";
    auto found = [&](const std::string& form) { return "D [Store] 找到键 'setup.agent_port'，值类型: " + form; };
    auto type_error = [&](const char* form) {
        return Case{form, std::nullopt, std::nullopt,
                    std::string("值类型错误: 'setup.agent_port' 期望数字类型，实际类型: ") + form,
                    {opened, found(form), std::string("W [Store] 值类型错误: 'setup.agent_port' 不是数字类型，实际类型: ") + form}};
    };
    std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt, "",
         {opened, "D [Store] 键不存在: 'setup.agent_port'", "D [Store] 端口键不存在: 'setup.agent_port'"}},
        {"60001", PlainJson(60001), 60001, "",
         {opened, found("Number(60001)"), "D [Store] 成功读取 'setup.agent_port' = 60001",
          "D [Store] 成功读取端口 'setup.agent_port' = 60001"}},
        {"0", PlainJson(0), 0, "",
         {opened, found("Number(0)"), "D [Store] 成功读取 'setup.agent_port' = 0",
          "D [Store] 成功读取端口 'setup.agent_port' = 0"}},
        {"65535", PlainJson(65535), 65535, "",
         {opened, found("Number(65535)"), "D [Store] 成功读取 'setup.agent_port' = 65535",
          "D [Store] 成功读取端口 'setup.agent_port' = 65535"}},
        {"65536", PlainJson(65536), std::nullopt, "端口值越界: 'setup.agent_port' = 65536，端口范围应为 0-65535",
         {opened, found("Number(65536)"), "D [Store] 成功读取 'setup.agent_port' = 65536",
          "W [Store] 端口值越界: 'setup.agent_port' = 65536，端口范围应为 0-65535"}},
        {"-1", PlainJson(-1), std::nullopt, "端口值越界: 'setup.agent_port' = -1，端口范围应为 0-65535",
         {opened, found("Number(-1)"), "D [Store] 成功读取 'setup.agent_port' = -1",
          "W [Store] 端口值越界: 'setup.agent_port' = -1，端口范围应为 0-65535"}},
    };
    for (auto form : {"String(\"60001\")", "Number(60001.0)", "Number(60001.5)", "Null", "Bool(true)",
                      "Array [Number(1), String(\"a\")]", "Object {\"a\": Number(1)}",
                      "Number(18446744073709551615)"})
        cases.push_back(type_error(form));
    const std::vector<PlainJson> type_values = {"60001",       PlainJson::parse("60001.0"), 60001.5,
                                           nullptr,       true,                   PlainJson::array({1, "a"}),
                                           PlainJson{{"a", 1}}, PlainJson(std::uint64_t(18446744073709551615ULL))};
    for (std::size_t i = 0; i < type_values.size(); ++i)
        cases[cases.size() - type_values.size() + i].stored = type_values[i];

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = SettingsStore::open(dir_.path() / "data" / "mirel_store.bin");
        ASSERT_TRUE(store);
        if (c.stored)
            ui_set(k, *c.stored);
        else
            (*store)->remove(k);
        base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kStoreLog));
        auto port = read_store_port(ctx_, k);
        if (c.error.empty()) {
            ASSERT_TRUE(port) << port.error().display();
            EXPECT_EQ(*port, c.port);
        } else {
            ASSERT_FALSE(port);
            EXPECT_EQ(port.error().display(), c.error);
        }
        EXPECT_EQ(lines_of(capture), c.lines);
    }
}

TEST_F(StoreReaders, Texts) {
    struct Case {
        std::string key;
        std::optional<PlainJson> stored;
        std::optional<std::string> value;
        std::string error;
        std::vector<std::string> tail;  // the lines after "成功打开"
    };
    const std::vector<Case> cases = {
        {"setup.workspace_dir", std::nullopt, std::nullopt, "", {"D [Store] 键不存在: 'setup.workspace_dir'"}},
        {"setup.workspace_dir", PlainJson("/w s"), "/w s", "",
         {"D [Store] 找到键 'setup.workspace_dir'，值类型: String(\"/w s\")",
          "D [Store] 成功读取 'setup.workspace_dir' = \"/w s\""}},
        {"setup.workspace_dir", PlainJson(""), "", "",
         {"D [Store] 找到键 'setup.workspace_dir'，值类型: String(\"\")",
          "D [Store] 成功读取 'setup.workspace_dir' = \"\""}},
        {"lanproxy.server_host", PlainJson("proxy.example.com:7000"), "proxy.example.com:7000", "",
         {"D [Store] 找到键 'lanproxy.server_host'，值类型: String(\"proxy.example.com:7000\")",
          "D [Store] 成功读取 'lanproxy.server_host' = \"proxy.example.com:7000\""}},
        // Addresses: their user information never reaches a line, whole value to the caller.
        {"lanproxy.server_host", PlainJson("bob:q(1)x;y@proxy.example.com"),
         "bob:q(1)x;y@proxy.example.com", "",
         {"D [Store] 找到键 'lanproxy.server_host'，值类型: String(\"****@proxy.example.com\")",
          "D [Store] 成功读取 'lanproxy.server_host' = \"****@proxy.example.com\""}},
        {"setup.npm_registry", PlainJson("https://bob:pa,ss'w0rd@r.test/"),
         "https://bob:pa,ss'w0rd@r.test/", "",
         {"D [Store] 找到键 'setup.npm_registry'，值类型: String(\"https://****@r.test/\")",
          "D [Store] 成功读取 'setup.npm_registry' = \"https://****@r.test/\""}},
        {"setup.workspace_dir", PlainJson("/w/https://bob:p@x"), "/w/https://bob:p@x", "",
         {"D [Store] 找到键 'setup.workspace_dir'，值类型: String(\"/w/https://****@x\")",
          "D [Store] 成功读取 'setup.workspace_dir' = \"/w/https://****@x\""}},
        {"setup.mcp_proxy_config", PlainJson(nullptr), std::nullopt,
         "值类型错误: 'setup.mcp_proxy_config' 期望字符串类型，实际类型: Null",
         {"D [Store] 找到键 'setup.mcp_proxy_config'，值类型: Null",
          "W [Store] 值类型错误: 'setup.mcp_proxy_config' 不是字符串类型，实际类型: Null"}},
        // Sensitive keys: masked in every line, whole value to the caller.
        {"auth.saved_key", PlainJson("12345678"), "12345678", "",
         {"D [Store] 找到键 'auth.saved_key'，值类型: String(\"****\")",
          "D [Store] 成功读取 'auth.saved_key' = \"****\""}},
        {"auth.saved_key", PlainJson("abcdefghijkl"), "abcdefghijkl", "",
         {"D [Store] 找到键 'auth.saved_key'，值类型: String(\"****\")",
          "D [Store] 成功读取 'auth.saved_key' = \"****\""}},
        {"auth.saved_key", PlainJson(1234567890123), std::nullopt,
         "值类型错误: 'auth.saved_key' 期望字符串类型，实际类型: Number(****)",
         {"D [Store] 找到键 'auth.saved_key'，值类型: Number(****)",
          "W [Store] 值类型错误: 'auth.saved_key' 不是字符串类型，实际类型: Number(****)"}},
        {"x.secret", PlainJson{{"token", "abcdefghijkl"}}, std::nullopt,
         "值类型错误: 'x.secret' 期望字符串类型，实际类型: Object ****",
         {"D [Store] 找到键 'x.secret'，值类型: Object ****",
          "W [Store] 值类型错误: 'x.secret' 不是字符串类型，实际类型: Object ****"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.key + " " + (c.stored ? c.stored->dump() : "absent"));
        if (c.stored)
            ui_set(c.key, *c.stored);
        base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kStoreLog));
        auto text = read_store_string(ctx_, c.key);
        if (c.error.empty()) {
            ASSERT_TRUE(text) << text.error().display();
            EXPECT_EQ(*text, c.value);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().display(), c.error);
        }
        auto expected = c.tail;
        expected.insert(expected.begin(), "D [Store] 成功打开 store 文件");
        EXPECT_EQ(lines_of(capture), expected);
    }
}

TEST_F(StoreReaders, SensitiveKeyNames) {
    EXPECT_TRUE(is_sensitive_key("auth.saved_key"));
    EXPECT_TRUE(is_sensitive_key("a.password"));
    EXPECT_FALSE(is_sensitive_key("lanproxy.server_host"));
    EXPECT_FALSE(is_sensitive_key("auth.KEY"));
}

TEST_F(StoreReaders, UnreadableStoreIsReportedWithItsText) {
    fs::create_directories(dir_.path() / "data");
    std::ofstream(dir_.path() / "data" / "mirel_store.bin") << "{not json";
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kStoreLog));
    for (int i = 0; i < 2; ++i) {
        auto port = read_store_port(ctx_, "setup.agent_port");
        ASSERT_FALSE(port);
        EXPECT_TRUE(port.error().display().starts_with("无法打开 store 文件: " +
                                                      (dir_.path() / "data" / "mirel_store.bin").string() + ": "))
            << port.error().display();
        auto text = read_store_string(ctx_, "auth.saved_key");
        ASSERT_FALSE(text);
    }
    ASSERT_EQ(capture.records().size(), 4u);
    EXPECT_TRUE(capture.records()[0].message.starts_with("[Store] 打开 store 文件失败: "));
    std::ifstream in(dir_.path() / "data" / "mirel_store.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

TEST_F(StoreReaders, EnsureAppDataDirCreatesTheChain) {
    auto dir = ensure_app_data_dir(ctx_);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, (dir_.path() / "data").string());
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(ensure_app_data_dir(ctx_), dir);

    AppDirs none = AppDirs::under(dir_.path());
    none.data.reset();
    AppContext homeless(rt_, none);
    EXPECT_FALSE(ensure_app_data_dir(homeless));
}

}  // namespace
}  // namespace zudad
