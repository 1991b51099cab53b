/*
 * Describes the HTTP API as one JSON document and registers the routes that serve it together with
 * the documentation page. Small helpers build schema fragments, the record builders combine them
 * into object schemas, and ApiDoc::openapi joins these with the operations under their paths.
 * Operations refer to schemas by name only and nothing here checks that a name exists, so a
 * renamed record has to change in the operations, the records table and the envelope list
 * together. add_doc_routes turns the document into text once, at registration.
 */
#include "agent_runner/http_server/api_doc.hpp"

#include <memory>
#include <string>
#include <utility>

#include "agent_runner/http_server/docs_assets.hpp"
#include "shared_types/model/api_schemas.hpp"

namespace agent_runner::http_server {

namespace {

using nlohmann::json;

constexpr const char* kComputerAgentTag = "Computer Agent";

// The inner braces are a name and value pair, so nlohmann builds an object; a list with an element
// that is not such a pair becomes an array, as the required lists below do.
json ref(const std::string& name) {
    return {{"$ref", "#/components/schemas/" + name}};
}

// One property: its type (a name, or a list for "or null"), then description and example when
// given. `example` null means none.
json prop(json type, const char* description, json example = nullptr) {
    json p = {{"type", std::move(type)}};
    if (description)
        p["description"] = description;
    // Only null means no example, so false, 0 or an empty string would still be written.
    if (!example.is_null())
        p["example"] = std::move(example);
    return p;
}
json text(const char* description, json example = nullptr) {
    return prop("string", description, std::move(example));
}
// Gives "type": ["string", "null"]. Nullable is not the same as optional: whether the key may be
// missing depends on the required list of the record.
json text_or_null(const char* description, json example = nullptr) {
    return prop({"string", "null"}, description, std::move(example));
}
json boolean(const char* description, json example = nullptr) {
    return prop("boolean", description, std::move(example));
}
// Takes the property by value and hands it back, so that it can wrap text() or text_or_null()
// inside a property list.
json with_format(json p, const char* format) {
    p["format"] = format;
    return p;
}
// A reference alone cannot allow null, so oneOf offers a null type beside it. The description may
// stand next to $ref because OpenAPI 3.1 permits sibling keys there.
json optional_ref(const std::string& name, const char* description) {
    json r = ref(name);
    r["description"] = description;
    return {{"oneOf", {{{"type", "null"}}, std::move(r)}}};
}

// The names in required are not compared with properties, so the two have to be kept in step by
// hand. A null description leaves the key out, which envelope() uses.
json object_schema(const char* description, json properties, json required) {
    json s = {{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)}};
    if (description)
        s["description"] = description;
    return s;
}

// By this schema the nullable fields may be null or absent, while attachments and
// data_source_attachments may be absent but not null, their type being array alone.
json computer_chat_request() {
    return object_schema(
        "Computer Agent 聊天请求\n\n与标准 ChatRequest 的主要区别：\n- `user_id` "
        "是必填字段（用于容器标识）\n"
        "- 一个 user_id 对应一个容器，容器内可以有多个 project_id 的 Agent 实例",
        {{"user_id", text("用户 ID (必填) - 一个用户对应一个容器", "user_123")},
         {"project_id",
          text_or_null("项目 ID (可选) - 一个容器内可以有多个项目\n若未提供，系统自动生成 UUID",
                       "proj_456")},
         {"prompt", text("用户输入的 prompt", "帮我打开浏览器访问 https://www.example.com")},
         {"session_id", text_or_null("可选的会话 ID，如果不提供则创建新会话", "session789")},
         {"attachments",
          {{"type", "array"}, {"items", ref("Attachment")}, {"description", "可选的附件列表"}}},
         {"data_source_attachments",
          {{"type", "array"},
           {"items", {{"type", "string"}}},
           {"description", "数据源附件列表 - 用于AI开发时获取外部数据源信息"}}},
         {"model_provider", optional_ref("ModelProviderConfig", "模型配置")},
         {"request_id", text_or_null("可选的请求ID", "req_123456789")},
         {"system_prompt", text_or_null("可选的系统提示词覆盖")},
         {"user_prompt", text_or_null("可选的用户提示词模板")},
         {"agent_config", optional_ref("ChatAgentConfig", "Agent 运行时配置")}},
        {"user_id", "prompt"});
}

// need_fallback calls prop() with its own type list because boolean() makes only a boolean that
// cannot be null.
json chat_response() {
    return object_schema(
        "聊天响应结构",
        {{"project_id", text("项目 ID", "test_project")},
         {"session_id", text("会话 ID", "session456")},
         {"error", text_or_null("可选的错误信息")},
         {"request_id", text_or_null("请求ID，用于标识和追踪请求", "req_123456789")},
         {"need_fallback",
          prop({"boolean", "null"}, "是否需要降级重试（用于 drovik 层处理 Resume 失败）")},
         {"fallback_reason", text_or_null("降级原因（如 \"session_not_found\"）")}},
        {"project_id", "session_id"});
}

// The common base of the status, stop and cancel requests; the latter two add their session_id to
// the result.
json user_and_project(const char* description) {
    return object_schema(description,
                         {{"user_id", text("用户 ID（必填）", "user_123")},
                          {"project_id", text("项目 ID（必填）", "project_456")}},
                         {"user_id", "project_id"});
}

json status_response() {
    // Appended to the texts of the four fields that belong to a live agent. Those are also left
    // out of the required list, so an answer with just user_id, project_id and is_alive set to
    // false fits the schema.
    constexpr const char* kOnlyAlive = "（仅当 is_alive=true 时存在）";
    const auto only_alive = [&](const char* what) { return std::string(what) + kOnlyAlive; };
    const std::string last_activity = only_alive("最后活跃时间");
    const std::string created_at = only_alive("创建时间");
    const std::string session = only_alive("会话 ID");
    const std::string status = only_alive("Agent 状态");
    return object_schema(
        "Computer Agent 状态查询响应",
        {{"user_id", text("用户 ID", "user_123")},
         {"project_id", text("项目 ID", "project_456")},
         {"is_alive", boolean("Agent 是否存活", true)},
         {"session_id", text_or_null(session.c_str(), "session_789")},
         {"status", text_or_null(status.c_str(), "idle")},
         {"last_activity", with_format(text_or_null(last_activity.c_str()), "date-time")},
         {"created_at", with_format(text_or_null(created_at.c_str()), "date-time")}},
        {"user_id", "project_id", "is_alive"});
}

json stop_request() {
    json s = user_and_project("Computer Agent 停止请求");
    // Added after the base is built, so the required list still holds only user_id and project_id
    // and the session stays optional.
    s["properties"]["session_id"] = text_or_null("可选的会话 ID", "session789");
    return s;
}

json stop_response() {
    return object_schema("Computer Agent 停止响应",
                         {{"success", boolean("是否成功", true)},
                          {"message", text("结果消息", "Agent stopped successfully")},
                          {"user_id", text("用户 ID", "user_123")},
                          {"project_id", text("项目 ID", "project_456")}},
                         {"success", "message", "user_id", "project_id"});
}

// Shared by the cancel record and the query parameter of the cancel operation, so that both read
// the same.
constexpr const char* kCancelSessionDescription = "会话 ID（可选，未提供时从 registry 查找）";

json cancel_request() {
    json s = user_and_project("Computer Agent 取消任务的查询参数");
    s["properties"]["session_id"] = text_or_null(kCancelSessionDescription, "session_789");
    return s;
}

json cancel_response() {
    return object_schema(
        "Computer Agent 取消响应",
        {{"success", boolean("是否成功", true)}, {"session_id", text("会话 ID", "session_789")}},
        {"success", "session_id"});
}

json health_response() {
    return object_schema(
        "健康检查响应结构\n\n用于所有服务的健康检查端点返回统一格式",
        {{"status", text("服务状态", "healthy")},
         {"timestamp", with_format(text("时间戳", "2024-01-15T10:30:00Z"), "date-time")},
         {"service", text("服务名称", "agent-runner")}},
        {"status", "timestamp", "service"});
}

// The HttpResult envelope with the data record written out in place (the published form lists no
// `success` key).
json envelope(json data) {
    // Only code and message are required, so an answer without data or tid still fits.
    return object_schema(nullptr,
                         {{"code", {{"type", "string"}}},
                          {"message", {{"type", "string"}}},
                          {"data", std::move(data)},
                          {"tid", {{"type", {"string", "null"}}}}},
                         {"code", "message"});
}

json json_content(const std::string& schema_name) {
    return {{"application/json", {{"schema", ref(schema_name)}}}};
}

// Without a content key: such an answer is documented by its status and text, with no body schema.
json described_response(const char* description) {
    return {{"description", description}};
}

// Holds plain pointers, which the string literals passed below keep valid; operation() copies the
// texts into the document.
struct Operation {
    const char* id;
    const char* summary;
    const char* description;
    const char* tag;
};

// The braces around the tag make a one-element array, the form in which an operation lists its
// tags.
json operation(const Operation& op, json responses) {
    return {{"operationId", op.id},
            {"summary", op.summary},
            {"description", op.description},
            {"tags", {op.tag}},
            {"responses", std::move(responses)}};
}

// A POST operation with a JSON body record and an enveloped data record.
json enveloped_post(const Operation& op, const std::string& request_schema,
                    const std::string& data_schema, const char* ok, const char* bad) {
    // For the data record ChatResponse the 200 answer refers to HttpResult_ChatResponse, so each
    // data_schema passed here must also be in the envelope list of openapi().
    json o = operation(
        op, {{"200", {{"description", ok}, {"content", json_content("HttpResult_" + data_schema)}}},
             {"400", described_response(bad)},
             {"500", described_response("Internal server error")}});
    o["requestBody"] = {{"required", true}, {"content", json_content(request_schema)}};
    return o;
}

json query_parameter(const char* name, bool required, json schema, const char* description,
                     const char* example) {
    return {{"name", name},
            {"in", "query"},
            {"required", required},
            {"schema", std::move(schema)},
            {"description", description},
            {"example", example}};
}

}  // namespace

// Builds the whole document anew on each call and keeps no copy, so a caller may change or move
// the result freely.
json ApiDoc::openapi() {
    json paths = json::object();
    // The first operator[] creates the entry for the path, and the second turns its null value
    // into an object with the method as key.
    paths["/computer/chat"]["post"] = enveloped_post(
        {"handle_computer_chat", "处理 Computer Agent Chat 请求",
         "直接调用 agent_runner 本地的 handle_chat_core(),无需 gRPC 转发", kComputerAgentTag},
        "ComputerChatRequest", "ChatResponse", "Chat request successful",
        "Bad request - missing user_id");
    paths["/computer/agent/status"]["post"] =
        enveloped_post({"handle_computer_status", "查询 Computer Agent 状态",
                        "直接使用 AGENT_REGISTRY 查询,无需 gRPC 调用", kComputerAgentTag},
                       "ComputerAgentStatusRequest", "ComputerAgentStatusResponse",
                       "Status query successful", "Bad request - missing fields");
    paths["/computer/agent/stop"]["post"] =
        enveloped_post({"handle_computer_stop", "停止 Computer Agent",
                        "1. 发送取消信号停止正在运行的任务\n2. 从 AGENT_REGISTRY 移除 Agent 状态",
                        kComputerAgentTag},
                       "ComputerAgentStopRequest", "ComputerAgentStopResponse",
                       "Stop request successful", "Bad request - missing fields");

    // Built without enveloped_post, which would add a JSON request body: this POST takes its input
    // from the query string.
    json cancel =
        operation({"handle_computer_cancel", "取消 Computer Agent 会话任务",
                   "直接操作 AGENT_REGISTRY 发送取消信号", kComputerAgentTag},
                  {{"200",
                    {{"description", "Cancel request successful"},
                     {"content", json_content("HttpResult_ComputerAgentCancelResponse")}}},
                   {"400", described_response("Bad request - missing fields")},
                   {"500", described_response("Internal server error")}});
    // The required flags follow cancel_request(): user and project must be given, the session may
    // be left out.
    cancel["parameters"] = {
        query_parameter("user_id", true, {{"type", "string"}}, "用户 ID（必填）", "user_123"),
        query_parameter("project_id", true, {{"type", "string"}}, "项目 ID（必填）", "project_456"),
        query_parameter("session_id", false, {{"type", {"string", "null"}}},
                        kCancelSessionDescription, "session_789")};
    paths["/computer/agent/session/cancel"]["post"] = std::move(cancel);

    // The event stream has no schema. Its media type is an explicit empty object because a default
    // json value would be written as null.
    json progress = operation({"handle_computer_progress", "Computer Agent 进度流 (SSE)",
                               "直接从 SESSION_CACHE 订阅消息流,无需 gRPC", kComputerAgentTag},
                              {{"200",
                                {{"description", "SSE progress stream"},
                                 {"content", {{"text/event-stream", json::object()}}}}},
                               {"404", described_response("Session not found")},
                               {"500", described_response("Internal server error")}});
    // The outermost braces make an array of one parameter. Its name has to equal the placeholder
    // in the path below.
    progress["parameters"] = {{{"name", "session_id"},
                               {"in", "path"},
                               {"required", true},
                               {"schema", {{"type", "string"}}}}};
    paths["/computer/progress/{session_id}"]["get"] = std::move(progress);

    // The health answer refers to its record directly, without the HttpResult envelope.
    paths["/health"]["get"] = operation(
        {"health_check", "健康检查端点", "检查服务的健康状态", "system"},
        {{"200", {{"description", "服务健康状态"}, {"content", json_content("HealthResponse")}}}});

    json schemas = json::object();
    // The chat request refers to Attachment, ModelProviderConfig and ChatAgentConfig, which the
    // table below does not hold, so they have to come from this call. A record below with the same
    // name would replace an entry made here.
    for (auto& [name, schema] : shared_types::chat_request_nested_schemas())
        schemas[name] = std::move(schema);
    const std::pair<const char*, json> records[] = {
        {"ComputerChatRequest", computer_chat_request()},
        {"ChatResponse", chat_response()},
        {"ComputerAgentStatusRequest", user_and_project("Computer Agent 状态查询请求")},
        {"ComputerAgentStatusResponse", status_response()},
        {"ComputerAgentStopRequest", stop_request()},
        {"ComputerAgentStopResponse", stop_response()},
        {"ComputerAgentCancelRequest", cancel_request()},
        {"ComputerAgentCancelResponse", cancel_response()},
        {"HealthResponse", health_response()},
    };
    for (const auto& [name, schema] : records)
        schemas[name] = schema;
    // Has to run after the records are in place: operator[] on a missing name would insert null,
    // and the envelope would then wrap that null.
    for (const char* data : {"ChatResponse", "ComputerAgentStatusResponse",
                             "ComputerAgentStopResponse", "ComputerAgentCancelResponse"}) {
        // envelope() takes its argument by value, so the plain record stays published beside its
        // copy. HttpResult_ChatResponse thus contains project_id and session_id under data, not a
        // reference to ChatResponse.
        schemas[std::string("HttpResult_") + data] = envelope(schemas[data]);
    }

    // Both tables are complete here and are moved into the result, so neither may be used
    // afterwards.
    return {
        {"openapi", "3.1.0"},
        {"info",
         {{"title", "agent_runner"},
          {"version", "0.1.0"},
          {"description", ""},
          {"license", {{"name", "MIT OR Apache-2.0"}, {"identifier", "MIT OR Apache-2.0"}}},
          {"contact", {{"name", "Mirel Agent developers"}, {"email", "dev@mirel-agent.example"}}}}},
        {"paths", std::move(paths)},
        {"components", {{"schemas", std::move(schemas)}}},
        {"tags",
         {{{"name", kComputerAgentTag}, {"description", "Computer Agent HTTP API"}},
          {{"name", "System"}, {"description", "系统管理接口"}}}},
    };
}

namespace {

// Wraps a finished response as the awaitable a handler returns. The parameter is taken by value so
// that it lives in the coroutine frame; a reference to the caller's temporary could dangle by the
// time the coroutine runs.
boost::asio::awaitable<Response> answer(Response response) {
    co_return response;
}

// Pages, scripts and the document may only be framed or fetched by this server itself.
Response asset_response(const EmbeddedAsset& asset) {
    Response r;
    r.headers.push_back({"content-type", std::string(asset.content_type)});
    // Keeps browsers to the declared content type instead of guessing one from the bytes.
    r.headers.push_back({"x-content-type-options", "nosniff"});
    // The policy governs the page that loads the other files, so only the page carries it. Scripts
    // must come from this server and inline ones are blocked, while inline styles and data: images
    // stay allowed.
    if (asset.name == "index.html") {
        r.headers.push_back({"content-security-policy",
                             "default-src 'self'; img-src 'self' data:; style-src 'self' "
                             "'unsafe-inline'; frame-ancestors 'none'"});
    }
    r.body = std::string(asset.bytes);
    return r;
}

}  // namespace

void add_doc_routes(Router& router, json document) {
    // Serialized once, so later requests do no JSON work. The handler holds the text through a
    // shared pointer, and copying the handler does not copy the document.
    auto doc_text = std::make_shared<const std::string>(document.dump());
    router.get(kOpenApiPath,
               [doc_text](Request) { return answer(Response::json(200, *doc_text)); });
    const std::string page(kDocsPagePath);
    // The trailing slash decides how a browser resolves relative links: "index.html" seen from
    // /api/docs would become /api/index.html, but from /api/docs/ it becomes /api/docs/index.html.
    // The handler captures its own copy of the path because it runs after this function has
    // returned.
    router.get(page, [page](Request) {
        return answer(Response::empty(303).with_header("location", page + "/"));
    });
    // Each handler captures a reference to the table's element, not a copy, so the asset table has
    // to outlive the router.
    for (const EmbeddedAsset& asset : docs_assets()) {
        // Copied per request from the binary: a copy kept in the route (the bundle is 1.8 MB)
        // stayed resident for good, beside the start-up copies freed in the arena around it.
        const auto serve = [&asset](Request) { return answer(asset_response(asset)); };
        // The page is registered twice, under the bare directory path that the redirect leads to
        // and, like the other assets, under its own name.
        if (asset.name == "index.html")
            router.get(page + "/", serve);
        router.get(page + "/" + std::string(asset.name), serve);
    }
}

}  // namespace agent_runner::http_server
