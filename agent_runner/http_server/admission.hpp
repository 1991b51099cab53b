#pragma once
// Whether a request may be served, decided from its head alone before any of its body is read:
// pure functions of the head, the route it matched and the server's own port, so that every
// refusal can be checked as a table (and fuzzed) without a socket.
//
//   if (auto refused = refuse_head(head, {.port = port})) answer(*refused);   // framing, Origin
//   ... the router: 404, 405, 400 ...
//   BodyAdmission body = admit_body(head, route.body, server_limit);          // 415, 413
//
// Free of Beast and Asio (the server reads the head with Beast and fills RequestHead with views
// into it), and of std::expected, so that the clang fuzz build compiles it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_runner::http_server {

// What admission looks at of a request head. The views point into the parsed head.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::size_t hosts = 0;  // Host fields
    std::size_t origins = 0;
    std::optional<std::string_view> origin;            // the first Origin field
    std::vector<std::string_view> transfer_encodings;  // every Transfer-Encoding field, in order
    std::size_t content_lengths = 0;                   // Content-Length fields
    std::optional<std::uint64_t> content_length;       // as the parser read it
    std::optional<std::string_view> content_type;
};

// The side of the connection that is ours.
struct Peer {
    std::uint16_t port = 0;  // the server's port, the only one an allowed Origin may name
};

struct Refusal {
    unsigned status = 400;
    std::string text;    // plain-text body
    bool close = false;  // framing that another reader could take apart differently: no reuse
};

// Framing that two parsers could read differently (a Transfer-Encoding other than one final
// `chunked`, or with a Content-Length; HTTP/1.1 without exactly one Host), then a foreign or
// repeated Origin. nullopt: the head may go on to the router.
std::optional<Refusal> refuse_head(const RequestHead& head, const Peer& peer);

// What a route takes as its body.
enum class BodyRule {
    Any,   // up to the server's limit
    Json,  // a JSON document: a JSON content type, at most kJsonBodyLimit bytes
};

struct BodyAdmission {
    std::optional<Refusal> refusal;  // answered without reading the body
    std::size_t limit = 0;           // bytes the body may have
    std::string over_limit_text;  // the 413 text of a body without declared length that runs over
};

// The body the matched route may get: a declared length over the server's limit (413 "length
// limit exceeded"), then for JSON routes the content type (415) and a declared length over
// 2 MiB (413 with the JSON extraction's text), all before any of the body is read.
BodyAdmission admit_body(const RequestHead& head, BodyRule rule, std::size_t server_limit);

}  // namespace agent_runner::http_server
