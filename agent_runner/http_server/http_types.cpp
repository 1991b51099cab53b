#include "agent_runner/http_server/http_types.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "shared_types/model/http_result.hpp"

namespace agent_runner::http_server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

boost::asio::awaitable<std::optional<SseEvent>> next_from_channel(
    std::shared_ptr<base::Receiver<SseEvent>> events) {
    co_return co_await events->recv();
}

boost::asio::awaitable<std::optional<SseEvent>> next_from_list(
    std::shared_ptr<std::pair<std::vector<SseEvent>, std::size_t>> list) {
    if (list->second >= list->first.size())
        co_return std::nullopt;
    co_return std::move(list->first[list->second++]);
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
    for (const Header& h : headers) {
        if (iequals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : path_params) {
        if (key == name)
            return value;
    }
    return {};
}

std::string format_sse_event(const SseEvent& event) {
    std::string out;
    out.reserve(event.data.size() + 32);
    if (event.event) {
        out += "event: ";
        for (char c : *event.event) {
            if (c != '\n' && c != '\r')
                out += c;
        }
        out += '\n';
    }
    // Every line of the data gets its own field; CR LF, CR and LF all end a line.
    std::string_view rest = event.data;
    for (;;) {
        const auto end = rest.find_first_of("\r\n");
        out += "data: ";
        out += rest.substr(0, end);
        out += '\n';
        if (end == std::string_view::npos)
            break;
        const std::size_t skip = rest.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        rest.remove_prefix(end + skip);
    }
    out += '\n';
    return out;
}

SseNext sse_from_channel(base::Receiver<SseEvent> events) {
    auto shared = std::make_shared<base::Receiver<SseEvent>>(std::move(events));
    return [shared] { return next_from_channel(shared); };
}

SseNext sse_from_events(std::vector<SseEvent> events) {
    auto list = std::make_shared<std::pair<std::vector<SseEvent>, std::size_t>>(std::move(events),
                                                                                std::size_t{0});
    return [list] { return next_from_list(list); };
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(unsigned status, std::string body) {
    return with_body(status, "application/json", std::move(body));
}

Response Response::event_stream(SseNext next, std::optional<base::CancellationToken> end) {
    Response r;
    r.status = 200;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.headers.push_back({"cache-control", "no-cache"});
    r.sse = SseBody{std::move(next), std::move(end)};
    return r;
}

Response Response::from(const shared_types::JsonResponse& answer) {
    return with_body(static_cast<unsigned>(answer.status), answer.content_type, answer.body);
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", std::move(content_type)});
    r.body = std::move(body);
    return r;
}

}  // namespace agent_runner::http_server
