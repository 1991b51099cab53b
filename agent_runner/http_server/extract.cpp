/*
 * Turns a request's body or query string into values a handler can use, or into a refusal. The
 * body goes through a shared reader whose refusal becomes a text response; the query is split into
 * decoded pairs, then written out as JSON object text.
 */
#include "agent_runner/http_server/extract.hpp"

#include <nlohmann/json.hpp>

#include "agent_runner/http_server/router.hpp"
#include "base/util/utf8.hpp"

namespace agent_runner::http_server {

Response refusal_response(const shared_types::json::BodyRefusal& refusal) {
    return Response::text(static_cast<unsigned>(refusal.status), refusal.text);
}

Extracted<shared_types::ComputerChatRequest> chat_body(const Request& req) {
    auto result = shared_types::read_chat_body(req.header("content-type"), req.body);
    if (auto* refusal = std::get_if<shared_types::json::BodyRefusal>(&result))
        return std::unexpected(refusal_response(*refusal));
    return std::get<shared_types::ComputerChatRequest>(std::move(result));
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    // `a=1&&b` gives ("a", "1") and ("b", ""): empty pieces are skipped, and a name without '='
    // gets an empty value.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty())
            continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Decoding follows splitting, so an encoded `%26` stays inside its value. Invalid UTF-8
        // must be gone before query_as_json, where dump() would throw on it.
        out.emplace_back(base::to_valid_utf8(percent_decode(name, true)),
                         base::to_valid_utf8(percent_decode(value, true)));
    }
    return out;
}

std::string query_as_json(std::string_view query) {
    std::string out = "{";
    for (const auto& [name, value] : parse_query(query)) {
        if (out.size() > 1)
            out += ',';
        // Written by hand, so repeated names survive in order: `a=1&a=2` becomes
        // {"a":"1","a":"2"}. Values are always JSON strings, even numeric ones.
        out += nlohmann::json(name).dump();
        out += ':';
        out += nlohmann::json(value).dump();
    }
    out += '}';
    return out;
}

std::string query_refusal_text(const shared_types::json::ReadError& error) {
    return "Failed to deserialize query string: " + error.message;
}

}  // namespace agent_runner::http_server
