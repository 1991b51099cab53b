#pragma once
// Agent Client Protocol content blocks, in memory. JSON keys are the protocol's (camelCase,
// "type" tag); optional fields are left out of the JSON when absent.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shared_types::acp {

// The protocol's `_meta` extension object; absent when the peer sent none (or null).
using Meta = std::optional<nlohmann::json>;

struct Annotations {
    std::optional<std::vector<std::string>> audience;  // "assistant" / "user"
    std::optional<std::string> last_modified;
    std::optional<double> priority;
    Meta meta;
    friend bool operator==(const Annotations&, const Annotations&) = default;
};

struct TextContent {
    std::string text;
    std::optional<Annotations> annotations;
    Meta meta;
    friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct ImageContent {
    std::string data;
    std::string mime_type;
    std::optional<std::string> uri;
    std::optional<Annotations> annotations;
    Meta meta;
    friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct AudioContent {
    std::string data;
    std::string mime_type;
    std::optional<Annotations> annotations;
    Meta meta;
    friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct ResourceLink {
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> size;
    std::optional<Annotations> annotations;
    Meta meta;
    friend bool operator==(const ResourceLink&, const ResourceLink&) = default;
};

struct TextResourceContents {
    std::string uri;
    std::string text;
    std::optional<std::string> mime_type;
    Meta meta;
    friend bool operator==(const TextResourceContents&, const TextResourceContents&) = default;
};

struct BlobResourceContents {
    std::string uri;
    std::string blob;
    std::optional<std::string> mime_type;
    Meta meta;
    friend bool operator==(const BlobResourceContents&, const BlobResourceContents&) = default;
};

struct EmbeddedResource {
    std::variant<TextResourceContents, BlobResourceContents> resource;
    std::optional<Annotations> annotations;
    Meta meta;
    friend bool operator==(const EmbeddedResource&, const EmbeddedResource&) = default;
};

using ContentBlock =
    std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

// The "type" tags, indexed like ContentBlock's alternatives.
inline constexpr std::array<std::string_view, 5> kContentBlockTypes = {"text", "image", "audio",
                                                                       "resource_link", "resource"};
// The "type" tag of a block.
std::string_view content_block_type(const ContentBlock& block);

void to_json(nlohmann::json& j, const Annotations& a);
void to_json(nlohmann::json& j, const ContentBlock& block);

}  // namespace shared_types::acp
