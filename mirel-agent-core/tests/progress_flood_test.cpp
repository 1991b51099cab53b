// The progress stream of the whole runner under a flood: the scripted agent writes far more than
// the session's buffers hold while a client reads slowly; every message must still arrive, once
// and in order, and the client must never be dropped.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/capture.hpp"
#include "base/process/env.hpp"
#include "base/tests/async_test_util.hpp"
#include "mirel-agent-core/agent_runner/drovik_agent_runner.hpp"

namespace mirel_agent_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kFlood = 20'000;  // the sanitizers slow everything down several times
#else
constexpr int kFlood = 100'000;
#endif

// A blocking HTTP/1.1 client on one socket, with a deadline for every read.
class Socket {
  public:
    explicit Socket(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
    }
    ~Socket() { ::close(fd_); }

    void send(const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
            if (n <= 0)
                throw std::runtime_error("write");
            at += static_cast<std::size_t>(n);
        }
    }
    // Appends what arrives within about a second; false once the peer closed.
    bool read_some(std::string& into, std::size_t at_most) {
        char buf[65536];
        const ssize_t n = ::read(fd_, buf, std::min(at_most, sizeof buf));
        if (n == 0)
            return false;
        if (n > 0)
            into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

  private:
    int fd_ = -1;
};

// The JSON body of a one-request connection's answer.
nlohmann::json post_json(std::uint16_t port, const std::string& path, const nlohmann::json& body) {
    Socket s(port);
    const std::string payload = body.dump();
    s.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           "Connection: close\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
           payload);
    std::string answer;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && s.read_some(answer, 65536)) {
    }
    const auto start = answer.find("\r\n\r\n");
    if (start == std::string::npos)
        return nullptr;
    return nlohmann::json::parse(answer.substr(start + 4), nullptr, false);
}

// The answer to a chat of `prompt` by the user and project of `ids`.
nlohmann::json post_chat(std::uint16_t port, nlohmann::json ids, const std::string& prompt) {
    ids["prompt"] = prompt;
    return post_json(port, "/computer/chat", ids);
}

// Event names and data lines of an SSE body (chunk framing left in: chunk sizes sit on lines of
// their own that are neither fields nor empty).
struct EventReader {
    std::string pending;
    std::string name;
    std::vector<std::pair<std::string, std::string>> events;

    void feed(const std::string& bytes) {
        pending += bytes;
        std::size_t at = 0;
        for (std::size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string_view line(pending.data() + at, nl - at);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (line.starts_with("event: "))
                name = std::string(line.substr(7));
            else if (line.starts_with("data: "))
                events.emplace_back(name, std::string(line.substr(6)));
        }
        pending.erase(0, at);
    }
};

class ProgressFlood : public ::testing::Test {
  protected:
    ProgressFlood() {
        dir = fs::temp_directory_path() / ("progress-flood-" + std::to_string(::getpid()));
        const fs::path bin = dir / "app" / "node_modules" / ".bin";
        fs::create_directories(bin);
        std::ofstream(bin / "claude-code-acp-ts")
            << "#!/bin/sh\nexec node \"" << MIREL_SOURCE_DIR
            << "/tests/peers/scripted-agent.mjs\" \"$@\"\n";
        fs::permissions(bin / "claude-code-acp-ts", fs::perms::owner_all);
        config.projects_dir = dir / "ws";
        config.app_data_dir = dir / "app";
        config.backend_port = 0;
        previous_tick = base::process_env().get("SCRIPTED_AGENT_TICK_MS");
        (void)base::process_env().set("SCRIPTED_AGENT_TICK_MS", "50");
    }
    ~ProgressFlood() override {
        if (previous_tick)
            (void)base::process_env().set("SCRIPTED_AGENT_TICK_MS", *previous_tick);
        else
            base::process_env().unset("SCRIPTED_AGENT_TICK_MS");
        fs::remove_all(dir);
    }

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return base::test::run_on(rt, std::move(op), 60s);
    }

    base::Runtime rt{4};
    std::shared_ptr<agent_runner::RunnerContext> context = agent_runner::RunnerContext::create();
    fs::path dir;
    DrovikAgentRunnerConfig config;
    std::optional<std::string> previous_tick;
};

TEST_F(ProgressFlood, EveryMessageReachesASlowClientOnceAndInOrder) {
    base::log::ScopedCapture logs(base::log::LevelFilter::Warn);
    DrovikAgentRunner runner(rt, context, config);
    ASSERT_TRUE(run(runner.start()));
    const std::uint16_t port = *runner.port();
    const nlohmann::json ids = {{"user_id", "u"}, {"project_id", "flood"}};
    auto chat = [&](const std::string& prompt) { return post_chat(port, ids, prompt); };

    // A client attaches during a slow first turn and stays for the next one. Should the first
    // turn end before it attaches (a loaded machine), it gets the idle answer: try again.
    std::unique_ptr<Socket> client;
    EventReader reader;
    for (int attempt = 0; attempt < 5 && !client; ++attempt) {
        const nlohmann::json first = chat("slow:40");
        ASSERT_EQ(first.value("code", ""), "0000") << first.dump();
        const std::string session = first["data"]["session_id"];
        // A small receive buffer, so that the server's writes stall whenever the client dawdles.
        // Not below loopback's MSS (64 KiB): a window smaller than one segment leaves the
        // server's 64 KiB chunks to zero-window probes, which back off for minutes.
        auto s = std::make_unique<Socket>(port, 128 * 1024);
        s->send("GET /computer/progress/" + session + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EventReader turn;
        std::string bytes;
        const auto deadline = Clock::now() + 60s;
        bool open = true;
        while (Clock::now() < deadline && open &&
               std::none_of(turn.events.begin(), turn.events.end(),
                            [](const auto& e) { return e.first == "end_turn"; })) {
            bytes.clear();
            open = s->read_some(bytes, 65536);
            turn.feed(bytes);
        }
        ASSERT_TRUE(std::any_of(turn.events.begin(), turn.events.end(),
                                [](const auto& e) { return e.first == "end_turn"; }));
        const bool live = std::any_of(turn.events.begin(), turn.events.end(),
                                      [](const auto& e) { return e.first == "ping"; });
        if (live)
            client = std::move(s);
        else  // the idle answer closes its stream; wait for the agent to accept the next chat
            std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(client) << "no live stream during a turn of 2 s";

    // The flood, read slowly: small reads with pauses, so the runner must wait for the client.
    nlohmann::json flood;
    for (int i = 0; i < 600; ++i) {  // the agent goes idle a moment after its end_turn
        flood = chat("flood:" + std::to_string(kFlood));
        if (flood.value("code", "") != "9010")
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(flood.value("code", ""), "0000") << flood.dump();
    std::string bytes;
    const auto deadline = Clock::now() + 240s;
    std::size_t reads = 0;
    while (Clock::now() < deadline) {
        bytes.clear();
        ASSERT_TRUE(client->read_some(bytes, 8192)) << "the runner closed the stream";
        reader.feed(bytes);
        if (!reader.events.empty() && reader.events.back().first == "end_turn")
            break;
        if (++reads % 16 == 0)
            std::this_thread::sleep_for(1ms);
    }

    int next = 1;
    bool ended = false;
    for (const auto& [name, data] : reader.events) {
        if (name == "ping" || name == "prompt_start")
            continue;
        if (name == "end_turn") {
            ended = true;
            break;
        }
        ASSERT_EQ(name, "agent_message_chunk") << data;
        const auto message = nlohmann::json::parse(data);
        const std::string text = message["data"]["content"]["text"];
        ASSERT_EQ(text, "flood " + std::to_string(next) + "\n") << "message lost or repeated";
        ++next;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(next - 1, kFlood);
    EXPECT_FALSE(logs.mentions("SSE sender 发送失败"));
    run(runner.stop());
}

// A client that stops reading during a flood, then a cancel: the turn ends by the cancel's bound
// (the agent's answer, or the forced end 10 s later) whatever the client does, the project is
// Idle then and takes the next chat.
TEST_F(ProgressFlood, AStalledClientDoesNotHoldTheProjectBusyAfterACancel) {
    DrovikAgentRunner runner(rt, context, config);
    ASSERT_TRUE(run(runner.start()));
    const std::uint16_t port = *runner.port();
    const nlohmann::json ids = {{"user_id", "u"}, {"project_id", "stalled"}};
    auto chat = [&](const std::string& prompt) { return post_chat(port, ids, prompt); };
    auto status = [&] {
        const nlohmann::json answer = post_json(port, "/computer/agent/status", ids);
        return answer.is_object() && answer["data"].is_object() ? answer["data"].value("status", "")
                                                                : std::string();
    };

    // Far more than the relay and the socket buffers hold: the flood outlasts the client's stall.
    const nlohmann::json flood = chat("flood:200000:400");
    ASSERT_EQ(flood.value("code", ""), "0000") << flood.dump();
    const std::string session = flood["data"]["session_id"];
    Socket stalled(port, 4096);
    stalled.send("GET /computer/progress/" + session + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos)
        ASSERT_TRUE(stalled.read_some(head, 1)) << "the stream closed: " << head;
    ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
    // From here on the client reads nothing.

    const auto cancelled_at = Clock::now();
    const nlohmann::json cancel =
        post_json(port, "/computer/agent/session/cancel?user_id=u&project_id=stalled",
                  nlohmann::json::object());
    ASSERT_EQ(cancel.value("code", ""), "0000") << cancel.dump();
    // The cancel's own bound is 10 s; a margin for a loaded machine, far below the 60 s write
    // limit that used to free the turn's end.
    bool idle = false;
    while (!idle && Clock::now() - cancelled_at < 35s) {
        idle = status() == "Idle";
        if (!idle)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(idle)
        << "still " << status() << " after "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cancelled_at).count()
        << " s";
    const nlohmann::json next = chat("echo:next");
    EXPECT_EQ(next.value("code", ""), "0000") << next.dump();
    run(runner.stop());
}

// A chat body is judged by its head first: a foreign content type or a declared length over the
// JSON limit is answered before any of the body is sent.
TEST_F(ProgressFlood, AChatHeadIsRefusedBeforeItsBodyArrives) {
    DrovikAgentRunner runner(rt, context, config);
    ASSERT_TRUE(run(runner.start()));
    const std::uint16_t port = *runner.port();
    struct Case {
        const char* content_type;
        const char* length;
        const char* status;
        const char* text;
    };
    const Case cases[] = {
        {"text/plain", "40000000", "415", "Expected request with `Content-Type: application/json`"},
        {"application/json", "2097153", "413",
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Socket s(port);
        s.send(std::string("POST /computer/chat HTTP/1.1\r\nHost: x\r\nContent-Type: ") +
               c.content_type + "\r\nContent-Length: " + c.length + "\r\n\r\n");
        std::string answer;
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline && answer.find(c.text) == std::string::npos &&
               s.read_some(answer, 65536)) {
        }
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << answer;
        EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
    }
    run(runner.stop());
}

}  // namespace
}  // namespace mirel_agent_core
