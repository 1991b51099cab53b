// The one mask of secrets in texts, which the log applies to every record: user information in
// URLs of every form, secret-looking query values and name/value pairs, and lines with none of
// these left exactly as they were.
#include "base/util/secret_text.hpp"
#include "base/util/known_secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
        {"pass=hunter22 db_pass: hunter22 PGPASSWORD=hunter22",
         "pass=*** db_pass: *** PGPASSWORD=***"},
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

// A name's last word decides: a secret word that only qualifies another or stands inside one
// does not count.
TEST(SecretText, SecretLookingNames) {
    const std::string_view secret[] = {"api_key",
                                       "apiKey",
                                       "x-api-key",
                                       "auth_token",
                                       "client_secret",
                                       "Authorization",
                                       "Proxy-Authorization",
                                       "password",
                                       "passwd",
                                       "pass",
                                       "pwd",
                                       "cookie",
                                       "X-Amz-Signature",
                                       "sig",
                                       "GITHUB_TOKEN",
                                       "oauth2",
                                       "Credentials",
                                       "DB_PASSWD",
                                       "Set-Cookie",
                                       "refresh_token",
                                       "signal_token",
                                       "_authToken",
                                       "NPM_CONFIG__AUTH",
                                       "ANTHROPIC_API_KEY",
                                       "AWS_SECRET_ACCESS_KEY",
                                       "PGPASSWORD",
                                       "APIKey",
                                       "API_KEY_2",
                                       "apikey",
                                       "saved_keys",
                                       "requires_openai_auth",
                                       "passphrase",
                                       "***_key"};
    // Qualifiers, words inside words, counts, signals, the shell's directories; and a mark
    // inside a name leaves a word no secret word is.
    const std::string_view plain[] = {"token_limit", "keyCount",    "primary_key_id",
                                      "max_tokens",  "keyboard",    "monkey",
                                      "bypass",      "compass",     "author",
                                      "hotkey",      "passthrough", "proxy_bypass",
                                      "signal",      "signals",     "SIGTERM",
                                      "token_count", "tokenizer",   "PWD",
                                      "OLDPWD",      "sig_v4",      "AWS_ACCESS_KEY_ID",
                                      "host",        "PATH",        "",
                                      "42",          "keyCOUNT",    "setup.npm_registry",
                                      "***key"};
    for (const auto name : secret)
        EXPECT_TRUE(looks_secret_key(name)) << name;
    for (const auto name : plain)
        EXPECT_FALSE(looks_secret_key(name)) << name;
}

// Names that only look like secret ones: their lines come out as they went in.
TEST(SecretText, NamesThatAreNoSecretsKeepTheirValues) {
    const std::string lines[] = {
        "keyboard: us",
        "bypass: yes",
        "compass=north",
        "monkey=1",
        "author: unknown",
        "hotkey=Ctrl+K",
        "primary_key_id: 42",
        "token_limit: 4096",
        "keyCount=3",
        "proxy_bypass: localhost",
        "max_tokens=4096 passthrough=1",
        "[Dependency] 读取 npm registry 配置失败 setting=setup.npm_registry: 值类型错误",
    };
    for (const auto& line : lines)
        EXPECT_EQ(mask_secrets_in_line(line), line);
}

// Values the application holds are masked wherever and however they are printed, and only while
// they are held: the value given, the form a program prints it in, where it must not show.
TEST(SecretText, HeldSecretsAreMaskedInEveryForm) {
    struct Case {
        std::string value;
        std::string printed;
        std::string masked;
    };
    const std::string pem =
        "-----BEGIN PRIVATE KEY-----\n"
        "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
        "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4\n"
        "-----END PRIVATE KEY-----\n";
    const Case cases[] = {
        // A space and a '#': no pattern finds its end.
        {"sk-live-Zq7 #x", "Claude Code Agent stderr: 'sk-live-Zq7 #x',",
         "Claude Code Agent stderr: '***',"},
        {"sk-live-Zq7 #x", "twice sk-live-Zq7 #xsk-live-Zq7 #x.", "twice ***."},
        // Percent-encoded as curl and Python write it, in lower case, with '+' for a space, as
        // encodeURIComponent leaves !'()*~ and URLSearchParams escapes '~'.
        {"sk-live-Zq7 #x", "GET /x?k=sk-live-Zq7%20%23x&j=sk-live-Zq7+%23x&l=sk-live-Zq7%20%23x",
         "GET /x?k=***&j=***&l=***"},
        {"Pa$$ w0rd!(x)'~", "encodeURIComponent Pa%24%24%20w0rd!(x)'~ end",
         "encodeURIComponent *** end"},
        {"Pa$$ w0rd!(x)'~", "urlsearchparams=Pa%24%24+w0rd%21%28x%29%27%7E&n=1",
         "urlsearchparams=***&n=1"},
        {"Pa$$ w0rd!(x)'~",
         "quote Pa%24%24%20w0rd%21%28x%29%27~ lower Pa%24%24%20w0rd%21%28x%29%27%7e",
         "quote *** lower ***"},
        {"tok~en-77x", "?t=tok%7Een-77x", "?t=***"},
        // Percent-decoded by the program that prints it.
        {"p%40ss-w0rd", "user p@ss-w0rd failed", "user *** failed"},
        // JSON-escaped once and twice, also "\/", non-ASCII as Python's ensure_ascii writes it,
        // characters beyond the BMP as surrogate pairs, control characters.
        {"p\"w\\d:9x", R"({"v":"p\"w\\d:9x"})", R"({"v":"***"})"},
        {"p\"w\\d:9x", R"(data="{\"v\":\"p\\\"w\\\\d:9x\"}")", R"(data="{\"v\":\"***\"}")"},
        {"https://h.test/k9Zq", R"({"u":"https:\/\/h.test\/k9Zq"})", R"({"u":"***"})"},
        {"pässwörd-9x", R"({"pw": "p\u00e4ssw\u00f6rd-9x"})", R"({"pw": "***"})"},
        {"pässwörd-9x", R"(v="p\u00E4ssw\u00F6rd-9x")", R"(v="***")"},
        {"pässwörd-9x", R"(s="{\"pw\":\"p\\u00e4ssw\\u00f6rd-9x\"}")", R"(s="{\"pw\":\"***\"}")"},
        {"key-\xF0\x9F\x98\x80-x9", R"(["key-\ud83d\ude00-x9"])", R"(["***"])"},
        {"ab\x01"
         "cdef",
         R"(["ab\u0001cdef"])", R"(["***"])"},
        // A PEM key printed whole, JSON-escaped, and line by line.
        {pem, "key=" + pem, "key=***"},
        {pem, R"({"k":"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"})",
         R"({"k":"***\n***\n"})"},
        {pem, "  YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4", "  ***"},
        // A '*' in a value: held, split at the mask's own mark.
        {"sk*live-Kq8 #2x", "spawn sk*live-Kq8 #2x ENOENT", "spawn *** ENOENT"},
        {"*lead-and-trail*", "v=x*lead-and-trail*y", "v=x*****y"},
        // Short values, where they stand as whole tokens only.
        {"k9 #x", "spawn error: k9 #x", "spawn error: ***"},
        {"k9 #x", "args: ['--api-key', 'k9 #x']", "args: ['--api-key', '***']"},
        {"k9 #x", "k9 #xy k9 #x1 ak9 #x", "k9 #xy k9 #x1 ak9 #x"},
        {"4242", "pin=4242, port 14242, 4242.5, /4242/", "pin=***, port 14242, 4242.5, /***/"},
        {"abc", "user=abc@abcdef:abc;", "user=***@abcdef:***;"},
        {"abc", R"({"a":"abc"} \"abc\")", R"({"a":"***"} \"***\")"},
        {"abc", "abc%41 and ab+c", "abc%41 and ab+c"},
        // A held value that is (or holds) a name: the value of the name is masked all the same.
        {"key", "key: abc-1, --key v", "***: ***, --key ***"},
        {"DB_PASSWORD", "DB_PASSWORD=abc-1", "***=***"},
        // One that stands where a host does: the user information before it is masked as ever.
        {"corp-proxy", "via bob:Pr0xy-pw@corp-proxy:3128", "via ****@***:3128"},
        {"443/v1", "via bob:Pr0xy-pw@gw443/v1 x", "via ****@gw*** x"},
        {"key=ab", "key=abcd x", "*** x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        SecretHold hold({c.value});
        EXPECT_EQ(mask_secrets_in_line(c.printed), c.masked);
        EXPECT_EQ(mask_secrets_in_line(c.masked), c.masked) << "masked again";
        std::string out = "untouched";
        EXPECT_EQ(mask_known_secrets_to(c.printed, out), c.printed != c.masked);
    }
    // Not taken: too short, made of the mark alone, or a word the patterns keep too.
    for (const std::string value : {"ab", "k9", "*****", "true", "null", "   "}) {
        SecretHold hold({value});
        EXPECT_TRUE(hold.empty()) << value;
        EXPECT_FALSE(any_known_secrets()) << value;
    }
}

// A held value never uncovers the rest of a secret nobody held: the spans of the held values and
// of the patterns are found in the original text and masked together, so a secret the patterns
// find is masked whole as with nothing held.
TEST(SecretText, AHeldValueUncoversNothingElse) {
    struct Case {
        std::string text;
        std::string masked;
        bool as_unheld;  // the same as with nothing held
    };
    const Case cases[] = {
        {R"(DATABASE_PASSWORD=production-db-Pw9x7 {"password": "production-db-Pw9x7"})",
         R"(DATABASE_PASSWORD=*** {"password": "***"})", true},
        {"Authorization: Bearer production-tk-9x rest", "Authorization: Bearer *** rest", true},
        {"npx srv --api-key production-k9 --verbose", "npx srv --api-key *** --verbose", true},
        {"GET https://h.test/sse?access_token=production-z9&x=1",
         "GET https://h.test/sse?access_token=***&x=1", true},
        {"https://bob:production-pw@h.test/", "https://****@h.test/", true},
        // A held value holding what ends an address: masked, the address reads on.
        {"see https://bob:production #x@h.test/ ok", "see https://****@h.test/ ok", false},
        {"mode=production path=/srv/production/app", "mode=*** path=/srv/***/app", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string unheld = mask_secrets_in_line(c.text);
        SecretHold hold({"production", "production #x"});
        EXPECT_EQ(mask_secrets_in_line(c.text), c.masked);
        EXPECT_EQ(mask_secrets_in_line(c.masked), c.masked) << "masked again";
        if (c.as_unheld) {
            EXPECT_EQ(unheld, c.masked);
        }
        // The spans are what is masked, each written as one mark.
        std::string rebuilt;
        std::size_t done = 0;
        for (const auto& span : secret_spans_in_line(c.text)) {
            rebuilt += c.text.substr(done, span.begin - done);
            const auto mark_end = c.masked.find_first_not_of('*', rebuilt.size());
            rebuilt += c.masked.substr(rebuilt.size(), mark_end - rebuilt.size());
            done = span.end;
        }
        rebuilt += c.text.substr(done);
        EXPECT_EQ(rebuilt, c.masked);
    }
}

// Holds change while other threads mask: a masker never waits for a change and never reads a
// set that was freed (ASan), and a value held throughout is masked in every record.
TEST(SecretText, HoldsChangeWhileOthersMask) {
    SecretHold always({"always-held-Kq9"});
    std::atomic<bool> stop{false};
    std::atomic<int> shown{0};
    std::vector<std::thread> maskers;
    for (int t = 0; t < 3; ++t) {
        maskers.emplace_back([&] {
            while (!stop.load()) {
                const std::string line = mask_secrets_in_line("x always-held-Kq9 churn-value-77 y");
                if (line.find("always-held") != std::string::npos)
                    shown.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        SecretHold churn({"churn-value-77", "other-" + std::to_string(i) + "-value"});
        EXPECT_EQ(mask_secrets_in_line("churn-value-77"), "***");
    }
    stop.store(true);
    for (auto& t : maskers)
        t.join();
    EXPECT_EQ(shown.load(), 0);
    EXPECT_EQ(mask_secrets_in_line("churn-value-77"), "churn-value-77");
}

// A value held by two holds stays held until both give it up.
TEST(SecretText, AValueIsHeldWhileAnyHoldHasIt) {
    const std::string line = "Claude Code Agent stderr: 'sk-live-Zq7 #x',";
    {
        SecretHold hold({"sk-live-Zq7 #x"});
        SecretHold other({"sk-live-Zq7 #x"});
        other.reset();
        EXPECT_EQ(mask_secrets_in_line(line), "Claude Code Agent stderr: '***',");
        SecretHold moved(std::move(hold));
        EXPECT_EQ(mask_secrets_in_line(line), "Claude Code Agent stderr: '***',");
    }
    EXPECT_FALSE(any_known_secrets());
    EXPECT_EQ(mask_secrets_in_line(line), line);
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
        // A mask that takes what ended an address or a word: the scheme before an '@', a '#'
        // ending an authority, the slashes of a URL inside a value, the ':' of user information.
        "http:@key:# x",
        "key:# :@ke #y:http:@key:# @",
        "hh\x01@\x02key:\x01tt:\x02psh://user:pw@api.test/x",
        "x\x01:@key:\x02https://ab:op,ss@r.test/ y",
        "bob:pw@key:128",
        "oauth2:glpat-x@gitlab.test/x?token=1",
        "key:=;@.t",
        "u@v:token:abc;x:pw@host:80",
        "://<token=/;@",
        "{\"u\":\"https://h\",\"token\":\"a/b\",\"mail\":\"x@y\"}",
        "8:@[pi. x com:[{2\"api_key\":1{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{}]",
        "pass:pro:pass\":e",
        "://#://=@token=\"",
        "://#http:key=#&=#key=9",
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
