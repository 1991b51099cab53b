// The store file's text: outside input (anyone with the user's rights may edit it), so size and
// nesting are limited before anything walks it.
#include <stdexcept>

#include "zudad-ozizu-zavavu/store/store_text.hpp"

#include "shared_types/json/bounded_parse.hpp"

namespace zudad {
using PlainJson = nlohmann::json;

namespace {

struct DepthExceeded : std::runtime_error {
    DepthExceeded() : std::runtime_error("nesting deeper than the limit") {}
};

}  // namespace

StoreText parse_store_text(std::string_view text) {
    StoreText out;
    if (text.size() > kStoreMaxFileBytes)
        return {{}, "file larger than " + std::to_string(kStoreMaxFileBytes) + " bytes"};
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return out;
    PlainJson doc;
    try {
        doc = PlainJson::parse(text, [](int depth, PlainJson::parse_event_t, PlainJson&) {
            if (depth > static_cast<int>(kStoreMaxDepth))
                throw DepthExceeded();
            return true;
        });
    } catch (const DepthExceeded&) {
        return {{}, "JSON nested deeper than " + std::to_string(kStoreMaxDepth) + " levels"};
    } catch (const PlainJson::exception& e) {
        return {{}, shared_types::json::parse_error_without_input(e.what())};
    }
    if (!doc.is_object())
        return {{}, "the file does not hold a JSON object"};
    for (auto& [key, value] : doc.items())
        out.data.emplace(key, std::move(value));
    return out;
}

}  // namespace zudad
