/*
 * Pins the JSON schemas published for the records nested in a chat request: their names and order,
 * the shape of tagged unions, which fields are required or may be null, and the exact Chinese
 * descriptions. The first test walks the list as returned; the others look schemas up by name in a
 * map built from it. Clients see these values, so a changed text or order in the schemas needs the
 * same change here.
 */
#include "shared_types/model/api_schemas.hpp"

#include <gtest/gtest.h>

#include <map>

using nlohmann::json;
using shared_types::chat_request_nested_schemas;

namespace {

// The map loses the order, and a repeated name would silently overwrite the earlier schema; that
// is why the test of the names goes over the list itself.
std::map<std::string, json> schemas() {
    std::map<std::string, json> out;
    for (auto& [name, schema] : chat_request_nested_schemas())
        out[name] = schema;
    return out;
}

}  // namespace

TEST(ApiSchemas, TheTwelveNestedRecordsEachOnce) {
    std::vector<std::string> names;
    for (const auto& [name, schema] : chat_request_nested_schemas())
        names.push_back(name);
    const std::vector<std::string> expected = {"Attachment",
                                               "AttachmentSource",
                                               "TextAttachment",
                                               "ImageAttachment",
                                               "AudioAttachment",
                                               "DocumentAttachment",
                                               "ImageDimensions",
                                               "ModelProviderConfig",
                                               "ChatAgentConfig",
                                               "ChatAgentServerConfig",
                                               "ChatContextServerConfig",
                                               "ServiceResourceLimits"};
    // Comparing whole vectors catches a missing, extra, repeated or moved name in one step.
    EXPECT_EQ(names, expected);
}

TEST(ApiSchemas, TaggedUnionsHaveOneSingleValueTagPerAlternative) {
    auto all = schemas();
    const auto& source = all["AttachmentSource"];
    EXPECT_EQ(source["description"], "附件数据源类型");
    // Stops the test on a wrong count, before the alternatives are read by position.
    ASSERT_EQ(source["oneOf"].size(), 3u);
    for (const auto& alt : source["oneOf"]) {
        // nlohmann::json makes an array of a braced list of plain strings, but an object of a list
        // of pairs that start with a string, as in the "$ref" comparison below.
        EXPECT_EQ(alt["required"], json({"source_type", "data"}));
        // A tag with one allowed value lets a reader pick the alternative by the tag alone,
        // without a discriminator.
        EXPECT_EQ(alt["properties"]["source_type"]["enum"].size(), 1u);
        EXPECT_EQ(alt["properties"]["data"]["description"], alt["description"]);
        EXPECT_FALSE(alt.contains("discriminator"));
    }
    EXPECT_EQ(source["oneOf"][1]["properties"]["data"]["required"], json({"data", "mime_type"}));
    EXPECT_EQ(source["oneOf"][1]["description"], "Base64 编码的数据");

    const auto& attachment = all["Attachment"];
    EXPECT_EQ(attachment["description"], "附件枚举 - 支持多种媒体类型");
    ASSERT_EQ(attachment["oneOf"].size(), 4u);
    // Attachments use "type" and "content" where sources use "source_type" and "data", and the
    // content refers to a named schema instead of spelling it out.
    EXPECT_EQ(attachment["oneOf"][2]["properties"]["type"]["enum"], json({"Audio"}));
    EXPECT_EQ(
        attachment["oneOf"][2]["properties"]["content"],
        json({{"$ref", "#/components/schemas/AudioAttachment"}, {"description", "音频附件"}}));
}

TEST(ApiSchemas, RequiredFieldsAndNullability) {
    auto all = schemas();
    EXPECT_EQ(all["ModelProviderConfig"]["required"],
              json({"id", "name", "base_url", "api_key", "requires_openai_auth", "default_model"}));
    // A field that may be null lists "null" among its types; dimensions, below, has a null
    // alternative in a oneOf instead.
    EXPECT_EQ(all["ModelProviderConfig"]["properties"]["api_protocol"]["type"],
              json({"string", "null"}));
    EXPECT_EQ(all["ModelProviderConfig"]["properties"]["requires_openai_auth"]["example"], true);
    EXPECT_EQ(all["ImageDimensions"]["required"], json({"width", "height"}));
    // Whole-object equality also rules out extra keys, such as a description.
    EXPECT_EQ(all["ImageDimensions"]["properties"]["width"],
              json({{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}));
    EXPECT_EQ(all["ImageAttachment"]["required"], json({"id", "source", "mime_type"}));
    EXPECT_EQ(all["ImageAttachment"]["properties"]["dimensions"]["oneOf"][0],
              json({{"type", "null"}}));
    EXPECT_EQ(all["TextAttachment"]["required"], json({"id", "source"}));
    for (const char* name : {"ChatAgentConfig", "ChatAgentServerConfig", "ChatContextServerConfig",
                             "ServiceResourceLimits"}) {
        // Looking up a missing name adds a null, which contains no "required" either; the type
        // check after it is what catches a missing schema.
        EXPECT_FALSE(all[name].contains("required")) << name;
        EXPECT_EQ(all[name]["type"], "object") << name;
    }
    // A plain "string" and not a list with "null": source may be left out, as nothing here is
    // required, but the schema does not allow null.
    EXPECT_EQ(all["ChatContextServerConfig"]["properties"]["source"]["type"], "string");
    EXPECT_EQ(all["DocumentAttachment"]["properties"]["size"]["format"], "int64");
}

TEST(ApiSchemas, DescriptionsAreExactTexts) {
    auto all = schemas();
    EXPECT_EQ(all["ChatAgentServerConfig"]["properties"]["agent_id"]["description"],
              "Agent 标识符（可选，默认使用 \"claude-code-acp-ts\"）");
    EXPECT_EQ(all["ChatContextServerConfig"]["properties"]["command"]["description"],
              "执行命令 (如 \"bunx\", \"uvx\", \"npx\")");
    EXPECT_EQ(all["ChatAgentConfig"]["description"],
              "Chat 接口的 Agent 配置\n\n包含单个 Agent 的运行时配置和多个 MCP 服务器配置。\n"
              "提示词由独立入参 (system_prompt, user_prompt) 控制，不在此结构中。");
    // The servers form a map with free names, so the schema describes each value and lists no
    // keys.
    EXPECT_EQ(all["ChatAgentConfig"]["properties"]["context_servers"]["additionalProperties"],
              json({{"$ref", "#/components/schemas/ChatContextServerConfig"}}));
    EXPECT_EQ(all["ChatAgentConfig"]["properties"]["agent_server"]["oneOf"][1]["description"],
              "单个 Agent 服务器配置（可选）\n\n用于覆盖默认的 Agent 执行命令、参数、环境变量等。\n"
              "如果不传，使用内部默认配置 (claude-code-acp-ts)。");
}
