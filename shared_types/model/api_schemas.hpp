#pragma once
// OpenAPI component schemas of the records nested in the chat request, with the descriptions and
// examples that the documentation page shows.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace shared_types {

using NamedSchema = std::pair<std::string, nlohmann::json>;

// `Attachment`, `ModelProviderConfig`, `ChatAgentConfig` and every record they refer to, each
// to be registered under "#/components/schemas/<name>".
std::vector<NamedSchema> chat_request_nested_schemas();

}  // namespace shared_types
