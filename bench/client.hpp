#pragma once
// The benchmark's client: plain HTTP/1.1 requests, progress streams checked message by message,
// and one project's session (its chats and its stream).
//
// Streams are read by a few reader threads on the client cores (epoll, many streams each), so a
// hundred streams cost the client a few threads rather than a hundred; a slow client's stream
// has a reader of its own that paces its reads.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servers.hpp"

namespace bench {

// The value of header `name_colon` ("content-length:", any case) in `head`; 0 when missing.
std::size_t header_value(std::string_view head, std::string_view name_colon, std::string* out);

// Undoes chunked transfer coding as bytes arrive; hands on the payload pieces.
class ChunkDecoder {
  public:
    // false once the last chunk has been seen or the framing is broken.
    bool feed(const char* p, std::size_t n, const std::function<void(const char*, std::size_t)>& out);

  private:
    std::string line_;
    std::size_t left_ = 0;
    int skip_crlf_ = 0;
    bool done_ = false;
};

// A keep-alive connection for plain requests.
class HttpClient {
  public:
    explicit HttpClient(int port) : port_(port) {}
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Status and body; dies on a broken connection.
    std::pair<int, std::string> request(std::string_view method, std::string_view path,
                                        std::string_view body = {});

  private:
    void more();
    int port_;
    int fd_ = -1;
    std::string buf_;
};

// One turn as a stream saw it.
struct Turn {
    std::uint64_t received = 0;    // chunks with a seq
    std::uint64_t lost = 0;        // seqs skipped
    std::uint64_t disordered = 0;  // duplicates and seqs out of order
    std::int64_t first_ns = 0, last_ns = 0;
    std::vector<std::int64_t> latency_ns;
    std::vector<std::int64_t> sent_ns;  // beside latency_ns: when each chunk was written

    bool whole(std::uint64_t expected) const {
        return received == expected && lost == 0 && disordered == 0;
    }
    double rate() const;
    std::string damage(std::uint64_t expected) const;
};

// Rung by every stream at the end of each turn: a wait on many streams at once.
std::uint64_t turn_bell();
// Waits until the bell has rung past `seen` or `seconds` have passed; the bell's count.
std::uint64_t wait_turn_bell(std::uint64_t seen, double seconds);

class StreamReader;

// One SSE client. Every agent_message_chunk (or tool_call_update) with a seq ("#q<seq>t<ns>#"
// from acp_producer, "flood <seq>" from the scripted agent) is checked against the one before; a
// prompt end closes the turn. The first turn seen may begin anywhere: the stream only carries what was pushed after
// it attached.
class Stream {
  public:
    Stream(int port, const std::string& session, bool keep_latency, std::int64_t slow_bps = 0);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void close_now();

    // Waits until `count` turns have ended; false on time-out or when the stream ended first.
    bool wait_turns(std::size_t count, double seconds);
    std::size_t turns_done();
    // Turn `index`, or the one in progress when fewer have ended.
    Turn turn(std::size_t index);
    // Chunks of the turn in progress so far.
    std::uint64_t received_now();
    bool ended();
    bool idle_answer();

    // The reader's side: one read into `buf`; false once the stream is over. A slow client's
    // next read is due at `*resume_at` (monotonic ns).
    bool on_readable(char* buf, std::size_t size, std::int64_t* resume_at);

  private:
    bool body(const char* p, std::size_t n, std::int64_t now);
    void lines(const char* p, std::size_t n, std::int64_t now);
    void line(std::string_view l, std::int64_t now);
    void chunk(std::string_view data, std::int64_t now);

    int fd_ = -1;
    bool keep_latency_;
    std::int64_t slow_bps_;
    std::int64_t start_ns_ = 0, total_bytes_ = 0;
    std::unique_ptr<StreamReader> own_reader_;  // a slow client's
    StreamReader* reader_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Turn> turns_;
    Turn current_;
    std::uint64_t expected_ = 0;  // 0: the first seq seen starts the count
    std::string head_, partial_, event_;
    ChunkDecoder dec_;
    bool in_body_ = false, chunked_ = false, ended_ = false, idle_answer_ = false;
};

// One project's session with its progress stream attached.
struct Session {
    Target* target = nullptr;
    std::string project, sid;
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<Stream> stream;

    // POST /computer/chat; the receipt's round trip in ms (an agent still finishing its last
    // turn answers "9010" for a moment: asked again).
    double chat(const std::string& prompt);
    // Runs one turn and waits for its end; false when it did not end within `seconds`.
    bool turn(const std::string& prompt, double seconds, double* receipt_ms = nullptr);
};

// Starts a warm-up turn and attaches the stream; finish_session() waits for it.
std::unique_ptr<Session> begin_session(Target& t, const std::string& project, bool keep_latency,
                                       std::int64_t slow_bps = 0);
// Waits for the warm-up turn on the stream; a stream that came too late (the turn was over and
// the server answered "idle") is attached again with a new warm-up.
void finish_session(Session& s, bool keep_latency, std::int64_t slow_bps = 0);
std::unique_ptr<Session> open_session(Target& t, const std::string& project, bool keep_latency,
                                      std::int64_t slow_bps = 0);
// `count` sessions of projects "<prefix>0".."<prefix>N-1", their warm-ups run side by side.
std::vector<std::unique_ptr<Session>> open_sessions(Target& t, const std::string& prefix, int count,
                                                    bool keep_latency);

}  // namespace bench
