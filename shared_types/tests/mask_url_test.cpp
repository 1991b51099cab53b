/*
 * Checks how URLs are cleaned up for log lines, in two layers. The first two tests feed fixed
 * strings to mask_url and compare the whole masked text: host shortening, dropped parts, hidden
 * query values. The last test looks at parse_loggable_url underneath and uses Node's URL class as
 * the reference. node_parse hands it the whole input list in one run, and the answers are then
 * matched to the inputs by index. Without node on the machine that last test is skipped, while the
 * table tests still run.
 */
#include "shared_types/model/mask_url.hpp"

#include <gtest/gtest.h>

#include "base/tests/run_capture.hpp"

#include "base/process/which.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using shared_types::mask_url;
using shared_types::parse_loggable_url;

// Hosts of up to 6 characters stay whole, 7 to 10 keep the first and last three, and longer ones
// keep the first three and last six. So abcdefghij (10) gives abc***hij, and abcdefghijk (11)
// gives abc***fghijk. The brackets of an IPv6 host count as characters, and localhost stays
// readable despite its 9. User info, fragments and default ports vanish. Text that is no URL, or a
// URL without a host, becomes a bare ***.
TEST(MaskUrl, HostLengthRulesAndDroppedParts) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"not a url", "***"},
        {"", "***"},
        {"mailto:someone@example.com", "***"},
        {"file:///etc/passwd", "***"},
        {"http://abc/x#frag", "http://abc/x"},
        {"http://abcdef/", "http://abcdef/"},
        {"http://abcdefg/", "http://abc***efg/"},
        {"http://abcdefghij/", "http://abc***hij/"},
        {"http://abcdefghijk/", "http://abc***fghijk/"},
        {"http://localhost:3000/api", "http://localhost:3000/api"},
        {"http://user:pw@10.0.0.1/p#top", "http://10.***0.1/p"},
        {"http://192.168.1.10:8080/api?x=1", "http://192***8.1.10:8080/api?x=1"},
        {"https://api.example.com:443/v1", "https://api***le.com/v1"},
        {"https://api.example.com", "https://api***le.com/"},
        {"http://[2001:db8::1]/", "http://[20***b8::1]/"},
        {"http://h.io/?", "http://h.io/?"},
        {"HTTPS://API.Example.COM:8443/A?B=C", "https://api***le.com:8443/A?B=C"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_url(c.in), c.out) << c.in;
}

// Key names match without regard to case and after percent-decoding, so a%5Fkey is treated as
// a_key yet printed as it came. The value starts after the first equals sign: key=a=b hides a=b as
// a whole. A key with no equals sign has no value to hide, and empty pairs such as && survive
// unchanged.
TEST(MaskUrl, SecretQueryValuesAreHiddenOthersKept) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://h.io/v1?api_key=sk-123&model=gpt", "https://h.io/v1?api_key=***&model=gpt"},
        {"https://h.io/?Token=abc&X-Amz-Signature=f00&page=2",
         "https://h.io/?Token=***&X-Amz-Signature=***&page=2"},
        {"https://h.io/?PASSWORD=p&client_secret=s&authorization=b&sig=1",
         "https://h.io/?PASSWORD=***&client_secret=***&authorization=***&sig=***"},
        {"https://h.io/?token", "https://h.io/?token"},
        {"https://h.io/?a%5Fkey=v", "https://h.io/?a%5Fkey=***"},
        {"https://h.io/?x=1&&y=", "https://h.io/?x=1&&y="},
        {"https://h.io/?key=a=b", "https://h.io/?key=***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_url(c.in), c.out) << c.in;
}

namespace {

// Runs node's WHATWG URL over every input; each result is null (not a URL) or the parts a log
// line keeps.
std::vector<nlohmann::json> node_parse(const std::vector<std::string>& inputs) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("mirel-url-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "oracle.js";
    const auto data = dir / "inputs.json";
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before node starts. dump throws on invalid UTF-8, so new inputs must be valid
    // UTF-8.
    std::ofstream(data) << nlohmann::json(inputs).dump();
    // The query is cut out of href because URL.search is empty both for a bare question mark and
    // for no query; here the first gives an empty string and the second null.
    std::ofstream(script) << R"JS(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  let u;
  try { u = new URL(s); } catch { return null; }
  const noFrag = u.href.split('#')[0];
  const q = noFrag.indexOf('?');
  return { scheme: u.protocol.slice(0, -1), host: u.hostname, port: u.port,
           path: u.pathname, query: q < 0 ? null : noFrag.slice(q + 1) };
});
process.stdout.write(JSON.stringify(out));
)JS";
    const std::string text = base::test::run_capture("node", {script.string(), data.string()});
    // Removal comes before the parse, which throws when node printed no valid JSON, so that
    // failure leaves no directory behind.
    std::filesystem::remove_all(dir);
    return nlohmann::json::parse(text).get<std::vector<nlohmann::json>>();
}

}  // namespace

// Host, port, path and query normalisation must match what a WHATWG parser gives.
TEST(MaskUrl, ParsingAgreesWithNodeUrl) {
    if (!base::which("node"))
        GTEST_SKIP() << "node not installed";
    // The literal with \xbc is split in two because the c that follows would otherwise be read as
    // a further hex digit.
    const std::vector<std::string> inputs = {
        "https://api.openai.com/v1",
        "HTTP://Example.COM:80/a/b",
        "https://example.com:443",
        "https://example.com:8443/x?y=1#z",
        "http://example.com:/p",
        "http://u:p@host.example:81/a?b#c",
        "  http://spaces.example/ \n",
        "http://ta\tb.example/pa\nth",
        "http:\\\\back.example\\a\\b",
        "http:example.com/no-slashes",
        "http:///three.example//x",
        "http://example.com/a/./b/../c",
        "http://example.com/a/%2e%2E/b/%2e",
        "http://example.com/..",
        "http://example.com/a/..",
        "http://example.com/sp ace/\"q\"/<>/`{}`",
        "http://example.com/?q=a b&c=\"d\"&e='f'<>",
        "foo://example.com/?q='x'",
        "http://example.com/?",
        "http://example.com/#only",
        "http://example.com/caf\xc3\xa9?na\xc3\xafve=1",
        "http://b\xc3\xbc"
        "cher.example/",
        "http://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/",
        "http://%41%42c.example/",
        "http://0x7f.1/",
        "http://127.1/",
        "http://2130706433/",
        "http://0300.0250.01.012/",
        "http://1.2.3.4./",
        "http://256.1.1.1/",
        "http://1.2.3.4.5/",
        "http://[2001:DB8:0:0:0:0:0:1]/",
        "http://[::ffff:192.168.1.1]:8080/",
        "http://[::]/",
        "http://[1:0:0:2:0:0:0:3]/",
        "http://[1:2:3:4:5:6:7:8]/",
        "http://[1::2::3]/",
        "http://[::1/",
        "http://exa mple.com/",
        "http://exa%20mple.com/",
        "http://ex<ample.com/",
        "http://example.com:65535/",
        "http://example.com:65536/",
        "http://example.com:12a/",
        "http://@example.com/",
        "http://user@/",
        "http:///",
        "ws://socket.example:80/chat",
        "wss://socket.example:443/chat",
        "ftp://files.example:21/pub",
        "file:///etc/hosts",
        "file://server/share",
        "mailto:a@b.c",
        "urn:isbn:123",
        "foo://Opaque.Host:99/Path/../x",
        "foo://host",
        "foo:/a/../b?c",
        "HTTP://EXAMPLE.com/%7Efoo/a%2fb",
        "http://xn--bcher-kva.example/",
        "http://EXAMPLE.com./",
        "http://example..com/",
        "http://a.b.0x10/",
        "http://09.1.1.1/",
        "https://h.example/p?\x01\x7f",
        "1http://bad.scheme/",
        "no-scheme.example/path",
        "",
    };
    const auto expected = node_parse(inputs);
    // The loop indexes expected by input position, so a length mismatch has to end the test here.
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto got = parse_loggable_url(inputs[i]);
        const auto& want = expected[i];
        if (want.is_null()) {
            EXPECT_FALSE(got.has_value()) << inputs[i];
            continue;
        }
        // Fatal on purpose: the lines below dereference got.
        ASSERT_TRUE(got.has_value()) << inputs[i];
        EXPECT_EQ(got->scheme, want["scheme"].get<std::string>()) << inputs[i];
        EXPECT_EQ(got->host, want["host"].get<std::string>()) << inputs[i];
        // Node reports a missing port and a scheme's default port alike as an empty string, so
        // http with :80 must come back with no port.
        EXPECT_EQ(got->port ? std::to_string(*got->port) : "", want["port"].get<std::string>())
            << inputs[i];
        EXPECT_EQ(got->path, want["path"].get<std::string>()) << inputs[i];
        if (want["query"].is_null()) {
            EXPECT_FALSE(got->query.has_value()) << inputs[i];
        } else {
            EXPECT_EQ(got->query.value_or("<none>"), want["query"].get<std::string>()) << inputs[i];
        }
    }
}
