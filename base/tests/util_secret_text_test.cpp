// The one mask of secrets in texts, which the log applies to every record: user information in
// URLs of every form, secret-looking query values and name/value pairs, and lines with none of
// these left exactly as they were.
#include "base/util/secret_text.hpp"
#include "base/util/known_secrets.hpp"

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
        // Without a scheme, in free text where the host reads as one.
        {"bob:pw@host:8080", "****@host:8080", "****@host:8080"},
        {"bob@host", "bob@host", "****@host"},
        {"host:8080", "host:8080", "host:8080"},
        {"bob:pw@host/x?y=http://u:p@z", "****@host/x?y=http://****@z",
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
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(mask_secrets_in_line(text), masked) << text;
        std::string out = "untouched";
        EXPECT_TRUE(mask_secrets_in_line_to(text, out)) << text;
        EXPECT_EQ(out, masked);
    }
}

// Forms that used to pass: addresses without a scheme in free text, a flag's value as the next
// word (also as a list prints it), white space of any kind after a header's name or scheme word,
// more names of secrets, fragment and ';'-separated parameters, cookie headers.
TEST(SecretText, FormsOfFreeTextThatUsedToPass) {
    const std::pair<std::string, std::string> cases[] = {
        {"using proxy bob:Pr0xy-pw@proxy.test:3128 now", "using proxy ****@proxy.test:3128 now"},
        {"HTTPS_PROXY=bob:Pr0xy-pw@proxy.test:3128", "HTTPS_PROXY=****@proxy.test:3128"},
        {"via 'carol:p:w@10.0.0.7'", "via '****@10.0.0.7'"},
        {"npx some-mcp --api-key sk-live-4242 --verbose", "npx some-mcp --api-key *** --verbose"},
        {"spawnargs: [ '-y', 'some-mcp', '--api-key', 'sk-live-4242', '--proxy', "
         "'bob:Pr0xy-pw@proxy.test:3128' ]",
         "spawnargs: [ '-y', 'some-mcp', '--api-key', '***', '--proxy', '****@proxy.test:3128' ]"},
        {R"(["--token","tk-99x"])", R"(["--token","***"])"},
        {"--password\t'p w' next", "--password\t'***' next"},
        {"Authorization:\tBearer sk-abc rest", "Authorization:\tBearer *** rest"},
        {"Authorization:\t\tBearer\tsk-abc rest", "Authorization:\t\tBearer\t*** rest"},
        {"Authorization:  Bearer  sk-abc rest", "Authorization:  Bearer  *** rest"},
        {R"({"h":"Authorization:\tBearer\tsk-abc"})", R"({"h":"Authorization:\t***"})"},
        {"pass=hunter22 db_pass: hunter22 PGPASS=hunter22", "pass=*** db_pass: *** PGPASS=***"},
        {"passwd=hunter22 Pwd=hunter22 passphrase: 'a b'", "passwd=*** Pwd=*** passphrase: '***'"},
        {"Cookie: sid=abc123; theme=dark", "Cookie: ***"},
        {"set-cookie=sid=abc123", "set-cookie=***"},
        {"https://app.test/cb#access_token=tk-99x&state=s",
         "https://app.test/cb#access_token=***&state=s"},
        {"https://app.test/cb?a=1;token=tk-99x;b=2", "https://app.test/cb?a=1;token=***;b=2"},
        {"https://app.test/cb?x=1#frag?token=tk-99x", "https://app.test/cb?x=1#frag?token=***"},
    };
    for (const auto& [text, masked] : cases)
        EXPECT_EQ(mask_secrets_in_line(text), masked) << text;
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
        // Signals and token counts are no secrets; neither are the shell's directories.
        "[Exit] SIGTERM: 已发送 to pid 7, SIGKILL: later",
        "usage max_tokens=4096 input_tokens=12 output_tokens=3 token_count=5 cache_tokens: 0",
        "PWD=/home/u OLDPWD=/tmp passthrough=1 passed=3",
        "mailto:bob@x.test npm:pkg@latest alias@npm:pkg@1.0.0 npm:strip-ansi@6.0.1",
        "at 10:30:45@host and user@host:22 and c:/x@y",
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
        {"SIGTERM", false},     {"max_tokens", false},     {"token_count", false},
        {"PWD", false},         {"passthrough", false},    {"tokenizer", false},
        {"pass", true},         {"DB_PASSWD", true},       {"pwd", true},
        {"Set-Cookie", true},   {"sig_v4", true},          {"refresh_token", true},
        {"PATH", false},        {"", false},               {"signal_token", true},
    };
    for (const auto& [name, secret] : cases)
        EXPECT_EQ(looks_secret_key(name), secret) << name;
}

// Values the application holds are masked wherever and however they are printed, and only while
// they are held.
TEST(SecretText, HeldSecretsAreMaskedInEveryForm) {
    const std::string key = "sk-live-Zq7 #x";  // a space and a '#': no pattern finds its end
    const std::string pw = "p\"w\\d:9x";
    const std::pair<std::string, std::string> cases[] = {
        {"Claude Code Agent stderr: 'sk-live-Zq7 #x',", "Claude Code Agent stderr: '***',"},
        {"GET /x?k=sk-live-Zq7%20%23x", "GET /x?k=***"},
        {"GET /x?k=sk-live-Zq7%20%23x&j=sk-live-Zq7+%23x&l=sk-live-Zq7%20%23x",
         "GET /x?k=***&j=***&l=***"},
        {R"({"v":"p\"w\\d:9x"})", R"({"v":"***"})"},
        {R"(data="{\"v\":\"p\\\"w\\\\d:9x\"}")", R"(data="{\"v\":\"***\"}")"},
        {"twice sk-live-Zq7 #xsk-live-Zq7 #x then p\"w\\d:9x", "twice *** then ***"},
        {"nothing held here", "nothing held here"},
    };
    {
        SecretHold hold({key, pw, "short", "has*star"});
        for (const auto& [text, masked] : cases) {
            EXPECT_EQ(mask_secrets_in_line(text), masked) << text;
            EXPECT_EQ(mask_secrets_in_address(text), mask_secrets_in_address(masked)) << text;
        }
        // Too short or holding the mask's own character: not taken.
        EXPECT_EQ(mask_secrets_in_line("short has*star"), "short has*star");
        SecretHold other({key});
        other.reset();
        EXPECT_EQ(mask_secrets_in_line(cases[0].first), cases[0].second) << "still held once";
    }
    EXPECT_FALSE(any_known_secrets());
    EXPECT_EQ(mask_secrets_in_line(cases[0].first), cases[0].first) << "no longer held";
}

// One call gives a settled text: masking it again changes nothing, also for texts whose masks
// would join pieces into new addresses round after round; and the cost stays linear in the
// text whatever it repeats (the door masks every record; see bench/mask_bench for the figures).
TEST(SecretText, MaskedTextsStayAsTheyAre) {
    const std::string texts[] = {
        "http:@key:# http:@key:# @",
        "http:@key:# http:@key:# http:@key:# @ @",
        "https://a:b@c/?x=https://d:e@f/?y=https://g:h@i/",
        "key=***key=***key=\"***token:***",
        "bob:pw@host:1@x:y@z:2 --token --token a",
    };
    for (const auto& text : texts) {
        const std::string line = mask_secrets_in_line(text);
        const std::string address = mask_secrets_in_address(text);
        EXPECT_EQ(mask_secrets_in_line(line), line) << text;
        EXPECT_EQ(mask_secrets_in_address(address), address) << text;
    }
}

// The log's door: every output, capture sinks included, takes a record only masked.
TEST(SecretText, TheLogMasksEveryRecord) {
    log::ScopedCapture capture;
    MLOG_WARN("t", "[SACP] Claude Code Agent stderr: {}",
              "npm http fetch GET 200 https://carol:C4r0l-pw@registry.example.test/x");
    MLOG_INFO("t", "[McpProxy] 配置: {}", "https://m.test/sse?api_key=K3yV4lue");
    MLOG_INFO("t", "[Services] plain {}", "line");
    // An outside field is masked before its control characters are escaped.
    MLOG_WARN("t", "[SACP] stderr: {}", log::escape_control("Authorization:\tBearer sk-abc def"));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "WARN t: [SACP] Claude Code Agent stderr: npm http fetch GET 200 "
                  "https://****@registry.example.test/x",
                  "INFO t: [McpProxy] 配置: https://m.test/sse?api_key=***",
                  "INFO t: [Services] plain line",
                  "WARN t: [SACP] stderr: Authorization:\\tBearer *** def"}));
}

}  // namespace
}  // namespace base
