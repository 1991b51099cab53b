/*
 * Builds the JSON Schema objects of the chat request's nested records as nlohmann::json trees,
 * written by hand and not derived from the C++ types. Small helpers make one property each,
 * record() and tagged_alternative() join them into objects, and chat_request_nested_schemas()
 * pairs each result with its component name. Records point at each other only by name through
 * ref(), so the order of building does not matter. No compiler check ties a field name or a
 * required list to the JSON forms in attachment.hpp, so a change to a field there has to be
 * repeated here.
 */
#include "shared_types/model/api_schemas.hpp"

namespace shared_types {
namespace {

using Json = nlohmann::json;

// The name is not looked up: it has to equal the first half of a pair returned by
// chat_request_nested_schemas(), or the reference points at nothing.
Json ref(const std::string& name) {
    return {{"$ref", "#/components/schemas/" + name}};
}

// Works on its own copy of the schema and overwrites a description that is already there. On the
// result of ref() the text lands beside $ref, which OpenAPI 3.1 permits and 3.0 ignores.
Json described(Json schema, const char* description) {
    schema["description"] = description;
    return schema;
}

Json string_prop(const char* description) {
    return {{"type", "string"}, {"description", description}};
}
// Null is one of two types here, the style of OpenAPI 3.1. The inner braces become the array
// ["string", "null"]: nlohmann makes an object of a braced list only when each element is itself a
// two-element list starting with a string, and two bare strings are not.
Json opt_string(const char* description) {
    return {{"type", {"string", "null"}}, {"description", description}};
}
Json opt_string_list(const char* description) {
    return {
        {"type", {"array", "null"}}, {"items", {{"type", "string"}}}, {"description", description}};
}
// A map with free keys: no property is named, and additionalProperties gives the type that each
// value must have.
Json opt_string_map(const char* description) {
    return {{"type", {"object", "null"}},
            {"propertyNames", {{"type", "string"}}},
            {"additionalProperties", {{"type", "string"}}},
            {"description", description}};
}
Json opt_double(const char* description) {
    return {{"type", {"number", "null"}}, {"format", "double"}, {"description", description}};
}
// A $ref has no type list that could take "null", so null becomes an alternative of its own in
// oneOf.
Json optional_record(const std::string& name, const char* description) {
    return {{"oneOf", {{{"type", "null"}}, described(ref(name), description)}}};
}

Json record(const char* description, Json properties, Json required) {
    Json schema = {{"type", "object"}, {"description", description}, {"properties", properties}};
    // An empty list leaves the key out altogether, as for ChatAgentConfig. A property is optional
    // by being absent from this list; whether it also accepts null is a separate matter, decided
    // by its type.
    if (!required.empty())
        schema["required"] = std::move(required);
    return schema;
}

// One alternative of a tagged union: the tag with its single value, and the content.
Json tagged_alternative(const char* tag_key, const char* tag, const char* content_key, Json content,
                        const char* description) {
    // Both keys are required, so a tag without content does not match. The one-value enum keeps
    // the alternatives of a oneOf apart: with tag_key "type" and tag "Text", only {"type": "Text",
    // "content": ...} fits.
    return {
        {"type", "object"},
        {"description", description},
        {"required", {tag_key, content_key}},
        {"properties",
         {{tag_key, {{"type", "string"}, {"enum", {tag}}}}, {content_key, std::move(content)}}}};
}

Json attachment_source() {
    // Each listed field becomes a required string, which holds for all three sources; an optional
    // or numeric field would need more than this lambda. For Base64 the content key and one inner
    // field are both called data, so the wire form is {"source_type": "Base64", "data": {"data":
    // ..., "mime_type": ...}}.
    const auto alt = [](const char* tag, std::vector<const char*> fields, const char* desc) {
        Json props = Json::object();
        Json required = Json::array();
        for (const char* f : fields) {
            props[f] = {{"type", "string"}};
            required.push_back(f);
        }
        Json data = {{"type", "object"},
                     {"description", desc},
                     {"properties", props},
                     {"required", required}};
        return tagged_alternative("source_type", tag, "data", std::move(data), desc);
    };
    return {{"description", "附件数据源类型"},
            {"oneOf",
             {alt("FilePath", {"path"}, "文件路径，相对于项目目录"),
              alt("Base64", {"data", "mime_type"}, "Base64 编码的数据"),
              alt("Url", {"url"}, "URL 链接")}}};
}

Json attachment() {
    // Unlike the sources, the content is a reference, so record_name has to be a registered
    // component name, while tag is the word sent in "type": "Image" goes with "ImageAttachment".
    const auto alt = [](const char* tag, const char* record_name, const char* desc) {
        return tagged_alternative("type", tag, "content", described(ref(record_name), desc), desc);
    };
    return {
        {"description", "附件枚举 - 支持多种媒体类型"},
        {"oneOf",
         {alt("Text", "TextAttachment", "文本附件"), alt("Image", "ImageAttachment", "图像附件"),
          alt("Audio", "AudioAttachment", "音频附件"),
          alt("Document", "DocumentAttachment", "文档附件")}}};
}

// The four attachment records share id, source, filename and description.
Json attachment_record(const char* description, const char* mime_description, Json extra) {
    Json props = {{"id", string_prop("附件唯一标识")},
                  {"source", described(ref("AttachmentSource"), "数据源")},
                  {"filename", opt_string("可选的文件名")},
                  {"description", opt_string("可选的描述")}};
    Json required = {"id", "source"};
    // Null stands for a record without a MIME type, as for TextAttachment. The property and its
    // required entry are added together so that they cannot disagree.
    if (mime_description) {
        props["mime_type"] = string_prop(mime_description);
        required.push_back("mime_type");
    }
    // Extras come after the shared fields, so an equal key would replace one of those. They are
    // not added to required, which keeps dimensions, duration and size optional.
    for (auto& [k, v] : extra.items())
        props[k] = v;
    return record(description, std::move(props), std::move(required));
}

// Only api_protocol is absent from the required list at the end, in line with its nullable type.
Json model_provider_config() {
    const auto example = [](Json schema, Json value) {
        schema["example"] = std::move(value);
        return schema;
    };
    return record(
        "模型提供商配置",
        {{"id", example(string_prop("模型id,确保唯一性"), "id")},
         {"name",
          example(string_prop("提供商名称 (如: glm, anthropic, openai, qwen, ernie, moonshot)"),
                  "openai")},
         {"base_url", example(string_prop("API 基础 URL"), "https://api.openai.com/v1")},
         {"api_key", example(string_prop("密钥"), "sk-your-api-key-here")},
         {"requires_openai_auth",
          {{"type", "boolean"}, {"description", "是否需要 OpenAI 兼容的认证"}, {"example", true}}},
         {"default_model", example(string_prop("默认模型名称"), "gpt-4")},
         {"api_protocol",
          example(opt_string("模型接口协议类型 (anthropic/openai)，默认为 openai"), "openai")}},
        {"id", "name", "base_url", "api_key", "requires_openai_auth", "default_model"});
}

// agent_server and resource_limits may be absent or null. context_servers may be absent too, but
// its type does not include null; its keys are free and each value follows
// ChatContextServerConfig.
Json chat_agent_config() {
    return record(
        "Chat 接口的 Agent 配置\n\n包含单个 Agent 的运行时配置和多个 MCP 服务器配置。\n"
        "提示词由独立入参 (system_prompt, user_prompt) 控制，不在此结构中。",
        {{"agent_server",
          optional_record("ChatAgentServerConfig",
                          "单个 Agent 服务器配置（可选）\n\n用于覆盖默认的 Agent 执行命令、参数、"
                          "环境变量等。\n如果不传，使用内部默认配置 (claude-code-acp-ts)。")},
         {"context_servers",
          {{"type", "object"},
           {"propertyNames", {{"type", "string"}}},
           {"additionalProperties", ref("ChatContextServerConfig")},
           {"description",
            "MCP 服务器配置（Context Servers）\n\n可配置多个 MCP 工具服务器。\n"
            "如果不传，使用内部默认的 MCP 配置。"}}},
         {"resource_limits",
          optional_record("ServiceResourceLimits",
                          "可选的容器资源限制配置\n\n如果提供，将覆盖服务级别的默认资源限制。\n"
                          "支持动态设置内存、CPU、Swap、磁盘和进程数等资源限制。")}},
        Json::array());
}

}  // namespace

std::vector<NamedSchema> chat_request_nested_schemas() {
    // The format names only the width, so the minimum of 0 is what marks the value as unsigned,
    // matching the uint32_t members of ImageDimensions. The document size below does the same with
    // int64.
    const Json u32 = {{"type", "integer"}, {"format", "int32"}, {"minimum", 0}};
    std::vector<NamedSchema> out;
    out.emplace_back("Attachment", attachment());
    out.emplace_back("AttachmentSource", attachment_source());
    out.emplace_back("TextAttachment", attachment_record("文本附件", nullptr, Json::object()));
    out.emplace_back(
        "ImageAttachment",
        attachment_record("图像附件", "MIME 类型 (如: image/jpeg, image/png)",
                          {{"dimensions", optional_record("ImageDimensions", "可选的尺寸信息")}}));
    out.emplace_back("AudioAttachment",
                     attachment_record("音频附件", "MIME 类型 (如: audio/mp3, audio/wav)",
                                       {{"duration", opt_double("可选的时长（秒）")}}));
    out.emplace_back("DocumentAttachment",
                     attachment_record("文档附件", "MIME 类型 (如: application/pdf, text/plain)",
                                       {{"size",
                                         {{"type", {"integer", "null"}},
                                          {"format", "int64"},
                                          {"minimum", 0},
                                          {"description", "可选的文件大小（字节）"}}}}));
    // Json is spelled out because emplace_back is a template and cannot deduce a type from a bare
    // braced list.
    out.emplace_back("ImageDimensions", Json{{"type", "object"},
                                             {"description", "图像尺寸信息"},
                                             {"properties", {{"width", u32}, {"height", u32}}},
                                             {"required", {"width", "height"}}});
    out.emplace_back("ModelProviderConfig", model_provider_config());
    out.emplace_back("ChatAgentConfig", chat_agent_config());
    out.emplace_back(
        "ChatAgentServerConfig",
        record("单个 Agent 服务器配置\n\n对应内部 AgentConfig 的简化版本，只暴露必要的运行时配置。",
               {{"agent_id", opt_string("Agent 标识符（可选，默认使用 \"claude-code-acp-ts\"）")},
                {"command", opt_string("执行命令（如 \"claude-code-acp-ts\", \"custom-agent\"）")},
                {"args", opt_string_list("命令参数")},
                {"env", opt_string_map("环境变量")},
                {"metadata", opt_string_map("元数据（可选）")}},
               Json::array()));
    // The empty required list makes all five properties optional. source and enabled have no null
    // in their types, so the schema lets a client leave them out but not send them as null.
    out.emplace_back("ChatContextServerConfig",
                     record("MCP 服务器配置",
                            {{"source", string_prop("服务器来源类型: \"custom\" 或 \"local\"")},
                             {"enabled", {{"type", "boolean"}, {"description", "是否启用"}}},
                             {"command", opt_string("执行命令 (如 \"bunx\", \"uvx\", \"npx\")")},
                             {"args", opt_string_list("命令参数")},
                             {"env", opt_string_map("环境变量")}},
                            Json::array()));
    out.emplace_back("ServiceResourceLimits",
                     record("服务资源限制配置",
                            {{"memory_limit", opt_double("内存限制（字节，支持浮点数输入）")},
                             {"cpu_limit", opt_double("CPU 限制（核心数）")},
                             {"swap_limit", opt_double("交换空间限制（字节，支持浮点数输入）")}},
                            Json::array()));
    return out;
}

}  // namespace shared_types
