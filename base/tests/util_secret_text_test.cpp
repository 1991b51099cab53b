// The one mask of secrets in texts, which the log applies to every record: user information in
// URLs of every form, secret-looking query values and name/value pairs, and lines with none of
// these left exactly as they were.
#include "base/util/secret_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/log/capture.hpp"
#include "base/log/log.hpp"

namespace base {
namespace {

TEST(SecretText, UrlCredentialsAreMaskedWhereverAUrlAppears) {
    const std::pair<std::string, std::string> cases[] = {
        {"--registry=http://user:s3cret@127.0.0.1:4873/", "--registry=http://****@127.0.0.1:4873/"},
        {"http://user:s3cret@r.test", "http://****@r.test"},
        {"npm error 404 - GET https://u:p%40ss@r.test/pkg - Not found",
         "npm error 404 - GET https://****@r.test/pkg - Not found"},
        {"'https://a:b@x.test/' and \"http://c:d@y.test\"", "'https://****@x.test/' and \"http://****@y.test\""},
        {"https://r.test/path@1.0.0 and mail@host", "https://r.test/path@1.0.0 and mail@host"},
        {"git+ssh://git@github.com/x.git", "git+ssh://****@github.com/x.git"},
        {"no address at all", "no address at all"},
        {"://@", "://****@"},
        {"", ""},
    };
    for (const auto& [text, masked] : cases)
        EXPECT_EQ(mask_secrets_in_line(text), masked) << text;
}

// A URL parser reads the user information up to the last '@' before a '/', '?' or '#': every
// other character may stand in a password, and none of it may show.
TEST(SecretText, PasswordsWithAnyCharacterAreMaskedWhole) {
    const std::string passwords[] = {
        "pa,ss'w0rd", "q(1)x;y", "a!b$c&d*e+f=g", "x[1]y{2}z", "l<t>g\"t", "semi;colon",
        "p%40ss", "p%2Fss%3Fq%23f", "sp%20ace", "p@ss@word", "co:lon:s", "ba\\ck", "t\u00e9st",
    };
    for (const auto& pw : passwords) {
        SCOPED_TRACE(pw);
        const std::string url = "https://bob:" + pw + "@r.test";
        const std::pair<std::string, std::string> cases[] = {
            {url + "/pkg", "https://****@r.test/pkg"},
            {url, "https://****@r.test"},
            {url + ":8443?x=1", "https://****@r.test:8443?x=1"},
            {"[Dependency] 使用 npm registry(ENV): " + url + "/ next",
             "[Dependency] 使用 npm registry(ENV): https://****@r.test/ next"},
            {"GET " + url + "#top failed", "GET https://****@r.test#top failed"},
        };
        for (const auto& [text, masked] : cases) {
            EXPECT_EQ(mask_secrets_in_line(text), masked) << text;
            EXPECT_EQ(mask_secrets_in_address(text), masked) << text;
        }
        EXPECT_EQ(mask_secrets_in_address("bob:" + pw + "@proxy.test:3128"), "****@proxy.test:3128");
    }
}

// Where the user information ends, and addresses written without a scheme.
TEST(SecretText, UserInformationEndsWhereTheAuthorityDoes) {
    struct Case {
        std::string text;
        std::string url_form;
        std::string address_form;
    };
    const Case cases[] = {
        {"https://r.test/a@b", "https://r.test/a@b", "https://r.test/a@b"},
        {"https://r.test?u=a@b", "https://r.test?u=a@b", "https://r.test?u=a@b"},
        {"https://r.test#a@b", "https://r.test#a@b", "https://r.test#a@b"},
        // In free text white space ends a URL; one address is read whole, as a URL parser
        // reads it (tabs dropped, "p w" a password).
        {"see https://r.test then mail@host", "see https://r.test then mail@host",
         "see https://****@host"},
        {"https://r.test\tx@y", "https://r.test\tx@y", "https://****@y"},
        {"https://bob:p w@r.test/", "https://bob:p w@r.test/", "https://****@r.test/"},
        {"bob:pw@host:8080", "bob:pw@host:8080", "****@host:8080"},
        {"bob@host", "bob@host", "****@host"},
        {"host:8080", "host:8080", "host:8080"},
        {"bob:pw@host/x?y=http://u:p@z", "bob:pw@host/x?y=http://****@z",
         "****@host/x?y=http://****@z"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secrets_in_line(c.text), c.url_form) << c.text;
        EXPECT_EQ(mask_secrets_in_address(c.text), c.address_form) << c.text;
    }
}

// Secrets that used to reach the log whole or in part, each in the form it was seen in.
TEST(SecretText, SecretsInEveryFormSeenInTheLogs) {
    const std::pair<std::string, std::string> cases[] = {
        // A token in an MCP server's URL query, plain, in compact JSON and in a debug form.
        {"url=https://mcp.example.test/sse?api_key=K3yV4lue&x=1",
         "url=https://mcp.example.test/sse?api_key=***&x=1"},
        {R"({"mcpServers":{"remote":{"url":"https://mcp.example.test/sse?api_key=K3yV4lue"}}})",
         R"({"mcpServers":{"remote":{"url":"https://mcp.example.test/sse?api_key=***"}}})"},
        {R"(config_json=Some("{\"mcpServers\":{\"r\":{\"url\":\"https://m.test/sse?token=K3yV4lue\"}}}"))",
         R"(config_json=Some("{\"mcpServers\":{\"r\":{\"url\":\"https://m.test/sse?token=***\"}}}"))"},
        {"GET https://s.test/o?X-Amz-Signature=abc%2Fdef&sig=S1g&api%5Fkey=k#frag",
         "GET https://s.test/o?X-Amz-Signature=***&sig=***&api%5Fkey=***#frag"},
        // A user name that looks secret and '=' in the password.
        {R"(args=["-y", "some-mcp", "--registry", "https://oauth2:QmFzZTY0UGFzcw==@git.test/"])",
         R"(args=["-y", "some-mcp", "--registry", "https://****@git.test/"])"},
        {"https://gitlab-ci-token:glcbt-64=x@git.test/x.git", "https://****@git.test/x.git"},
        {"https://bob:Xq7&token=Zk9@r.test/", "https://****@r.test/"},
        {"registry https://token:sig=1==@r.test", "registry https://****@r.test"},
        // What an agent prints.
        {"npm http fetch GET 200 https://carol:C4r0l-pw@registry.example.test/x 35ms",
         "npm http fetch GET 200 https://****@registry.example.test/x 35ms"},
        // Special schemes need no slashes; '\' counts as one.
        {"https:bob:pw@host.test/x", "https:****@host.test/x"},
        {"proxy HTTP:/bob:pw@host.test:3128", "proxy HTTP:/****@host.test:3128"},
        {"wss:\\\\bob:pw@host.test", "wss:\\\\****@host.test"},
        // A credentialed address inside the query of another.
        {"https://r.test/?next=https://u:p@x.test/&token=t0k",
         "https://r.test/?next=https://****@x.test/&token=***"},
        // Pairs outside URLs: plain, quoted, JSON, escaped JSON, debug forms, header credentials.
        {"host=h token=abc123; PASSWORD: 'p w' note=ok", "host=h token=***; PASSWORD: '***' note=ok"},
        {R"({"apiKey": "sk-1 2", "db": {"password":"hunter2"}})",
         R"({"apiKey": "***", "db": {"password":"***"}})"},
        {R"(body={\"client_secret\":\"s3\\\"x\"})", R"(body={\"client_secret\":\"***\"})"},
        {R"(auth_token=Some("abc def"), n=1)", R"(auth_token=Some("***"), n=1)"},
        {"Authorization: Bearer sk-abc def", "Authorization: Bearer *** def"},
        {"headers: { authorization: 'Basic Ym9iOnB3' }", "headers: { authorization: '***' }"},
        {"--api-key=sk-1 --x=2", "--api-key=*** --x=2"},
        // Over-masking a harmless value is the price of never showing a secret.
        {"token_count=5", "token_count=***"},
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(mask_secrets_in_line(text), masked) << text;
        std::string out = "untouched";
        EXPECT_TRUE(mask_secrets_in_line_to(text, out)) << text;
        EXPECT_EQ(out, masked);
    }
}

// Lines with nothing secret-looking, and the masked forms the lines give of keys, stay as they are.
TEST(SecretText, LinesWithoutSecretsAreUnchanged) {
    const std::string lines[] = {
        R"([McpProxy] 配置: bin_path="/opt/m/mcp-proxy", port=18099, host="127.0.0.1", log_dir=None)",
        "[ProcessReaper] Agent 进程异常退出: project_id=p, pid=7, pgid=7, exit_code=None, signal=Some(9), was_cancelled=false",
        "[Dependency] npm 完成: success=true code=Some(0) signal=None elapsed=12ms",
        "[ChatHandler] 使用模型配置: provider=p, model=m, base_url=https://api.test/v1, requires_openai_auth=false",
        "[Services]   - 找到 client_key: 1234****6789",
        R"(ModelProviderConfig {id: "x", api_key: "sk-a***rstu", base_url: "https://api***e.test/"})",
        "[SACP] 📋   ANTHROPIC_API_KEY = sk-a***",
        "[SACP] 📋   PATH = /usr/local/bin:/usr/bin:/bin",
        "2026-12-17T10:00:00.123456Z target agent_abstraction::launcher::lifecycle: ok",
        "https://r.test/path@1.0.0 and mail@host",
        "see https://r.test then mail@host, mailto:bob@x.test, git@github.com:org/repo.git",
        "https://h.test/a?signal=9&page=2#x",
        "keys and tokens are mentioned here without values",
        "",
    };
    for (const auto& line : lines) {
        EXPECT_EQ(mask_secrets_in_line(line), line);
        std::string out = "untouched";
        EXPECT_FALSE(mask_secrets_in_line_to(line, out)) << line;
        EXPECT_EQ(out, "untouched");
    }
}

TEST(SecretText, SecretLookingNames) {
    const std::pair<std::string_view, bool> cases[] = {
        {"api_key", true},      {"X-Amz-Signature", true}, {"sig", true},
        {"GITHUB_TOKEN", true}, {"oauth2", true},          {"Credentials", true},
        {"signal", false},      {"signals", false},        {"host", false},
        {"PATH", false},        {"", false},               {"signal_token", true},
    };
    for (const auto& [name, secret] : cases)
        EXPECT_EQ(looks_secret_key(name), secret) << name;
}

// The log's door: every output, capture sinks included, takes a record only masked.
TEST(SecretText, TheLogMasksEveryRecord) {
    log::ScopedCapture capture;
    MLOG_WARN("t", "[SACP] Claude Code Agent stderr: {}",
              "npm http fetch GET 200 https://carol:C4r0l-pw@registry.example.test/x");
    MLOG_INFO("t", "[McpProxy] 配置: {}", "https://m.test/sse?api_key=K3yV4lue");
    MLOG_INFO("t", "[Services] plain {}", "line");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "WARN t: [SACP] Claude Code Agent stderr: npm http fetch GET 200 "
                  "https://****@registry.example.test/x",
                  "INFO t: [McpProxy] 配置: https://m.test/sse?api_key=***",
                  "INFO t: [Services] plain line"}));
}

}  // namespace
}  // namespace base
