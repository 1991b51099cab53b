// The updater against packages signed by Debian's minisign and served from loopback: install with
// progress (the installation keeping its mode), and every refusal (changed byte, other key, edited trusted comment, ".." entry,
// missing main program) leaving the installation as it was.
#include "zudad-ozizu-zavavu/plugins/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent_runner/tests/attachment_test_server.hpp"
#include "base/async/runtime.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/run_capture.hpp"
#include "base/util/base64.hpp"
#include "mirel-agent-core/tests/archive_test_support.hpp"
#include "zudad-ozizu-zavavu/plugins/http_client.hpp"
#include "zudad-ozizu-zavavu/plugins/minisign.hpp"

namespace zudad {
namespace {
namespace fs = std::filesystem;
using agent_runner::test::CannedAnswer;
using agent_runner::test::LoopbackHttpServer;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A gzip-compressed tar of files with the given names (".." included) and contents.
std::string make_package(const std::map<std::string, std::string>& files) {
    std::vector<archive_test::Entry> entries;
    for (const auto& [name, content] : files)
        entries.push_back({name, content, archive_test::Entry::File, 0755});
    return archive_test::tar_gz(entries);
}

class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/mirel-updater-test-XXXXXX";
        root_ = ::mkdtemp(templ);
        install_ = root_ / "app" / "install";
        write(install_ / "zudad-ozizu-zavavu", "old program");
        write(install_ / "old-only.txt", "old");
        make_key("release");
        make_key("other");
    }
    void TearDown() override { fs::remove_all(root_); }

    void make_key(const std::string& name) {
        base::test::run_capture("minisign", {"-G", "-W", "-p", (root_ / (name + ".pub")).string(),
                                             "-s", (root_ / (name + ".sec")).string()});
    }

    // Signs `package` with a key; answers the .minisig text.
    std::string sign(const std::string& package, const std::string& key,
                     const std::vector<std::string>& extra = {}) {
        auto file = root_ / "pkg.tar.gz";
        write(file, package);
        std::vector<std::string> args = {"-S"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-s", (root_ / (key + ".sec")).string(), "-m", file.string(), "-t",
                                 "mirel 0.2.0"});
        base::test::run_capture("minisign", std::move(args));
        auto sig = read(root_ / "pkg.tar.gz.minisig");
        fs::remove(root_ / "pkg.tar.gz.minisig");
        return sig;
    }

    UpdaterSettings settings() {
        UpdaterSettings s;
        s.endpoints = {server_.url("/missing/latest.json"), server_.url("/latest.json")};
        s.pubkey = base::base64_encode(read(root_ / "release.pub"));
        s.current_version = "0.1.60";
        s.install_dir = install_;
        return s;
    }

    void serve(const std::string& package, const std::string& signature,
               std::string version = "0.2.0") {
        server_.answer("/pkg.tar.gz", CannedAnswer::with(200, package));
        nlohmann::json manifest = {
            {"version", version},
            {"notes", "### 新功能\n- **更快**"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server_.url("/pkg.tar.gz")}, {"signature", base::base64_encode(signature)}}}}}};
        server_.answer("/latest.json", CannedAnswer::with(200, manifest.dump()));
    }

    // The installation is exactly the old one and nothing was left beside it.
    void expect_untouched() {
        EXPECT_EQ(read(install_ / "zudad-ozizu-zavavu"), "old program");
        EXPECT_EQ(read(install_ / "old-only.txt"), "old");
        std::vector<std::string> siblings;
        for (const auto& e : fs::directory_iterator(install_.parent_path()))
            siblings.push_back(e.path().filename().string());
        EXPECT_EQ(siblings, std::vector<std::string>{"install"});
        EXPECT_FALSE(fs::exists(root_ / "app" / "evil"));
    }

    fs::path root_, install_;
    LoopbackHttpServer server_;
};

TEST_F(UpdaterTest, InstallsASignedPackageWithProgressEvents) {
    std::string program(300 * 1024, 'x');  // several progress batches
    auto package = make_package({{"zudad-ozizu-zavavu", program}, {"lib/data.txt", "new data"}});
    serve(package, sign(package, "release"));
    // Neither the staging directory's 0700 nor a umask default.
    const auto mode = fs::perms(0751);
    fs::permissions(install_, mode);

    base::Runtime rt(2, 2);
    Updater updater(rt, settings());
    auto found = base::test::run_on(rt, updater.check());
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    // The page receives the record's members in this order (the raw text, not just the value).
    EXPECT_EQ(to_json_value(**found).dump(),
              R"({"version":"0.2.0","currentVersion":"0.1.60","date":"2026-12-01T00:00:00Z",)"
              R"("body":"### 新功能\n- **更快**"})");

    std::mutex mu;
    std::vector<nlohmann::ordered_json> events;
    auto done = base::test::run_on(rt, updater.download_and_install([&](nlohmann::ordered_json e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{"contentLength":)" +
                                         std::to_string(package.size()) + "}}");
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package.size());

    EXPECT_EQ(read(install_ / "zudad-ozizu-zavavu"), program);
    EXPECT_EQ(read(install_ / "lib" / "data.txt"), "new data");
    EXPECT_FALSE(fs::exists(install_ / "old-only.txt"));
    EXPECT_EQ(fs::status(install_).permissions(), mode);
    std::vector<std::string> siblings;
    for (const auto& e : fs::directory_iterator(install_.parent_path()))
        siblings.push_back(e.path().filename().string());
    EXPECT_EQ(siblings, std::vector<std::string>{"install"});
}

TEST_F(UpdaterTest, RefusedPackagesChangeNothing) {
    auto good = make_package({{"zudad-ozizu-zavavu", "new program"}});
    auto good_sig = sign(good, "release");
    auto flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    auto edited_comment = good_sig;
    edited_comment.replace(edited_comment.find("mirel 0.2.0"), 11, "mirel 9.9.9");
    auto dotdot = make_package({{"zudad-ozizu-zavavu", "new"}, {"../evil", "escaped"}});
    auto no_program = make_package({{"readme.txt", "no program"}});

    struct Case {
        std::string name, package, signature, error;
    };
    for (const Case& c : {
             Case{"changed byte", flipped, good_sig, "签名校验失败：更新包与签名不符"},
             Case{"other key", good, sign(good, "other"), "签名的密钥 ID"},
             Case{"edited trusted comment", good, edited_comment,
                  "签名校验失败：可信注释已被改动"},
             Case{"dot-dot entry", dotdot, sign(dotdot, "release"),
                  "更新包包含不安全的路径: ../evil"},
             Case{"no main program", no_program, sign(no_program, "release"),
                  "更新包中缺少主程序 zudad-ozizu-zavavu"},
             Case{"not a signature", good, "untrusted comment: x\nAAAA\n", "签名格式无效"},
         }) {
        serve(c.package, c.signature);
        base::Runtime rt(1, 1);
        Updater updater(rt, settings());
        auto done = base::test::run_on(rt, updater.download_and_install({}));
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.error().message.find(c.error), std::string::npos)
            << c.name << ": " << done.error().message;
        expect_untouched();
    }
}

TEST_F(UpdaterTest, LegacySignatureFormIsAccepted) {
    auto package = make_package({{"zudad-ozizu-zavavu", "legacy-signed"}});
    auto sig = sign(package, "release", {"-l"});
    auto parsed = minisign::parse_signature(sig);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->prehashed);
    write(root_ / "legacy.tar.gz", package);
    auto ok = install_package_blocking(settings(), root_ / "legacy.tar.gz", sig);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(read(install_ / "zudad-ozizu-zavavu"), "legacy-signed");
}

TEST_F(UpdaterTest, CheckFallsThroughEndpointsAndComparesVersions) {
    auto package = make_package({{"zudad-ozizu-zavavu", "p"}});
    auto sig = sign(package, "release");
    struct Case {
        std::string offered;
        bool newer;
    };
    for (const Case& c : {Case{"0.2.0", true}, Case{"v0.1.61", true}, Case{"0.1.60", false},
                          Case{"0.1.59", false}, Case{"0.1.61-beta.1", true}}) {
        serve(package, sig, c.offered);
        auto found = check_blocking(settings());  // the first endpoint answers 404
        ASSERT_TRUE(found) << c.offered << ": " << found.error().message;
        EXPECT_EQ(found->has_value(), c.newer) << c.offered;
    }
    server_.answer("/latest.json", CannedAnswer::with(200, "{\"version\": [1]}"));
    auto bad = check_blocking(settings());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("检查更新失败"), std::string::npos);

    auto s = settings();
    s.endpoints = {"http://updates.example.com/latest.json", "file:///etc/passwd"};
    auto refused = check_blocking(s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("仅允许 https 或本机 http"), std::string::npos);
}

TEST(OutsideUrls, HttpsOrLoopbackOnly) {
    for (auto url : {"https://x.example/a", "http://127.0.0.1:8080/a", "http://localhost/a",
                     "http://[::1]:9/a"})
        EXPECT_TRUE(url_is_https_or_loopback(url)) << url;
    for (auto url : {"http://example.com/a", "http://127.0.0.1.evil.com/a",
                     "http://user@127.0.0.1@evil.com/", "ftp://x/", "file:///x", "https://"})
        EXPECT_FALSE(url_is_https_or_loopback(url)) << url;
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
    EXPECT_FALSE(minisign::parse_public_key(""));
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nRWQ=\n"));
    EXPECT_FALSE(minisign::parse_public_key("junk\nRWSIQcuXySLJ2EsxPjIqhPz3iCZPIoE910/ISM1mm3zpQH8edQT+5u+Z"));
    auto key = minisign::parse_public_key(
        "untrusted comment: minisign public key D8C922C997CB4188\n"
        "RWSIQcuXySLJ2EsxPjIqhPz3iCZPIoE910/ISM1mm3zpQH8edQT+5u+Z\n");
    ASSERT_TRUE(key);
    EXPECT_EQ(minisign::key_id_text(key->key_id), "D8C922C997CB4188");
    for (std::string_view sig : {"", "untrusted comment: a\nb\nc\nd",
                                 "untrusted comment: a\nRWQ=\ntrusted comment: x\nAAAA"})
        EXPECT_FALSE(minisign::parse_signature(sig)) << sig;
}

}  // namespace
}  // namespace zudad
