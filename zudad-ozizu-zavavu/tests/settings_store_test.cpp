#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/util/secret_text.hpp"
#include "zudad-ozizu-zavavu/store/store.hpp"
#include "base/tests/process_test_support.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;
using PlainJson = nlohmann::json;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Polls the file until `pred` holds for its content (the automatic save runs on its own thread).
template <class Pred>
bool file_becomes(const fs::path& p, Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::exists(p, ec)) {
            auto text = read_text(p);
            auto doc = PlainJson::parse(text, nullptr, false);
            if (!doc.is_discarded() && pred(doc))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SettingsStore, OneInstancePerPathAndWritesSeenAtOnce) {
    proc_test::TempDir dir;
    const auto path = dir.path() / "data" / "mirel_store.bin";
    auto ui = SettingsStore::open(path);
    ASSERT_TRUE(ui) << ui.error().display();
    // The same file through a different spelling of the path is the same store.
    auto backend = SettingsStore::open(dir.path() / "data" / "." / "mirel_store.bin");
    ASSERT_TRUE(backend);
    EXPECT_EQ(ui->get(), backend->get());

    (*ui)->set("setup.agent_port", 60001);
    EXPECT_EQ((*backend)->get("setup.agent_port"), PlainJson(60001));  // before any save
    EXPECT_TRUE((*backend)->has("setup.agent_port"));
    EXPECT_FALSE((*backend)->get("absent"));

    ASSERT_TRUE(file_becomes(path, [](const PlainJson& d) { return d.value("setup.agent_port", 0) == 60001; }));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the file itself: the temporary file was renamed into place.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path.parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"mirel_store.bin"});
}

// What the settings hold that must never reach a log is masked in every record while it is stored,
// however a program prints it, and only then.
TEST(SettingsStore, StoredSecretsAreHeldWhileStored) {
    proc_test::TempDir dir;
    const std::string key = "ck-Zq7 9#x";
    const std::string registry_pw = "Rg-pw%207%23a";  // printed decoded: "Rg-pw 7#a"
    write_text(dir.path() / "mirel_store.bin", PlainJson{
        {"auth.saved_key", key},
        {"auth.saved_keys.platform_test_carol", "ck-carol-1357"},
        {"auth.username", "carol-the-user"},
        {"dependency.npm_registry", "https://carol:" + registry_pw + "@npm.test/"},
        {"auth.user_info", {{"name", "carol"}, {"access_token", "at-5566aa"}}},
        {"setup.mcp_proxy_config",
         R"({"mcpServers":{"s":{"command":"npx","args":["x","--token","mcp-tk-12ab"],"env":{"K":"env-v4lue"}}}})"},
    }.dump());
    auto store = SettingsStore::open(dir.path() / "mirel_store.bin");
    ASSERT_TRUE(store) << store.error().display();
    const std::string line = "lanproxy -k " + key + " 'Rg-pw 7#a' at-5566aa mcp-tk-12ab env-v4lue ck-carol-1357 by carol-the-user";
    EXPECT_EQ(base::mask_secrets_in_line(line), "lanproxy -k *** '***' *** *** *** *** by carol-the-user");

    (*store)->set("auth.saved_key", "ck-new-2468");
    EXPECT_EQ(base::mask_secrets_in_line("old " + key + " new ck-new-2468"), "old " + key + " new ***");
    (*store)->clear();
    EXPECT_EQ(base::mask_secrets_in_line("ck-new-2468 at-5566aa"), "ck-new-2468 at-5566aa");
}

TEST(SettingsStore, MapOperations) {
    proc_test::TempDir dir;
    auto store = SettingsStore::open(dir.path() / "s.bin", StoreOptions{std::nullopt});
    ASSERT_TRUE(store);
    auto& s = **store;
    s.set("b", PlainJson::array({1, 2}));
    s.set("a", "x");
    s.set("a", "y");  // replaces
    EXPECT_EQ(s.length(), 2u);
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.values(), (std::vector<PlainJson>{"y", PlainJson::array({1, 2})}));
    EXPECT_EQ(s.entries().front(), (std::pair<std::string, PlainJson>{"a", "y"}));
    EXPECT_TRUE(s.remove("a"));
    EXPECT_FALSE(s.remove("a"));
    s.clear();
    EXPECT_EQ(s.length(), 0u);
    // Without automatic saving only save() writes.
    s.set("k", true);
    EXPECT_FALSE(fs::exists(dir.path() / "s.bin"));
    ASSERT_TRUE(s.save());
    EXPECT_EQ(PlainJson::parse(read_text(dir.path() / "s.bin")), PlainJson({{"k", true}}));
}

TEST(SettingsStore, UnreadableFilesAreReportedAndKept) {
    struct Case {
        const char* name;
        std::string content;
        const char* error_part;
    };
    const std::vector<Case> cases = {
        {"not json", "{\"a\": ", "parse error"},
        {"array", "[1, 2]", "does not hold a JSON object"},
        {"too deep", std::string(500, '[') + std::string(500, ']'), "nested deeper than 128"},
        {"bad utf-8", "{\"a\": \"\xff\"}", "parse error"},
    };
    proc_test::TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / (std::string(c.name) + ".bin");
        write_text(path, c.content);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto store = SettingsStore::open(path);
            ASSERT_FALSE(store);
            EXPECT_NE(store.error().display().find(path.string()), std::string::npos);
            EXPECT_NE(store.error().display().find(c.error_part), std::string::npos)
                << store.error().display();
        }
        EXPECT_EQ(read_text(path), c.content);
    }
    // Blank and missing files are empty stores.
    write_text(dir.path() / "blank.bin", " \n");
    auto blank = SettingsStore::open(dir.path() / "blank.bin");
    ASSERT_TRUE(blank);
    EXPECT_EQ((*blank)->length(), 0u);
}

TEST(SettingsStore, ReloadTakesTheFileAndKeepsContentOnError) {
    proc_test::TempDir dir;
    const auto path = dir.path() / "r.bin";
    write_text(path, R"({"a": 1})");
    auto store = SettingsStore::open(path, StoreOptions{std::nullopt});
    ASSERT_TRUE(store);
    write_text(path, R"({"a": 2, "b": "x"})");
    ASSERT_TRUE((*store)->reload());
    EXPECT_EQ((*store)->get("a"), PlainJson(2));
    write_text(path, "{broken");
    auto again = (*store)->reload();
    ASSERT_FALSE(again);
    EXPECT_EQ((*store)->get("b"), PlainJson("x"));
}

TEST(SettingsStore, ChangesAfterASaveAreSavedAgain) {
    proc_test::TempDir dir;
    const auto path = dir.path() / "d.bin";
    auto store = SettingsStore::open(path);
    ASSERT_TRUE(store);
    for (int i = 0; i < 50; ++i)
        (*store)->set("n", i);
    ASSERT_TRUE(file_becomes(path, [](const PlainJson& d) { return d.value("n", -1) == 49; }));
    (*store)->remove("n");
    ASSERT_TRUE(file_becomes(path, [](const PlainJson& d) { return !d.contains("n"); }));
}

}  // namespace
}  // namespace zudad
