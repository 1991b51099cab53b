#pragma once
// The OpenAPI 3.1 description of the runner's API and the routes that serve it with an offline
// documentation page (the bundled swagger-ui-dist files).
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_runner/http_server/router.hpp"

namespace agent_runner::http_server {

inline constexpr std::string_view kDocsPagePath = "/api/docs";
inline constexpr std::string_view kOpenApiPath = "/api-docs/openapi.json";

struct ApiDoc {
    // The document; the same content on every call. Objects are written with sorted keys.
    static nlohmann::json openapi();
};

// GET kOpenApiPath: the document; GET kDocsPagePath: 303 to kDocsPagePath + "/"; below it the
// page, its initializer (reading kOpenApiPath) and the bundled scripts, styles, icons, licence.
void add_doc_routes(Router& router, nlohmann::json document = ApiDoc::openapi());

}  // namespace agent_runner::http_server
