#pragma once
// Turning a request's body or query string into a record, with the plain-text refusals that the
// API's clients rely on:
//
//   auto body = json_body<StopRequest>(req);           // 415, 413, 400, 422
//   if (!body) co_return std::move(body.error());
//   auto params = query<CancelQuery>(req);             // 400 "Failed to deserialize query string:
//   …"
//
// Records are declared for the strict reader (shared_types/json/strict_reader.hpp).
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_runner/http_server/http_types.hpp"
#include "shared_types/json/json_body.hpp"
#include "shared_types/model/chat_body.hpp"

namespace agent_runner::http_server {

template <class T>
using Extracted = std::expected<T, Response>;

// The plain-text answer of a refused body.
Response refusal_response(const shared_types::json::BodyRefusal& refusal);

// The body as JSON record T: content type application/json or application/...+json, at most
// 2,097,152 bytes, well-formed (else 400), of T's shape (else 422).
template <class T>
Extracted<T> json_body(const Request& req) {
    auto result = shared_types::json::read_json_body<T>(req.header("content-type"), req.body);
    if (auto* refusal = std::get_if<shared_types::json::BodyRefusal>(&result))
        return std::unexpected(refusal_response(*refusal));
    return std::get<T>(std::move(result));
}

// The chat request body, through shared_types' own reader of it.
Extracted<shared_types::ComputerChatRequest> chat_body(const Request& req);

// Name/value pairs of a query string in form encoding ('+' is a blank, %XX escapes), in order,
// repeats kept; invalid UTF-8 after decoding becomes U+FFFD. Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The pairs as the text of one JSON object of strings, repeats kept, so that the strict reader
// refuses a parameter given twice.
std::string query_as_json(std::string_view query);

std::string query_refusal_text(const shared_types::json::ReadError& error);

// The query string as record T, whose fields must be texts (optional or not): a missing or
// repeated parameter answers 400 "Failed to deserialize query string: missing field `user_id`".
template <class T>
Extracted<T> query(const Request& req) {
    auto result = shared_types::json::read<T>(query_as_json(req.query));
    if (!result)
        return std::unexpected(Response::text(400, query_refusal_text(result.error())));
    return std::move(*result);
}

}  // namespace agent_runner::http_server
