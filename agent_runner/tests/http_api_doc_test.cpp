// The published API document and the offline documentation page, served by a real server.
#include <future>
#include <map>
#include <set>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runner/http_server/api_doc.hpp"
#include "agent_runner/http_server/docs_assets.hpp"
#include "agent_runner/http_server/server.hpp"
#include "base/async/runtime.hpp"
#include "shared_types/model/api_schemas.hpp"

namespace agent_runner::http_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks the document as built in memory, without a server. Sizes are compared next to names, so
// an extra path, response or parameter fails here as well as a missing one.
TEST(ApiDoc, TopLevelPathsAndTags) {
    const json doc = ApiDoc::openapi();
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"]["title"], "agent_runner");
    EXPECT_EQ(doc["info"]["version"], "0.1.0");
    EXPECT_EQ(doc["info"]["description"], "");
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(doc["info"]["license"],
              (json{{"name", "MIT OR Apache-2.0"}, {"identifier", "MIT OR Apache-2.0"}}));
    for (const char* absent : {"servers", "security", "externalDocs"})
        EXPECT_FALSE(doc.contains(absent)) << absent;
    EXPECT_EQ(doc["components"].size(), 1u);
    EXPECT_EQ(doc["tags"],
              (json{{{"name", "Computer Agent"}, {"description", "Computer Agent HTTP API"}},
                    {{"name", "System"}, {"description", "系统管理接口"}}}));

    // Maps each path to its single method. A path not listed here makes at() throw in the loop
    // below, which fails the test.
    const std::map<std::string, std::string> expected = {
        {"/computer/agent/session/cancel", "post"}, {"/computer/agent/status", "post"},
        {"/computer/agent/stop", "post"},           {"/computer/chat", "post"},
        {"/computer/progress/{session_id}", "get"}, {"/health", "get"}};
    std::vector<std::string> order;
    for (const auto& [path, item] : doc["paths"].items()) {
        order.push_back(path);
        ASSERT_EQ(item.size(), 1u) << path;
        EXPECT_TRUE(item.contains(expected.at(path))) << path;
    }
    EXPECT_EQ(order.size(), 6u);
    EXPECT_EQ(order.front(), "/computer/agent/session/cancel");  // written sorted
    EXPECT_EQ(order.back(), "/health");

    const json& health = doc["paths"]["/health"]["get"];
    // Braces around one string build a one-element array, not a plain string.
    EXPECT_EQ(health["tags"], json{"system"});
    EXPECT_EQ(health["responses"].size(), 1u);
    EXPECT_EQ(health["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/HealthResponse");

    const json& cancel = doc["paths"]["/computer/agent/session/cancel"]["post"];
    // Cancel takes its input from the query string and has no body, unlike stop further down.
    EXPECT_FALSE(cancel.contains("requestBody"));
    ASSERT_EQ(cancel["parameters"].size(), 3u);
    const char* names[] = {"user_id", "project_id", "session_id"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cancel["parameters"][i]["name"], names[i]);
        EXPECT_EQ(cancel["parameters"][i]["in"], "query");
        // True for user_id and project_id at indexes 0 and 1, false for session_id at 2.
        EXPECT_EQ(cancel["parameters"][i]["required"], i < 2);
    }
    // OpenAPI 3.1 follows JSON Schema here: a nullable value lists "null" among its types, so the
    // expected value is an array of two strings.
    EXPECT_EQ(cancel["parameters"][2]["schema"]["type"], (json{"string", "null"}));

    const json& progress = doc["paths"]["/computer/progress/{session_id}"]["get"];
    // The event stream is declared by media type alone; the empty object means that no schema is
    // given for it.
    EXPECT_EQ(progress["responses"]["200"]["content"],
              (json{{"text/event-stream", json::object()}}));
    // A list with one entry: the outermost braces are the array, the next pair the parameter
    // object.
    EXPECT_EQ(progress["parameters"], (json{{{"name", "session_id"},
                                             {"in", "path"},
                                             {"required", true},
                                             {"schema", {{"type", "string"}}}}}));

    const json& stop = doc["paths"]["/computer/agent/stop"]["post"];
    EXPECT_EQ(stop["description"],
              "1. 发送取消信号停止正在运行的任务\n2. 从 AGENT_REGISTRY 移除 Agent 状态");
    EXPECT_EQ(
        stop["requestBody"],
        (json{{"required", true},
              {"content",
               {{"application/json",
                 {{"schema", {{"$ref", "#/components/schemas/ComputerAgentStopRequest"}}}}}}}}));
    EXPECT_EQ(stop["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/HttpResult_ComputerAgentStopResponse");
}

// Compares the schemas with their sources where these are at hand, spot-checks fields and
// examples, and last follows each "$ref" in the whole document.
TEST(ApiDoc, SchemasEnvelopesAndReferencesResolve) {
    const json doc = ApiDoc::openapi();
    // The document is const, so operator[] cannot add a missing key as it would on a mutable json;
    // names looked up this way must exist.
    const json& schemas = doc["components"]["schemas"];
    for (const auto& [name, schema] : shared_types::chat_request_nested_schemas())
        EXPECT_EQ(schemas[name], schema) << name;
    // 13 is the number of schemas the document has besides the nested chat ones. Adding or
    // removing one of those means changing it.
    EXPECT_EQ(schemas.size(), shared_types::chat_request_nested_schemas().size() + 13);

    for (const char* data : {"ChatResponse", "ComputerAgentStatusResponse",
                             "ComputerAgentStopResponse", "ComputerAgentCancelResponse"}) {
        // The envelope's name is the prefix plus the data type, for example
        // "HttpResult_ChatResponse".
        const json& env = schemas[std::string("HttpResult_") + data];
        SCOPED_TRACE(data);
        // The array is compared whole, so `data` and `tid` are thereby optional.
        EXPECT_EQ(env["required"], (json{"code", "message"}));
        EXPECT_EQ(env["properties"]["data"], schemas[data]);  // written out, not referenced
        EXPECT_FALSE(env["properties"].contains("success"));
        EXPECT_FALSE(env.contains("description"));
        EXPECT_EQ(env["properties"]["tid"]["type"], (json{"string", "null"}));
    }

    const json& chat_response = schemas["ChatResponse"];
    EXPECT_EQ(chat_response["properties"]["need_fallback"]["type"], (json{"boolean", "null"}));
    EXPECT_EQ(chat_response["required"], (json{"project_id", "session_id"}));
    EXPECT_EQ(chat_response["properties"]["session_id"]["example"], "session456");
    EXPECT_EQ(schemas["ComputerAgentCancelResponse"]["properties"]["session_id"]["example"],
              "session_789");
    EXPECT_EQ(schemas["ComputerAgentStatusResponse"]["properties"]["is_alive"]["example"], true);
    EXPECT_EQ(schemas["ComputerAgentStopResponse"]["properties"]["success"]["example"], true);
    EXPECT_EQ(schemas["ComputerAgentStatusResponse"]["properties"]["created_at"]["format"],
              "date-time");
    EXPECT_EQ(schemas["ComputerChatRequest"]["required"], (json{"user_id", "prompt"}));
    // Index 1 is the alternative that refers to the provider schema. Its description sits beside
    // "$ref", which OpenAPI 3.1 allows in a schema.
    EXPECT_EQ(
        schemas["ComputerChatRequest"]["properties"]["model_provider"]["oneOf"][1],
        (json{{"$ref", "#/components/schemas/ModelProviderConfig"}, {"description", "模型配置"}}));
    EXPECT_EQ(schemas["HealthResponse"]["properties"]["timestamp"]["example"],
              "2024-01-15T10:30:00Z");

    // Every reference names a schema of the document.
    std::set<std::string> dangling;
    // A std::function and not `auto`, because the lambda has to name itself to recurse; it
    // captures itself by reference.
    const std::function<void(const json&)> walk = [&](const json& v) {
        if (v.is_object()) {
            if (auto it = v.find("$ref"); it != v.end()) {
                const std::string target = *it;
                // "#/components/schemas/HealthResponse" gives "HealthResponse", the part after the
                // last slash.
                const std::string name = target.substr(target.rfind('/') + 1);
                if (!schemas.contains(name))
                    dangling.insert(target);
            }
            // Goes on into the children even when the object held a "$ref", since other keys may
            // stand next to it.
            for (const auto& [k, child] : v.items())
                walk(child);
        } else if (v.is_array()) {
            for (const auto& child : v)
                walk(child);
        }
    };
    walk(doc);
    // The streamed part is evaluated only on failure, when the set has at least one element, so
    // begin() is not dereferenced on an empty set.
    EXPECT_TRUE(dangling.empty()) << *dangling.begin();
}

// ---------------------------------------------------------------------------------------------

struct Fetched {
    // Stays 0 when no response arrived, which matches no expected status.
    long status = 0;
    std::string body;
    std::string content_type;
    // The redirect target as curl resolved it, an absolute URL even if the header was relative;
    // empty when the response is no redirect.
    std::string location;
};

// Write callback for curl, which may deliver a body in several pieces, hence append. Returning
// fewer bytes than were passed in would make curl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One blocking GET. Redirects are not followed, which is curl's default, so a caller sees the 303
// itself and its target.
Fetched fetch(const std::string& url) {
    Fetched f;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // "*" turns proxies off for every host; a proxy set in the environment could otherwise catch
    // requests to the loopback address.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f.body);
    // EXPECT and not ASSERT: a function that returns a value cannot use ASSERT, and the handle
    // must still be cleaned up after a failure.
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &f.status);
    // curl leaves this null when there is no such header. The string belongs to the handle, so it
    // is copied before the cleanup below, as is the location.
    char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    f.content_type = type ? type : "";
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    f.location = location ? location : "";
    curl_easy_cleanup(easy);
    return f;
}

// Serves the routes from a real listening socket. The server runs on the runtime's threads while
// the test thread blocks in fetch().
TEST(ApiDocRoutes, DocumentAndOfflinePageAreServed) {
    base::Runtime rt(2);
    Router router;
    add_doc_routes(router);
    auto server = HttpServer::bind(rt.executor(), std::move(router));
    ASSERT_TRUE(server.has_value());
    base::CancellationToken shutdown;
    // The future becomes ready when serve() returns, which lets the end of the test check the
    // shutdown.
    auto served =
        boost::asio::co_spawn(rt.make_strand(), server->serve(shutdown), boost::asio::use_future);
    // The port is asked from the server after bind, so the test has no fixed number of its own.
    const std::string base_url = "http://127.0.0.1:" + std::to_string(server->port());

    const Fetched doc = fetch(base_url + "/api-docs/openapi.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.content_type, "application/json");
    // Compares parsed values, so spacing and key order in the body do not matter.
    EXPECT_EQ(json::parse(doc.body), ApiDoc::openapi());

    const Fetched redirect = fetch(base_url + "/api/docs");
    // The trailing slash matters to the page's relative links: from "/api/docs/" the name
    // "./swagger-ui.css" resolves to "/api/docs/swagger-ui.css", but from "/api/docs" it would
    // become "/api/swagger-ui.css".
    EXPECT_EQ(redirect.status, 303);
    EXPECT_EQ(redirect.location, base_url + "/api/docs/");

    const Fetched page = fetch(base_url + "/api/docs/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Everything the page loads is served from here; nothing points outside.
    for (const char* file : {"./swagger-ui.css", "./swagger-ui-bundle.js",
                             "./swagger-initializer.js", "./favicon-32x32.png"}) {
        EXPECT_NE(page.body.find(file), std::string::npos) << file;
    }
    // The bare "http" also covers "https", so no absolute link of either kind may appear in the
    // page.
    EXPECT_EQ(page.body.find("http"), std::string::npos);

    const Fetched init = fetch(base_url + "/api/docs/swagger-initializer.js");
    EXPECT_EQ(init.status, 200);
    EXPECT_NE(init.body.find("url: \"/api-docs/openapi.json\""), std::string::npos);
    // A null validator URL keeps Swagger UI from calling its online validator, which the offline
    // page must not depend on.
    EXPECT_NE(init.body.find("validatorUrl: null"), std::string::npos);

    const Fetched bundle = fetch(base_url + "/api/docs/swagger-ui-bundle.js");
    EXPECT_EQ(bundle.status, 200);
    EXPECT_EQ(bundle.content_type, "text/javascript; charset=utf-8");
    // A floor and not an exact size: it tells the full bundle from a stub or a cut-off body and
    // still allows another build of it.
    EXPECT_GT(bundle.body.size(), 1'000'000u);
    EXPECT_NE(bundle.body.find("SwaggerUIBundle"), std::string::npos);
    // Each embedded file must come back byte for byte under its own name, binary ones included.
    for (const EmbeddedAsset& asset : docs_assets()) {
        const Fetched f = fetch(base_url + "/api/docs/" + std::string(asset.name));
        EXPECT_EQ(f.status, 200) << asset.name;
        EXPECT_EQ(f.body, asset.bytes) << asset.name;
    }
    // An unknown name under the docs path gets 404, not the page itself.
    EXPECT_EQ(fetch(base_url + "/api/docs/missing.js").status, 404);

    // serve() works on `server`, which is destroyed at the end of this scope before the runtime,
    // so it has to finish first. The bounded wait reports a shutdown that hangs.
    shutdown.cancel();
    ASSERT_EQ(served.wait_for(15s), std::future_status::ready);
}

}  // namespace
}  // namespace agent_runner::http_server
