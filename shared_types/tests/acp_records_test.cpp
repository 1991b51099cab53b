/*
 * Checks how the ACP records read and write JSON, with the protocol's own SDK as judge where it is
 * installed and with literal texts elsewhere. For the comparison, one fixture file goes both to a
 * node script, which returns the SDK's verdicts, and through a table of C++ round trips keyed by
 * type name. Verdicts and fixtures are matched by type and position in the list, so both sides
 * must read the same file. The other tests need no node; they pin down unknown update kinds, null
 * keys, request ids, outgoing texts and errors.
 */
#include <gtest/gtest.h>

#include "base/tests/run_capture.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "shared_types/acp/read.hpp"
#include "shared_types/model/agent_session_notify.hpp"

using nlohmann::json;
namespace acp = shared_types::acp;
namespace sj = shared_types::json;

namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(MIREL_SOURCE_DIR) / "shared_types/tests/fixtures/acp_records.json";
const std::filesystem::path kPeers = std::filesystem::path(MIREL_SOURCE_DIR) / "tests/peers";

// A file that can't be opened gives json::parse an empty stream, on which it throws, so a wrong
// path fails the test instead of passing with no fixtures.
json load_fixtures() {
    std::ifstream in(kFixtures);
    return json::parse(in);
}

// Reads a record of the named type and writes it back in protocol form; nullopt when refused.
using RoundTrip = std::function<std::optional<json>(const json&)>;

// The instantiation fixes the record type, so records of different types fit one map of plain
// functions. Writing back goes through the record's own conversion to json.
template <class T>
RoundTrip round_trip() {
    return [](const json& v) -> std::optional<json> {
        auto r = sj::read_from_json<T>(v);
        if (!r)
            return std::nullopt;
        json out = r.value();
        return out;
    };
}

// Each key serves three times: as the type name in the fixture file, as the SDK schema's name
// after a "z", and as the record here. A fixture type without an entry makes `at` throw, so a new
// type needs its line here first.
const std::map<std::string, RoundTrip>& round_trips() {
    static const std::map<std::string, RoundTrip> m = {
        {"SessionNotification", round_trip<acp::SessionNotification>()},
        {"RequestPermissionRequest", round_trip<acp::RequestPermissionRequest>()},
        {"RequestPermissionResponse", round_trip<acp::RequestPermissionResponse>()},
        {"PromptRequest", round_trip<acp::PromptRequest>()},
        {"PromptResponse", round_trip<acp::PromptResponse>()},
        {"CancelNotification", round_trip<acp::CancelNotification>()},
        {"NewSessionRequest", round_trip<acp::NewSessionRequest>()},
        {"InitializeRequest", round_trip<acp::InitializeRequest>()},
    };
    return m;
}

// What the real ACP SDK's schema makes of every fixture: {"valid": {type: [parsed or null]},
// "invalid": {type: [bool accepted]}}. Null when the SDK is not installed.
json sdk_verdicts() {
    if (!std::filesystem::exists(kPeers / "node_modules/@agentclientprotocol/sdk"))
        return nullptr;
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's script.
    const auto script = std::filesystem::temp_directory_path() /
                        ("mirel-acp-oracle-" + std::to_string(::getpid()) + ".mjs");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before node opens it. Since the script lies in the temporary directory, it resolves
    // the SDK from the peers' package.json (argv[2]) and not from its own place.
    std::ofstream(script) << R"JS(
import fs from 'node:fs';
import { createRequire } from 'node:module';
const require = createRequire(process.argv[2] + '/package.json');
const m = await import(require.resolve('@agentclientprotocol/sdk/dist/schema/zod.gen.js'));
const f = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const out = { valid: {}, invalid: {} };
for (const [t, list] of Object.entries(f.valid))
  out.valid[t] = list.map((v) => { const r = m['z' + t].safeParse(v); return r.success ? r.data : null; });
for (const [t, list] of Object.entries(f.invalid))
  out.invalid[t] = list.map((v) => m['z' + t].safeParse(v).success);
out.unknown_kinds = f.unknown_kinds.map((v) => m.zSessionNotification.safeParse(v).success);
process.stdout.write(JSON.stringify(out));
)JS";
    const std::string text =
        base::test::run_capture("node", {script.string(), kPeers.string(), kFixtures.string()});
    std::filesystem::remove(script);
    // Throws when the output is not JSON, so a script that breaks off fails the test; only a
    // missing SDK skips it.
    return json::parse(text);
}

}  // namespace

// Every fixture the SDK accepts reads, and writes back exactly as the SDK parsed it (unknown keys
// dropped, protocol keys kept); every fixture the SDK refuses is refused here too.
TEST(AcpRecords, ReadAndWriteBackAgreeWithTheSdk) {
    const json fixtures = load_fixtures();
    const json sdk = sdk_verdicts();
    if (sdk.is_null())
        GTEST_SKIP() << "ACP SDK not installed in tests/peers";
    for (const auto& [type, list] : fixtures["valid"].items()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json& parsed_by_sdk = sdk["valid"][type][i];
            // A null here means the fixture stands in the wrong list, which is told apart from a
            // reader that refuses a good record.
            ASSERT_FALSE(parsed_by_sdk.is_null()) << type << "[" << i << "] refused by the SDK";
            const auto ours = round_trips().at(type)(list[i]);
            ASSERT_TRUE(ours.has_value()) << type << "[" << i << "]: " << list[i].dump();
            // Compares JSON values, not texts, so key order plays no part.
            EXPECT_EQ(*ours, parsed_by_sdk) << type << "[" << i << "]";
        }
    }
    for (const auto& [type, list] : fixtures["invalid"].items()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The SDK's refusal is checked as well: otherwise a fixture that the protocol accepts
            // could sit in this list and demand too strict a reader.
            EXPECT_FALSE(sdk["invalid"][type][i].get<bool>()) << type << "[" << i << "]";
            EXPECT_FALSE(round_trips().at(type)(list[i]).has_value())
                << type << "[" << i << "]: " << list[i].dump();
        }
    }
}

// The protocol's newer kinds are valid notifications; they read as UnknownUpdate and become an
// "unknown_update" progress message with empty data.
TEST(AcpRecords, UnmodelledUpdateKindsReadAsUnknown) {
    const json fixtures = load_fixtures();
    for (const auto& v : fixtures["unknown_kinds"]) {
        auto r = sj::read_from_json<acp::SessionNotification>(v);
        ASSERT_TRUE(r) << r.error().display();
        // Points into r->update, so each check through it has to come before the update is moved
        // into the event below.
        const auto* unknown = std::get_if<acp::UnknownUpdate>(&r->update);
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(unknown->kind, v["update"]["sessionUpdate"]);
        EXPECT_TRUE(acp::is_protocol_update_kind(unknown->kind));
        EXPECT_EQ(acp::to_protocol_json(r->update), v["update"]);
        auto msg = shared_types::SessionNotifyMessage::from_event(
            shared_types::make_session_update_event(r->session_id, std::move(r->update), "r1"));
        EXPECT_EQ(msg.sub_type, "unknown_update");
        // The request id given to the event is all the data holds; none of the update's own fields
        // come through.
        EXPECT_EQ(msg.data, (json{{"request_id", "r1"}}));
    }
    // Reading does not refuse a kind the protocol lacks: it keeps the name, and
    // is_protocol_update_kind alone tells it from a real one.
    EXPECT_FALSE(acp::is_protocol_update_kind("made_up_update"));
    auto made_up = sj::read_from_json<acp::SessionNotification>(
        json{{"sessionId", "s"}, {"update", {{"sessionUpdate", "made_up_update"}}}});
    ASSERT_TRUE(made_up);
    EXPECT_EQ(acp::session_update_kind(made_up->update), "made_up_update");
}

TEST(AcpRecords, NullMeansAbsentForOptionalKeys) {
    auto r = sj::read_from_json<acp::SessionNotification>(json::parse(R"({"sessionId":"s",
        "_meta":null,"update":{"sessionUpdate":"tool_call_update","toolCallId":"t","title":null,
        "kind":null,"status":null,"content":null,"rawInput":null}})"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->meta.has_value());
    // A single key is left of the update: the nulls are dropped, not passed on, and the
    // "sessionUpdate" tag is no part of the payload.
    EXPECT_EQ(acp::notify_payload(r->update), (json{{"toolCallId", "t"}}));
}

TEST(AcpRecords, RequestIdComesOnlyFromAStringMetaEntry) {
    EXPECT_EQ(acp::request_id_from_meta(json{{"request_id", "req-1"}}), "req-1");
    // A number is not turned into text: 42 gives no id, not "42".
    EXPECT_EQ(acp::request_id_from_meta(json{{"request_id", 42}}), std::nullopt);
    EXPECT_EQ(acp::request_id_from_meta(json{{"other", "x"}}), std::nullopt);
    EXPECT_EQ(acp::request_id_from_meta(std::nullopt), std::nullopt);
    // An array is no object to look keys up in, even when it holds the very name.
    EXPECT_EQ(acp::request_id_from_meta(json::array({"request_id"})), std::nullopt);
}

// The requests this client sends, in the forms the agent expects.
TEST(AcpRecords, OutgoingRequestForms) {
    acp::InitializeRequest init;
    init.client_info = acp::Implementation{"drovik-agent-runner", std::nullopt, "0.1.0", {}};
    // The dumps are compared as text. nlohmann::json sorts object keys by default, so the expected
    // texts are alphabetical whatever the order of the fields. The absent title is written as null
    // here.
    EXPECT_EQ(json(init).dump(),
              R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
              R"("terminal":false},"clientInfo":{"name":"drovik-agent-runner","title":null,)"
              R"("version":"0.1.0"},"protocolVersion":1})");

    acp::NewSessionRequest empty{"/w", {}, json{{"a", 1}}};
    // An empty server list still appears as [], while an absent `_meta` is left out, as the next
    // request shows.
    EXPECT_EQ(json(empty).dump(), R"({"_meta":{"a":1},"cwd":"/w","mcpServers":[]})");

    acp::NewSessionRequest servers{"/w",
                                   {acp::McpServerStdio{"s", "npx", {"-y"}, {{"K", "V", {}}}, {}},
                                    acp::McpServerHttp{"h", "http://x", {{"A", "B", {}}}, {}},
                                    acp::McpServerSse{"e", "http://y", {}, {}}},
                                   {}};
    // HTTP and SSE entries carry a "type"; the stdio entry has none and is known by its command.
    // Empty headers stay as [].
    EXPECT_EQ(json(servers)["mcpServers"].dump(),
              R"([{"args":["-y"],"command":"npx","env":[{"name":"K","value":"V"}],"name":"s"},)"
              R"({"headers":[{"name":"A","value":"B"}],"name":"h","type":"http","url":"http://x"},)"
              R"({"headers":[],"name":"e","type":"sse","url":"http://y"}])");

    EXPECT_EQ(json(acp::CancelNotification{"s1", {}}).dump(), R"({"sessionId":"s1"})");
    // "outcome" appears twice: as the key of the whole answer and, inside it, as the tag naming
    // the choice. The quotes in the option id must come out escaped.
    EXPECT_EQ(
        json(acp::RequestPermissionResponse{acp::PermissionSelected{"opt \"1\"", {}}, {}}).dump(),
        R"({"outcome":{"optionId":"opt \"1\"","outcome":"selected"}})");
    EXPECT_EQ(json(acp::RequestPermissionResponse{acp::PermissionCancelled{}, {}}).dump(),
              R"({"outcome":{"outcome":"cancelled"}})");
    // Absent data drops its key, unlike the client's title above, which becomes null.
    EXPECT_EQ(json(acp::ProtocolError{-32001, "m", std::nullopt}).dump(),
              R"({"code":-32001,"message":"m"})");
}

TEST(AcpRecords, ProtocolErrorReads) {
    auto e = sj::read_from_json<acp::ProtocolError>(
        json{{"code", -32602}, {"message", "Invalid params"}, {"data", {{"x", 1}}}});
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (acp::ProtocolError{-32602, "Invalid params", json{{"x", 1}}}));
    // 4294967296 is 2^32, one more than 32 bits can hold; cut down to 32 bits it would turn into
    // 0, so the reader has to refuse it.
    EXPECT_FALSE(
        sj::read_from_json<acp::ProtocolError>(json{{"code", 4294967296}, {"message", ""}}));
}
