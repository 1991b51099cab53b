#pragma once
// The model provider of a request or an agent definition. Read from JSON only; its only text
// form is the masked debug form (secret_mask / request_log).
#include <optional>
#include <string>

#include "shared_types/json/strict_reader.hpp"

namespace shared_types {

struct ModelProviderConfig {
    std::string id;
    std::string name;  // glm, anthropic, openai, ...
    std::string base_url;
    std::string api_key;  // secret: only its masked form may reach logs
    bool requires_openai_auth = false;
    std::string default_model;
    std::optional<std::string> api_protocol;  // "anthropic" or "openai"; not checked

    friend bool operator==(const ModelProviderConfig&, const ModelProviderConfig&) = default;
};

// "ModelProviderConfig {id: x, name: y, model: z, base_url: <masked>, api_key: <masked>,
// requires_openai_auth: false, api_protocol: None}" on one line; control characters in the
// request's texts are escaped so that they cannot start a log line of their own.
std::string debug_form(const ModelProviderConfig& provider);

inline auto json_schema(json::tag<ModelProviderConfig>) {
    using T = ModelProviderConfig;
    return json::record<T>(
        "ModelProviderConfig", json::field("id", &T::id), json::field("name", &T::name),
        json::field("base_url", &T::base_url), json::field("api_key", &T::api_key),
        json::field("requires_openai_auth", &T::requires_openai_auth),
        json::field("default_model", &T::default_model),
        json::field("api_protocol", &T::api_protocol, json::Presence::defaulted));
}

}  // namespace shared_types
