/*
 * Builds the answers that handlers return and provides two sources of server-sent events, a live
 * channel and a fixed list. Both sources turn events into wire text through append_sse_event, so
 * the framing is decided in one place. The server calls poll() until it reports Empty, waits on
 * ready(), then polls again until End.
 */
#include "agent_runner/http_server/http_types.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include "shared_types/model/http_result.hpp"

namespace agent_runner::http_server {

namespace {

// std::equal reads as many bytes of b as a has, so the sizes are compared first. The casts matter
// because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

class ChannelSource final : public SseSource {
  public:
    explicit ChannelSource(base::Receiver<SseEvent> rx) : rx_(std::move(rx)) {}
    Poll poll(std::string& out, std::size_t limit) override {
        if (stopped_)
            return Poll::End;
        const std::size_t start = out.size();
        // The limit is checked before each event, so one event is never split and the last may run
        // past it.
        while (out.size() - start < limit) {
            auto event = rx_.try_recv();
            if (!event) {
                // Events already taken go out first; the next poll reports whether the channel is
                // closed or just empty.
                if (out.size() > start)
                    break;
                return event.error() == base::RecvFailure::Closed ? Poll::End : Poll::Empty;
            }
            append_sse_event(out, *event);
        }
        return Poll::Data;
    }
    boost::asio::awaitable<void> ready() override { return rx_.ready(); }
    void stop() override {
        // Set before the close, so a poll() that follows the wake-up sees the flag and returns End
        // even if events are still queued.
        stopped_ = true;
        rx_.close();  // wakes a waiting ready()
    }

  private:
    base::Receiver<SseEvent> rx_;
    std::atomic<bool> stopped_{false};
};

class ListSource final : public SseSource {
  public:
    explicit ListSource(std::vector<SseEvent> events) : events_(std::move(events)) {}
    Poll poll(std::string& out, std::size_t limit) override {
        const std::size_t start = out.size();
        while (next_ < events_.size() && out.size() - start < limit)
            append_sse_event(out, events_[next_++]);
        if (out.size() > start)
            return Poll::Data;
        return Poll::End;
    }
    // poll() never returns Empty here, so there is nothing to wait for.
    boost::asio::awaitable<void> ready() override { co_return; }
    void stop() override {}

  private:
    std::vector<SseEvent> events_;
    std::size_t next_ = 0;
};

}  // namespace

// The returned view points into the matching header, so it is valid only while that vector is left
// unchanged.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
    for (const Header& h : headers) {
        if (iequals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

// An absent parameter and one with an empty value look the same to the caller.
std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : path_params) {
        if (key == name)
            return value;
    }
    return {};
}

void append_sse_event(std::string& out, const SseEvent& event) {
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
    // With data "a\r\nb" the loop writes "data: a" and "data: b"; empty data still writes one
    // empty "data: " line, and a trailing line break adds one.
    for (;;) {
        const auto end = rest.find_first_of("\r\n");
        out += "data: ";
        out += rest.substr(0, end);
        out += '\n';
        if (end == std::string_view::npos)
            break;
        // compare() stops at the end of the text, so a CR in last place counts as a single break.
        const std::size_t skip = rest.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        rest.remove_prefix(end + skip);
    }
    out += '\n';
}

std::string format_sse_event(const SseEvent& event) {
    std::string out;
    out.reserve(event.data.size() + 32);
    append_sse_event(out, event);
    return out;
}

std::shared_ptr<SseSource> sse_from_channel(base::Receiver<SseEvent> events) {
    return std::make_shared<ChannelSource>(std::move(events));
}

std::shared_ptr<SseSource> sse_from_events(std::vector<SseEvent> events) {
    return std::make_shared<ListSource>(std::move(events));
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

Response Response::event_stream(std::shared_ptr<SseSource> source,
                                std::optional<base::CancellationToken> end) {
    Response r;
    r.status = 200;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.headers.push_back({"cache-control", "no-cache"});
    r.sse = SseBody{std::move(source), std::move(end), {}};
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
