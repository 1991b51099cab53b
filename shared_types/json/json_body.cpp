/*
 * Decides whether a request may be read as a JSON body and builds the HTTP refusals for when it
 * may not. The header and size check comes first and needs no body bytes; the other two functions
 * turn a failed buffering or a failed read into a status and text.
 */
#include "shared_types/json/json_body.hpp"

#include <algorithm>
#include <cctype>

#include "base/util/text.hpp"

namespace shared_types::json {
namespace {

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    // The separators are excluded, so a second slash, as in "application/json/x", makes the
    // subtype no token.
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// The type and subtype compare without regard to case, and parameters are checked for form only:
// "Application/JSON; charset=utf-8" passes whatever the charset says.
bool is_json_content_type(std::string_view content_type) {
    const auto semi = content_type.find(';');
    const std::string_view essence = base::trim_blanks(content_type.substr(0, semi));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype))
        return false;
    if (semi != std::string_view::npos) {
        // Parameters must at least be name=value pairs.
        std::string_view rest = content_type.substr(semi + 1);
        while (!rest.empty()) {
            const auto next = rest.find(';');
            const std::string_view param = base::trim_blanks(rest.substr(0, next));
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
            // Blanks after a last semicolon are accepted, as in "application/json; ", while an
            // empty parameter between two semicolons falls through and is refused for having no
            // equals sign.
            if (param.empty() && next == std::string_view::npos)
                break;
            const auto eq = param.find('=');
            if (eq == std::string_view::npos || !is_token(param.substr(0, eq)))
                return false;
            if (param.size() == eq + 1)
                return false;
        }
    }
    if (lower(type) != "application")
        return false;
    const std::string sub = lower(subtype);
    // The size test demands something before the suffix: "problem+json" passes, a bare "+json"
    // does not.
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::optional<BodyRefusal> check_json_body(std::optional<std::string_view> content_type,
                                           std::size_t body_size) {
    // The type is checked before the size, so a body that fails both gets 415. A body of exactly
    // kJsonBodyLimit bytes is accepted.
    if (!content_type || !is_json_content_type(*content_type)) {
        return BodyRefusal{415, "Expected request with `Content-Type: application/json`"};
    }
    if (body_size > kJsonBodyLimit) {
        return BodyRefusal{413, "Failed to buffer the request body: length limit exceeded"};
    }
    return std::nullopt;
}

BodyRefusal body_buffer_failure(std::string_view reason) {
    return {400, "Failed to buffer the request body: " + std::string(reason)};
}

// Text that is not JSON gives 400; every other read error gives 422.
BodyRefusal body_read_refusal(const ReadError& error) {
    if (error.is_syntax()) {
        return {400, "Failed to parse the request body as JSON: " + error.display()};
    }
    return {422, "Failed to deserialize the JSON body into the target type: " + error.display()};
}

}  // namespace shared_types::json
