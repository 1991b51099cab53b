/*
 * Drives chat turns over a kept HTTP connection while epoll threads read the progress streams and
 * turn them into counts, gaps and latencies per turn. A chat's answer carries the session id that
 * a stream needs to attach, so a chat comes first. Bytes go from StreamReader to
 * Stream::on_readable(), through header and chunk decoding into lines, and then into the current
 * Turn, which an end event moves to the finished ones. Waiters learn of that from the stream's
 * condition variable or from a bell shared by all streams. Locks are taken in the order reader,
 * stream, bell.
 */
#include "client.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace bench {

// ---- HTTP/1.1, just enough ----

std::size_t header_value(std::string_view head, std::string_view name_colon, std::string* out) {
    // Starts at the first CRLF, so the status line is not compared. The first matching header
    // wins, and `out` is left as it was when none matches.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, next - at - 2);
        // The size test guards strncasecmp, since a view has no terminator. The name has to
        // include its colon, or a longer header name could match too.
        if (line.size() >= name_colon.size() &&
            strncasecmp(line.data(), name_colon.data(), name_colon.size()) == 0) {
            std::string_view v = line.substr(name_colon.size());
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            *out = std::string(v);
            return 1;
        }
        at = next;
    }
    return 0;
}

// Keeps its state between calls, so a read may end anywhere. "5\r\nhel" and then "lo\r\n0\r\n"
// pass on "hel" and "lo", and the second call returns false. Bytes after the last chunk's size
// line are ignored.
bool ChunkDecoder::feed(const char* p, std::size_t n,
                        const std::function<void(const char*, std::size_t)>& out) {
    while (n > 0 && !done_) {
        if (left_ > 0) {
            const std::size_t take = std::min<std::size_t>(left_, n);
            out(p, take);
            p += take;
            n -= take;
            left_ -= take;
            // The CRLF after the data belongs to the framing; were it not skipped, its newline
            // would be taken for the end of an empty size line.
            if (left_ == 0)
                skip_crlf_ = 2;
            continue;
        }
        if (skip_crlf_ > 0) {
            --skip_crlf_;
            ++p;
            --n;
            continue;
        }
        const char c = *p++;
        --n;
        if (c == '\n') {
            std::size_t size = 0;
            // The scan stops at the first character that is not a hex digit, so the '\r' kept in
            // line_ does no harm. A line without a number ends the body just as the last chunk
            // does.
            if (std::sscanf(line_.c_str(), "%zx", &size) != 1)
                return !(done_ = true);
            line_.clear();
            if (size == 0)
                done_ = true;
            left_ = size;
        } else if (line_.size() < 64) {
            line_ += c;
        }
    }
    return !done_;
}

HttpClient::~HttpClient() {
    if (fd_ >= 0)
        close(fd_);
}

std::pair<int, std::string> HttpClient::request(std::string_view method, std::string_view path,
                                                 std::string_view body) {
    // Connects on first use and keeps the connection for later requests. With the receive timeout
    // a silent server makes recv() fail after 30 s, and more() then ends the program.
    if (fd_ < 0) {
        fd_ = connect_to(port_);
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::string req =
        std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    req += "\r\n";
    req += body;
    send_all(fd_, req);
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
        more();
    const std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    int status = 0;
    std::sscanf(head.c_str(), "HTTP/1.1 %d", &status);
    std::string value, out;
    if (header_value(head, "content-length:", &value)) {
        const std::size_t length = std::stoul(value);
        while (buf_.size() < length)
            more();
        out = buf_.substr(0, length);
        // Takes off just this answer's bytes; anything behind them stays for the next request.
        buf_.erase(0, length);
    } else if (header_value(head, "transfer-encoding:", &value)) {
        ChunkDecoder dec;
        for (;;) {
            std::string data;
            // The swap empties buf_, so the next more() brings only bytes the decoder has not
            // seen.
            data.swap(buf_);
            if (!dec.feed(data.data(), data.size(),
                          [&](const char* p, std::size_t n) { out.append(p, n); }))
                break;
            more();
        }
    }
    return {status, out};
}

void HttpClient::more() {
    char b[65536];
    // A closed connection (0), an error and the timeout all end here, so callers can loop without
    // checking.
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0)
        die("HTTP connection to port " + std::to_string(port_) + " broke");
    buf_.append(b, static_cast<std::size_t>(n));
}

// ---- turns ----

double Turn::rate() const {
    // Counts the gaps between messages, not the messages: 101 of them over 0.5 s are 100 gaps, a
    // rate of 200 per second. Without two different times the rate is 0.
    return last_ns > first_ns
               ? static_cast<double>(received - 1) * 1e9 / static_cast<double>(last_ns - first_ns)
               : 0;
}

// With 98 received, 2 lost and 100 expected the text is "98/100 arrived, 2 skipped"; parts that
// are zero are left out.
std::string Turn::damage(std::uint64_t expected) const {
    std::string s = std::to_string(received) + "/" + std::to_string(expected) + " arrived";
    if (lost > 0)
        s += ", " + std::to_string(lost) + " skipped";
    if (disordered > 0)
        s += ", " + std::to_string(disordered) + " duplicate or out of order";
    return s;
}

namespace {

std::mutex g_bell_mu;
std::condition_variable g_bell_cv;
// Counts the ended turns of all streams together; it only grows, so a waiter can compare it with a
// value it saw earlier.
std::uint64_t g_bell = 0;

void ring_turn_bell() {
    {
        std::lock_guard lock(g_bell_mu);
        ++g_bell;
    }
    // Notified after the lock is released, so a woken thread does not run straight into a held
    // mutex.
    g_bell_cv.notify_all();
}

}  // namespace

std::uint64_t turn_bell() {
    std::lock_guard lock(g_bell_mu);
    return g_bell;
}

// Take `seen` from turn_bell() before looking at the streams: a turn that ends in between has
// already raised the count, and the wait returns at once. After a timeout the result still equals
// `seen`.
std::uint64_t wait_turn_bell(std::uint64_t seen, double seconds) {
    std::unique_lock lock(g_bell_mu);
    g_bell_cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return g_bell > seen; });
    return g_bell;
}

// ---- stream readers ----

// A thread reading the streams of its epoll set, one read per ready stream and round.
class StreamReader {
  public:
    StreamReader(const Cores& cores, std::size_t buffer) : buf_(buffer) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ep_ < 0 || wake_ < 0)
            die("epoll");
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The null pointer marks the wake-up descriptor, which loop() passes over because it is no
        // stream.
        ev.data.ptr = nullptr;
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
        // Started last, because loop() uses both descriptors right away.
        thread_ = std::thread([this, cores] {
            pin_this_thread(cores);
            loop();
        });
    }
    ~StreamReader() {
        // The flag has to be set before the write. epoll_wait() has no timeout, so without the
        // write an idle thread would not look at the flag and join() would hang.
        stop_ = true;
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
        close(ep_);
        close(wake_);
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    void add(Stream* s, int fd) {
        std::lock_guard lock(mu_);
        live_.emplace(s, fd);
        epoll_event ev{};
        // EPOLLRDHUP also reports the server closing its side, which on_readable() then sees as a
        // read of 0 bytes.
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = s;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0)
            die(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    // Once this returns the reader no longer touches `s`.
    void remove(Stream* s, int fd) {
        // loop() holds this lock for a whole batch of events, so taking it waits for a running
        // on_readable(). Events already fetched for `s` are passed over later, as it is gone from
        // live_.
        std::lock_guard lock(mu_);
        if (live_.erase(s) > 0)
            epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    }

  private:
    void loop() {
        epoll_event events[64];
        while (!stop_) {
            const int n = epoll_wait(ep_, events, 64, -1);
            if (n < 0 && errno != EINTR)
                die(std::string("epoll_wait: ") + std::strerror(errno));
            std::int64_t resume_at = 0;
            {
                std::lock_guard lock(mu_);
                for (int i = 0; i < n; ++i) {
                    auto* s = static_cast<Stream*>(events[i].data.ptr);
                    // The pointer is looked up before it is used: its stream may have been removed
                    // and destroyed between epoll_wait() and the lock.
                    const auto it = s ? live_.find(s) : live_.end();
                    if (it == live_.end())
                        continue;
                    std::int64_t due = 0;
                    if (!s->on_readable(buf_.data(), buf_.size(), &due)) {
                        // An ended socket stays readable, so leaving it in the set would wake the
                        // thread over and over.
                        epoll_ctl(ep_, EPOLL_CTL_DEL, it->second, nullptr);
                        live_.erase(it);
                    }
                    // Stays 0 for streams without a limit, which gives a negative wait and no
                    // sleep. The sleep itself comes after the lock is released.
                    resume_at = std::max(resume_at, due);
                }
            }
            // A slow client's reader has no other stream to serve meanwhile.
            if (const std::int64_t wait = resume_at - mono_ns(); wait > 0)
                std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
    }

    int ep_ = -1, wake_ = -1;
    std::vector<char> buf_;
    std::mutex mu_;
    std::unordered_map<Stream*, int> live_;  // the streams served, with their sockets
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

namespace {

// The most a slow client takes in one read, so that its pace is checked after small steps.
constexpr std::size_t kSlowRead = 16384;

// The shared readers, one per client core, made on first use and kept to the end of the
// program (an exit from any thread must not wait for them).
StreamReader& shared_reader() {
    static std::mutex mu;
    static std::vector<StreamReader*>* readers = new std::vector<StreamReader*>();
    static std::size_t next = 0;
    std::lock_guard lock(mu);
    if (readers->empty()) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &g_opt.client.set))
                continue;
            Cores one{{}, std::to_string(cpu)};
            CPU_ZERO(&one.set);
            CPU_SET(cpu, &one.set);
            readers->push_back(new StreamReader(one, 1 << 18));
        }
    }
    // Hands out the readers in turn: with three of them, five streams get readers 0, 1, 2, 0, 1.
    // At least one CPU must be set in g_opt.client, since the list's size is the divisor.
    return *(*readers)[next++ % readers->size()];
}

}  // namespace

// ---- the progress stream client ----

Stream::Stream(int port, const std::string& session, bool keep_latency,
               std::int64_t slow_bytes_per_s)
    : keep_latency_(keep_latency), slow_bps_(slow_bytes_per_s) {
    fd_ = connect_to(port, slow_bps_ > 0 ? static_cast<int>(kSlowRead) : 0);
    send_all(fd_, "GET /computer/progress/" + session +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    // Changed only after the request is sent, so send_all() works on a socket as connect_to()
    // returned it.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    start_ns_ = mono_ns();
    if (slow_bps_ > 0) {
        // A slow stream gets a thread of its own because loop() sleeps to keep the pace, which
        // would delay the other streams of a shared reader.
        own_reader_ = std::make_unique<StreamReader>(g_opt.client, kSlowRead);
        reader_ = own_reader_.get();
    } else {
        reader_ = &shared_reader();
    }
    // Has to be the last step: the reader thread may call on_readable() at once, which needs
    // start_ns_ and the fields set above.
    reader_->add(this, fd_);
}

Stream::~Stream() { close_now(); }

void Stream::close_now() {
    if (fd_ < 0)
        return;
    // The order matters: the reader lets go first, then an own reader's thread is joined, and only
    // then is the descriptor closed, since its number may be reused at once. fd_ = -1 makes a
    // second call do nothing.
    reader_->remove(this, fd_);
    own_reader_.reset();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
}

bool Stream::wait_turns(std::size_t count, double seconds) {
    std::unique_lock lock(mu_);
    // `count` is the total since the stream began, not the number of new turns. The end of the
    // stream also stops the wait, but the result is true only if enough turns are there.
    cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                 [&] { return turns_.size() >= count || ended_; });
    return turns_.size() >= count;
}

std::size_t Stream::turns_done() {
    std::lock_guard lock(mu_);
    return turns_.size();
}

Turn Stream::turn(std::size_t index) {
    std::lock_guard lock(mu_);
    // An index past the finished turns gives a copy of the one in progress, so a turn that timed
    // out can still be examined.
    return index < turns_.size() ? turns_[index] : current_;
}

std::uint64_t Stream::received_now() {
    std::lock_guard lock(mu_);
    return current_.received;
}

bool Stream::ended() {
    std::lock_guard lock(mu_);
    return ended_;
}

bool Stream::idle_answer() {
    std::lock_guard lock(mu_);
    return idle_answer_;
}

// Runs on the reader's thread, under the reader's lock. Returning false tells loop() to take the
// stream out of its set.
bool Stream::on_readable(char* buf, std::size_t size, std::int64_t* resume_at) {
    if (slow_bps_ > 0)
        size = std::min(size, kSlowRead);
    const ssize_t n = recv(fd_, buf, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    // One time for all messages of this read, taken before the lock so that waiting for it does
    // not count as latency.
    const std::int64_t now = mono_ns();
    std::lock_guard lock(mu_);
    bool more = n > 0;
    if (more && !in_body_) {
        head_.append(buf, static_cast<std::size_t>(n));
        const auto end = head_.find("\r\n\r\n");
        if (end == std::string::npos)
            return true;
        int status = 0;
        std::sscanf(head_.c_str(), "HTTP/1.1 %d", &status);
        std::string te;
        chunked_ = header_value(std::string_view(head_).substr(0, end), "transfer-encoding:", &te) != 0;
        // Any other status ends the stream without its body being parsed.
        more = status == 200;
        in_body_ = true;
        // The read that ends the headers may already carry the first events, so what follows the
        // blank line goes on to body().
        const std::string rest = head_.substr(end + 4);
        more = more && body(rest.data(), rest.size(), now);
    } else if (more) {
        more = body(buf, static_cast<std::size_t>(n), now);
    }
    if (!more)
        ended_ = true;
    cv_.notify_all();
    if (more && slow_bps_ > 0) {
        // The time is worked out from the start and not from the last read, so delays do not add
        // up: at 1,000,000 bytes/s, 500,000 bytes are due 0.5 s after start_ns_.
        total_bytes_ += n;
        *resume_at = start_ns_ + total_bytes_ * 1'000'000'000 / slow_bps_;
    }
    return more;
}

bool Stream::body(const char* p, std::size_t n, std::int64_t now) {
    if (!chunked_) {
        lines(p, n, now);
        return true;
    }
    return dec_.feed(p, n, [&](const char* q, std::size_t m) { lines(q, m, now); });
}

void Stream::lines(const char* p, std::size_t n, std::int64_t now) {
    while (n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        if (!nl) {
            // Keeps the beginning of a line until a later read brings its newline; a line that
            // arrives in one piece is handled without a copy.
            partial_.append(p, n);
            return;
        }
        const std::size_t take = static_cast<std::size_t>(nl - p);
        if (partial_.empty()) {
            line(std::string_view(p, take), now);
        } else {
            partial_.append(p, take);
            line(partial_, now);
            partial_.clear();
        }
        p = nl + 1;
        n -= take + 1;
    }
}

// One SSE line: "field: value" (the blank after the colon is optional), a blank line ends the
// event.
void Stream::line(std::string_view l, std::int64_t now) {
    if (l.ends_with('\r'))
        l.remove_suffix(1);
    if (l.empty()) {
        event_.clear();
        return;
    }
    const std::size_t colon = l.find(':');
    // Without a colon the whole line is the field name and the value is empty. A line that starts
    // with a colon has an empty name and falls through the tests below.
    const std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
    if (value.starts_with(' '))
        value.remove_prefix(1);
    if (field == "event") {
        // Each data line is handled as it comes, not at the blank line, so the event's name has to
        // arrive before its data.
        event_ = value;
        return;
    }
    if (field != "data")
        return;
    const std::string_view data = value;
    if (event_ == "agent_message_chunk" || event_ == "tool_call_update") {
        chunk(data, now);
    } else if (event_ == "end_turn" ||
               data.find("\"messageType\":\"sessionPromptEnd\"") != std::string_view::npos) {
        // This text means that the agent has no task running. Such an end is still stored as a
        // turn below, so finish_session() asks for idle_answer() as well.
        if (data.find("Agent 当前无在执行任务") != std::string_view::npos)
            idle_answer_ = true;
        turns_.push_back(std::move(current_));
        current_ = Turn{};
        // Numbers begin at 1 again in each turn, so messages missing at the start of this one
        // count as lost.
        expected_ = 1;
        ring_turn_bell();
    }
}

void Stream::chunk(std::string_view data, std::int64_t now) {
    std::uint64_t seq = 0;
    std::int64_t sent = 0;
    // "#q7t1500" gives number 7, sent at 1500 ns. The parse stops at the latest at the newline
    // still in the read buffer or at the zero that ends a string.
    if (auto at = data.find("#q"); at != std::string_view::npos) {
        const char* s = data.data() + at + 2;
        char* end = nullptr;
        seq = std::strtoull(s, &end, 10);
        if (*end == 't')
            sent = std::strtoll(end + 1, nullptr, 10);
    } else if (auto f = data.find("flood "); f != std::string_view::npos) {
        // This form has no send time: "flood 12" gives number 12 and no latency.
        seq = std::strtoull(data.data() + f + 6, nullptr, 10);
    }
    // Numbers start at 1, so 0 means that the data held none and is not counted.
    if (seq == 0)
        return;
    Turn& t = current_;
    if (t.received++ == 0)
        t.first_ns = now;
    t.last_ns = now;
    // `sent` must come from the same clock as mono_ns(), or the difference means nothing. Both
    // lists grow together, so equal indexes belong to one message.
    if (keep_latency_ && sent > 0) {
        t.latency_ns.push_back(now - sent);
        t.sent_ns.push_back(sent);
    }
    // With expected_ at 0 the first number seen sets the start. For 1, 2, 5, 4 the 5 adds 2 to
    // `lost` and the late 4 adds 1 to `disordered`; `lost` is not taken back.
    if (expected_ == 0 || seq == expected_) {
        expected_ = seq + 1;
    } else if (seq > expected_) {
        t.lost += seq - expected_;
        expected_ = seq + 1;
    } else {
        ++t.disordered;
    }
}

// ---- sessions ----

double Session::chat(const std::string& prompt) {
    // The session id keeps the project on its agent: without it a chat starts a new session.
    nlohmann::json request{{"user_id", "bench"}, {"project_id", project}, {"prompt", prompt}};
    if (!sid.empty())
        request["session_id"] = sid;
    const std::string body = request.dump();
    const std::int64_t give_up = mono_ns() + 30'000'000'000;
    for (;;) {
        // Set anew for each try, so the result covers only the accepted request and not the
        // waiting for a busy agent.
        const std::int64_t t0 = mono_ns();
        const auto [status, text] = http->request("POST", "/computer/chat", body);
        const double ms = static_cast<double>(mono_ns() - t0) / 1e6;
        // With `false` bad JSON gives a discarded value instead of an exception; it is no object,
        // so the code stays empty and the chat fails below.
        const auto answer = nlohmann::json::parse(text, nullptr, false);
        const std::string code =
            answer.is_object() && answer.contains("code") && answer["code"].is_string()
                ? answer["code"].get<std::string>()
                : "";
        if (code == "0000") {
            sid = answer["data"]["session_id"].get<std::string>();
            return ms;
        }
        // Only the busy code is tried again, for up to 30 s; any other answer ends the program.
        if (code != "9010" || mono_ns() > give_up)
            die("chat answered " + std::to_string(status) + ": " + text);
        sleep_ms(2);
    }
}

bool Session::turn(const std::string& prompt, double seconds, double* receipt_ms) {
    // Read before the chat, since a short turn may be over by the time its HTTP answer arrives.
    const std::size_t before = stream->turns_done();
    const double ms = chat(prompt);
    if (receipt_ms)
        *receipt_ms = ms;
    return stream->wait_turns(before + 1, seconds);
}

namespace {

// The warm-up turn keeps the agent busy while the stream attaches (an idle session's stream is
// answered with one prompt end and closed).
const char* kWarmUp = "slow:10:20";

void attach(Session& s, bool keep_latency, std::int64_t slow_bps) {
    s.stream = std::make_unique<Stream>(s.target->port, s.sid, keep_latency, slow_bps);
}

}  // namespace

std::unique_ptr<Session> begin_session(Target& t, const std::string& project, bool keep_latency,
                                       std::int64_t slow_bps) {
    auto s = std::make_unique<Session>();
    s->target = &t;
    s->project = project;
    s->http = std::make_unique<HttpClient>(t.port);
    // Must come before attach(), which needs the session id this chat stores.
    s->chat(kWarmUp);
    attach(*s, keep_latency, slow_bps);
    return s;
}

void finish_session(Session& s, bool keep_latency, std::int64_t slow_bps) {
    for (int attempt = 0;; ++attempt) {
        // A turn is not enough: it may be the idle answer, or the stream may have closed after it.
        // Five attempts are made, each waiting at most 60 s.
        if (s.stream->wait_turns(1, 60) && !s.stream->idle_answer() && !s.stream->ended())
            return;
        if (attempt == 4)
            die(std::string("could not attach a progress stream to the ") +
                kind_name(s.target->kind));
        s.stream.reset();
        sleep_ms(300);  // the warm-up turn may still be running
        s.chat(kWarmUp);
        attach(s, keep_latency, slow_bps);
    }
}

std::unique_ptr<Session> open_session(Target& t, const std::string& project, bool keep_latency,
                                      std::int64_t slow_bps) {
    auto s = begin_session(t, project, keep_latency, slow_bps);
    finish_session(*s, keep_latency, slow_bps);
    return s;
}

std::vector<std::unique_ptr<Session>> open_sessions(Target& t, const std::string& prefix, int count,
                                                    bool keep_latency) {
    std::vector<std::unique_ptr<Session>> sessions;
    // Starts all warm-up turns before waiting for any, so the waits overlap instead of adding up.
    // The projects are named by prefix and index, such as "p0" and "p1" for "p".
    for (int i = 0; i < count; ++i)
        sessions.push_back(begin_session(t, prefix + std::to_string(i), keep_latency));
    for (auto& s : sessions)
        finish_session(*s, keep_latency);
    return sessions;
}

}  // namespace bench
