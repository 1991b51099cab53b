/*
 * Builds the JSON form of content blocks and annotations. For a block, to_json resets the target
 * to an empty object, writes the tag picked by the variant's index, then lets std::visit choose
 * the BlockWriter overload that adds the remaining keys to that same object. Optional keys go
 * through put_opt and put_meta, which leave absent values out.
 */
#include "shared_types/acp/content.hpp"

#include "shared_types/acp/json_util.hpp"

namespace shared_types::acp {

std::string_view content_block_type(const ContentBlock& block) {
    // Relies on kContentBlockTypes keeping the order of ContentBlock's alternatives: an
    // ImageContent has index 1 and so gives "image".
    return kContentBlockTypes[block.index()];
}

void to_json(nlohmann::json& j, const Annotations& a) {
    j = nlohmann::json::object();
    put_opt(j, "audience", a.audience);
    put_opt(j, "lastModified", a.last_modified);
    put_opt(j, "priority", a.priority);
    put_meta(j, a.meta);
}

namespace {

template <class T>
void put_common(nlohmann::json& j, const T& block) {
    put_opt(j, "annotations", block.annotations);
    put_meta(j, block.meta);
}

// A new ContentBlock alternative needs an overload here, or the std::visit in to_json does not
// compile.
struct BlockWriter {
    nlohmann::json& j;
    void operator()(const TextContent& c) const {
        j["text"] = c.text;
        put_common(j, c);
    }
    void operator()(const ImageContent& c) const {
        j["data"] = c.data;
        j["mimeType"] = c.mime_type;
        put_opt(j, "uri", c.uri);
        put_common(j, c);
    }
    void operator()(const AudioContent& c) const {
        j["data"] = c.data;
        j["mimeType"] = c.mime_type;
        put_common(j, c);
    }
    void operator()(const ResourceLink& c) const {
        j["uri"] = c.uri;
        j["name"] = c.name;
        put_opt(j, "title", c.title);
        put_opt(j, "description", c.description);
        put_opt(j, "mimeType", c.mime_type);
        put_opt(j, "size", c.size);
        put_common(j, c);
    }
    void operator()(const EmbeddedResource& c) const {
        // The contents sit one level down and keep their own `_meta`, apart from the block's. Both
        // kinds share the tag "resource", so the key "text" or "blob" is what tells them apart.
        nlohmann::json r = nlohmann::json::object();
        std::visit(
            [&](const auto& res) {
                r["uri"] = res.uri;
                if constexpr (std::is_same_v<std::decay_t<decltype(res)>, TextResourceContents>) {
                    r["text"] = res.text;
                } else {
                    r["blob"] = res.blob;
                }
                put_opt(r, "mimeType", res.mime_type);
                put_meta(r, res.meta);
            },
            c.resource);
        j["resource"] = std::move(r);
        put_common(j, c);
    }
};

}  // namespace

void to_json(nlohmann::json& j, const ContentBlock& block) {
    j = nlohmann::json::object();
    j["type"] = content_block_type(block);
    std::visit(BlockWriter{j}, block);
}

}  // namespace shared_types::acp
