#pragma once
// Requests and answers as route handlers see them. Free of Beast types, so handler code compiles
// without the HTTP machinery; the server (server.cpp) converts at the edge.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

namespace shared_types {
struct JsonResponse;
}

namespace agent_runner::http_server {

struct Header {
    std::string name;
    std::string value;
};

// Looks a header up by name, case-insensitively; the first one of that name wins.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // the target up to '?', still percent-encoded
    std::string query;   // after '?', still encoded; empty when there is none
    std::vector<Header> headers;
    std::string body;  // the whole body, at most the server's body limit
    // Parameters of the matched route pattern, percent-decoded and valid UTF-8.
    std::vector<std::pair<std::string, std::string>> path_params;
    // The server's shutdown token: cancelled when the server stops serving.
    base::CancellationToken shutdown;

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The value of `{name}` in the route pattern; empty when the pattern has no such parameter.
    std::string_view param(std::string_view name) const;
};

// One server-sent event: an optional `event:` line, then one `data:` line per line of `data`.
struct SseEvent {
    std::optional<std::string> event;
    std::string data;
    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// "event: <name>\ndata: <line>\n...\n" — the wire form of one event, ending with the empty line.
// Line breaks inside the name are dropped (they would start a new field).
std::string format_sse_event(const SseEvent& event);

// Appends the wire form of `event` to `out`.
void append_sse_event(std::string& out, const SseEvent& event);

// The events of one stream, pulled by the server: every event ready at once goes into one write.
class SseSource {
  public:
    enum class Poll { Data, Empty, End };
    virtual ~SseSource() = default;

    // Appends the wire form of the events ready now to `out`, stopping once `out` has grown by
    // `limit` bytes or more: Data when it appended some, Empty when none is ready, End once the
    // stream is over. Never waits.
    virtual Poll poll(std::string& out, std::size_t limit) = 0;
    // Completes when poll() may give something other than Empty. Consumes nothing: the server
    // cancels it (Asio cancellation) when the client goes away.
    virtual boost::asio::awaitable<void> ready() = 0;
    // The stream must end: a waiting ready() completes and poll() ends the stream (after what
    // it has already taken). Any thread.
    virtual void stop() = 0;
};

// Events taken from a channel until every sender is gone.
std::shared_ptr<SseSource> sse_from_channel(base::Receiver<SseEvent> events);
// A fixed list of events, then the end of the stream.
std::shared_ptr<SseSource> sse_from_events(std::vector<SseEvent> events);

struct SseBody {
    std::shared_ptr<SseSource> source;
    // The stream also ends when this token is cancelled (e.g. a newer client took the session).
    std::optional<base::CancellationToken> end;
    // The loop the stream's events are produced on: the connection moves there to write them, so
    // that no event crosses threads (empty: the connection's own loop).
    base::LoopLease loop;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // Set for a server-sent-events answer; `body` is then ignored.
    std::optional<SseBody> sse;

    // No body and no content type (e.g. 404 of an unknown path).
    static Response empty(unsigned status);
    // "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);
    // "application/json".
    static Response json(unsigned status, std::string body);
    // 200 "text/event-stream", "cache-control: no-cache"; the events ready at once share a chunk.
    static Response event_stream(std::shared_ptr<SseSource> source,
                                 std::optional<base::CancellationToken> end = std::nullopt);
    // Status, content type and body of an envelope answer of shared_types.
    static Response from(const shared_types::JsonResponse& answer);
    static Response with_body(unsigned status, std::string content_type, std::string body);

    Response& with_header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

}  // namespace agent_runner::http_server
