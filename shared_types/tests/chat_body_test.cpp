// Chat request bodies as the HTTP layer receives them: refusals with their status and exact
// text, and the records that accepted bodies give.
#include <gtest/gtest.h>

#include <string>

#include "shared_types/model/chat_body.hpp"

namespace shared_types {
namespace {

using json::BodyRefusal;

const std::string kParse = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";
const std::string kUrlSource = R"({"source_type": "Url", "data": {"url": "https://x/a.png"}})";

std::string with(const std::string& members) {
    return R"({"user_id": "u", "prompt": "p", )" + members + "}";
}

ComputerChatRequest accept(const std::string& body) {
    auto result = read_chat_body("application/json", body);
    if (auto* refusal = std::get_if<BodyRefusal>(&result)) {
        ADD_FAILURE() << body << "\n -> " << refusal->status << " " << refusal->text;
        return {};
    }
    return std::get<ComputerChatRequest>(std::move(result));
}

std::string repeat(const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += part;
    return out;
}

struct RefusalCase {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text;
};

TEST(ChatBody, RefusalsCarryStatusAndExactText) {
    const std::string image_c =
        R"({"type": "Image", "content": {"id": "c", "source": )" + kUrlSource + "}}";
    const std::string text_a =
        R"({"type": "Text", "content": {"id": "a", "source": )" + kUrlSource + "}}";
    const RefusalCase cases[] = {
        {"no content type", std::nullopt, R"({"user_id": "u", "prompt": "p"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"text/plain", "text/plain", R"({"user_id": "u", "prompt": "p"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"over 2 MiB", "application/json", std::string(2'097'153, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"empty body", "application/json", "", 400,
         kParse + "EOF while parsing a value at line 1 column 0"},
        {"trailing value", "application/json", R"({"user_id": "u", "prompt": "p"} {})", 400,
         kParse + "trailing characters at line 1 column 33"},
        {"trailing character", "application/json", "{\"user_id\": \"u\", \"prompt\": \"p\"}\n x",
         400, kParse + "trailing characters at line 2 column 2"},
        {"syntax keeps nested path", "application/json",
         R"({"user_id": "u", "prompt": "p", "model_provider": {"name": "abc)", 400,
         kParse + "model_provider.name: EOF while parsing a string at line 1 column 63"},
        {"unterminated object", "application/json", R"({"user_id": "u")", 400,
         kParse + "EOF while parsing an object at line 1 column 15"},
        {"bad separator inside a record", "application/json",
         with(R"("model_provider": {"id": "a" "name": "b"})"), 400,
         kParse + "model_provider.?: expected `,` or `}` at line 1 column 62"},
        // Top object, list and attachment are three levels; the 125th array makes 128.
        {"depth limit", "application/json",
         with(R"("attachments": [{"content": )" + std::string(125, '[')), 400,
         kParse + "attachments[0].content" + repeat("[0]", 124) +
             ": recursion limit exceeded at line 1 column 185"},
        {"missing user_id has no path", "application/json", R"({"prompt": "p"})", 422,
         kData + "missing field `user_id` at line 1 column 15"},
        {"user_id named first", "application/json", "{}", 422,
         kData + "missing field `user_id` at line 1 column 2"},
        {"duplicate top-level key", "application/json",
         R"({"user_id": "u", "prompt": "p", "user_id": "v"})", 422,
         kData + "duplicate field `user_id` at line 1 column 41"},
        {"wrong top-level type", "application/json", R"("hello")", 422,
         kData + "invalid type: string \"hello\", expected struct ComputerChatRequest at line 1 "
                 "column 7"},
        {"third attachment content", "application/json",
         with(R"("attachments": [)" + text_a + ", " + text_a + ", " + image_c + "]"), 422,
         kData + "attachments[2].content: missing field `mime_type` at line 1 column 382"},
        {"unknown kind", "application/json",
         with(R"("attachments": [{"type": "image", "content": {}}])"), 422,
         kData + "attachments[0].type: unknown variant `image`, expected one of `Text`, `Image`, "
                 "`Audio`, `Document` at line 1 column 64"},
        {"unknown source kind", "application/json",
         with(
             R"("attachments": [{"type": "Text", "content": {"id": "a", "source": {"source_type": "URL", "data": {}}}}])"),
         422,
         kData + "attachments[0].content.source.source_type: unknown variant `URL`, expected one "
                 "of `FilePath`, `Base64`, `Url` at line 1 column 119"},
        {"content before tag refuses at the tag", "application/json",
         with(R"("attachments": [{"content": {"id": "c", "source": )" + kUrlSource +
              R"(}, "type": "Image"}])"),
         422, kData + "attachments[0]: missing field `mime_type` at line 1 column 159"},
        {"tag without content", "application/json", with(R"("attachments": [{"type": "Image"}])"),
         422, kData + "attachments[0]: missing field `content` at line 1 column 65"},
        {"two tags", "application/json",
         with(R"("attachments": [{"type": "Text", "type": "Text"}])"), 422,
         kData + "attachments[0]: duplicate field `type` at line 1 column 71"},
        {"attachments null", "application/json", with(R"("attachments": null)"), 422,
         kData + "attachments: invalid type: null, expected a sequence at line 1 column 51"},
        {"nested override path", "application/json",
         with(R"("agent_config": {"context_servers": {"fs": {"enabled": "yes"}}})"), 422,
         kData + "agent_config.context_servers.fs.enabled: invalid type: string \"yes\", expected "
                 "a boolean at line 1 column 92"},
        {"context_servers null", "application/json",
         with(R"("agent_config": {"context_servers": null})"), 422,
         kData + "agent_config.context_servers: invalid type: null, expected a map at line 1 "
                 "column 72"},
        {"enabled null is not the default", "application/json",
         with(R"("agent_config": {"context_servers": {"fs": {"enabled": null}}})"), 422,
         kData + "agent_config.context_servers.fs.enabled: invalid type: null, expected a "
                 "boolean at line 1 column 91"},
        {"swap_limit as text", "application/json",
         with(R"("agent_config": {"resource_limits": {"swap_limit": "1"}})"), 422,
         kData + "agent_config.resource_limits.swap_limit: invalid type: string \"1\", expected "
                 "f64 at line 1 column 86"},
        {"data source not a text", "application/json",
         with(R"("data_source_attachments": [{"a": 1}])"), 422,
         kData + "data_source_attachments[0]: invalid type: map, expected a string at line 1 "
                 "column 60"},
        {"size -1", "application/json",
         with(R"("attachments": [{"type": "Document", "content": {"id": "c", "source": )" +
              kUrlSource + R"(, "mime_type": "m", "size": -1}}])"),
         422,
         kData + "attachments[0].content.size: invalid value: integer `-1`, expected u64 at line 1 "
                 "column 190"},
        {"width over u32", "application/json",
         with(R"("attachments": [{"type": "Image", "content": {"id": "c", "source": )" +
              kUrlSource +
              R"(, "mime_type": "m", "dimensions": {"width": 4294967296, "height": 1}}}])"),
         422,
         kData + "attachments[0].content.dimensions.width: invalid value: integer `4294967296`, "
                 "expected u32 at line 1 column 211"},
        {"source data as array", "application/json",
         with(
             R"("attachments": [{"type": "Text", "content": {"id": "a", "source": {"source_type": "Url", "data": ["u"]}}}])"),
         422,
         kData + "attachments[0].content.source.data: invalid type: sequence, expected struct "
                 "variant AttachmentSource::Url at line 1 column 130"},
        {"provider flag as text", "application/json",
         with(
             R"("model_provider": {"id": "i", "name": "n", "base_url": "b", "api_key": "k", "requires_openai_auth": "true", "default_model": "m"})"),
         422,
         kData + "model_provider.requires_openai_auth: invalid type: string \"true\", expected a "
                 "boolean at line 1 column 138"},
        {"provider without name", "application/json", with(R"("model_provider": {"id": "i"})"), 422,
         kData + "model_provider: missing field `name` at line 1 column 61"},
        {"array of four values", "application/json", R"(["u", null, "p", null])", 422,
         kData + "invalid length 6, expected struct ComputerChatRequest with 11 elements at line 1 "
                 "column 22"},
        {"array of twelve values", "application/json",
         R"(["u", null, "p", null, [], [], null, null, null, null, null, 1])", 400,
         kParse + "trailing characters at line 1 column 62"},
        {"text attachment array of 3", "application/json",
         with(
             R"("attachments": [{"type": "Text", "content": ["a", {"source_type": "FilePath", "data": {"path": "x"}}, null]}])"),
         422,
         kData + "attachments[0].content: invalid length 3, expected struct TextAttachment with 4 "
                 "elements at line 1 column 139"},
        {"limits array of two", "application/json",
         with(R"("agent_config": {"resource_limits": [1, 2]})"), 422,
         kData + "agent_config.resource_limits: invalid length 2, expected struct "
                 "ServiceResourceLimits with 3 elements at line 1 column 74"},
        {"provider array of five", "application/json",
         with(R"("model_provider": ["a", "b", "c", "d", true])"), 422,
         kData + "model_provider: invalid length 5, expected struct ModelProviderConfig with 7 "
                 "elements at line 1 column 76"},
        {"provider array of eight", "application/json",
         with(R"("model_provider": ["a", "b", "c", "d", true, "m", null, "x"])"), 400,
         kParse + "model_provider: trailing characters at line 1 column 89"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_chat_body(c.content_type, c.body);
        auto* refusal = std::get_if<BodyRefusal>(&result);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->text, c.text);
    }
}

TEST(ChatBody, JsonContentTypes) {
    const std::string body = R"({"user_id": "u", "prompt": "p"})";
    for (const char* ct : {"application/json", "application/json; charset=utf-8",
                           "Application/JSON", "application/vnd.api+json"}) {
        SCOPED_TRACE(ct);
        EXPECT_TRUE(std::holds_alternative<ComputerChatRequest>(read_chat_body(ct, body)));
    }
    for (const char* ct : {"text/plain", "application/jsonx", "json", "application/+json2", ""}) {
        SCOPED_TRACE(ct);
        auto r = read_chat_body(ct, body);
        ASSERT_TRUE(std::holds_alternative<BodyRefusal>(r));
        EXPECT_EQ(std::get<BodyRefusal>(r).status, 415);
    }
    // Exactly at the limit is still read.
    std::string padded = body + std::string(json::kJsonBodyLimit - body.size(), ' ');
    EXPECT_TRUE(
        std::holds_alternative<ComputerChatRequest>(read_chat_body("application/json", padded)));
}

TEST(ChatBody, MinimalBodyTakesDefaults) {
    const auto r =
        accept(R"({"user_id": "u", "prompt": "p", "extra": {"nested": [1, {"x": null}]}})");
    EXPECT_EQ(r.user_id, "u");
    EXPECT_EQ(r.prompt, "p");
    EXPECT_TRUE(r.attachments.empty());
    EXPECT_TRUE(r.data_source_attachments.empty());
    EXPECT_FALSE(r.project_id || r.session_id || r.request_id || r.system_prompt || r.user_prompt ||
                 r.model_provider || r.agent_config);
    EXPECT_EQ(accept(R"({"user_id": "", "prompt": ""})").user_id, "");
    // Skipped members are neither depth-limited nor kept.
    accept(with(R"("x": )" + repeat("[", 1000) + repeat("]", 1000)));
}

TEST(ChatBody, NullMeansAbsentOnlyForOptionalFields) {
    const auto r = accept(with(
        R"("project_id": null, "session_id": null, "request_id": null, "system_prompt": null, "user_prompt": null, "model_provider": null, "agent_config": null)"));
    EXPECT_FALSE(r.project_id || r.session_id || r.request_id || r.system_prompt || r.user_prompt ||
                 r.model_provider || r.agent_config);

    const auto c = accept(with(
        R"("agent_config": {"context_servers": {"fs": {}}, "resource_limits": {"memory_limit": 2147483648, "cpu_limit": 1.5, "swap_limit": null}})"));
    const auto& fs = c.agent_config->context_servers.at("fs");
    EXPECT_EQ(fs.source, "custom");
    EXPECT_TRUE(fs.enabled);
    EXPECT_FALSE(fs.command || fs.args || fs.env);
    EXPECT_EQ(c.agent_config->resource_limits->memory_limit, 2147483648.0);
    EXPECT_EQ(c.agent_config->resource_limits->cpu_limit, 1.5);
    EXPECT_FALSE(c.agent_config->resource_limits->swap_limit);

    const auto e = accept(with(R"("agent_config": {"agent_server": {}})"));
    EXPECT_TRUE(e.agent_config->context_servers.empty());
    EXPECT_FALSE(e.agent_config->resource_limits);
    EXPECT_EQ(e.agent_config->agent_server->agent_id_or_default(), "claude-code-acp-ts");
    EXPECT_EQ(e.agent_config->agent_server, ChatAgentServerConfig{});
}

TEST(ChatBody, LaterMapEntryWins) {
    const auto r = accept(with(
        R"("agent_config": {"context_servers": {"fs": {"command": "a"}, "fs": {"command": "b", "env": {"K": "1", "K": "2"}}}})"));
    const auto& fs = r.agent_config->context_servers.at("fs");
    EXPECT_EQ(fs.command, "b");
    EXPECT_EQ(fs.env->at("K"), "2");
}

TEST(ChatBody, ArrayFormsReadLikeObjects) {
    const auto full = accept(
        R"(["u", "proj", "p", "s", [], ["d"], null, "r", "sys", "usr", {"context_servers": {}}])");
    EXPECT_EQ(full.project_id, "proj");
    EXPECT_EQ(full.session_id, "s");
    EXPECT_EQ(full.data_source_attachments, std::vector<std::string>{"d"});
    EXPECT_EQ(full.request_id, "r");
    EXPECT_EQ(full.user_prompt, "usr");
    ASSERT_TRUE(full.agent_config);

    const auto seven =
        accept(R"(["u", null, "p", null, [], [], ["i", "n", "b", "k", false, "m"]])");
    EXPECT_FALSE(seven.request_id || seven.agent_config);
    ASSERT_TRUE(seven.model_provider);
    EXPECT_FALSE(seven.model_provider->api_protocol);

    const auto text =
        accept(with(R"("attachments": [["Text", ["a", ["FilePath", {"path": "x"}], null, "d"]]])"));
    const auto& t = std::get<TextAttachment>(text.attachments.at(0).value);
    EXPECT_EQ(t.id, "a");
    EXPECT_EQ(std::get<AttachmentSource::FilePath>(t.source.value).path, "x");
    EXPECT_EQ(t.description, "d");
}

TEST(ChatBody, ContentBeforeTagReadsTheSame) {
    const std::string content =
        R"({"id": "i", "source": {"data": {"data": "QUJD", "mime_type": "image/png"}, "source_type": "Base64"}, "mime_type": "image/png", "dimensions": [640, 480]})";
    const auto a =
        accept(with(R"("attachments": [{"type": "Image", "x": [1], "content": )" + content + "}]"));
    const auto b = accept(with(R"("attachments": [{"content": )" + content +
                               R"(, "x": {"y": 2}, "type": "Image"}])"));
    EXPECT_EQ(a, b);
    const auto& img = std::get<ImageAttachment>(a.attachments.at(0).value);
    EXPECT_EQ(std::get<AttachmentSource::Base64>(img.source.value).data, "QUJD");
    EXPECT_EQ(img.dimensions, (ImageDimensions{640, 480}));
    EXPECT_EQ(a.attachments[0].id(), "i");
}

TEST(ChatBody, NumbersOfAttachments) {
    const auto r = accept(with(
        R"("attachments": [{"type": "Audio", "content": {"id": "a", "source": {"source_type": "Url", "data": {"url": "u"}}, "mime_type": "audio/ogg", "duration": 3}}, {"type": "Document", "content": {"id": "a", "source": {"source_type": "FilePath", "data": {"path": "f"}}, "mime_type": "application/pdf", "size": 18446744073709551615}}])"));
    EXPECT_EQ(std::get<AudioAttachment>(r.attachments.at(0).value).duration, 3.0);
    EXPECT_EQ(std::get<DocumentAttachment>(r.attachments.at(1).value).size,
              18446744073709551615ull);
    EXPECT_EQ(r.attachments[1].id(), "a");
}

}  // namespace
}  // namespace shared_types
