// Figures of the runner program with the scripted agent (tests/peers):
//   - chat receipt latency on a reused session (POST /computer/chat round trip), p50/p99
//   - progress latency: from the moment the runner turned the agent's stdout line into a message
//     (the message's own timestamp) to its arrival at an SSE client, p50/p99, and messages per
//     second on one stream, with the agent's flood:N mode
//   - resident memory of the idle runner process
//
//   runner_bench [--chats N] [--flood N] [--rounds N]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/time.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t g_runner = 0;  // ended by die() too, so a failed run leaves no runner behind

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "runner_bench: %s\n", why.c_str());
    if (g_runner > 0)
        kill(g_runner, SIGTERM);
    std::exit(1);
}

struct Runner {
    pid_t pid = 0;
    int port = 0;
};

Runner start_runner(const fs::path& workspace, const fs::path& app_data) {
    int out[2];
    if (pipe(out) != 0)
        die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string ws = workspace.string(), ad = app_data.string();
    std::vector<std::string> args = {MIREL_RUNNER_PATH, "--port", "0", "--workspace", ws,
                                     "--app-data-dir",  ad};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("MIREL_LOG", "warn", 1);  // before any thread: logging itself is not measured
    Runner r;
    if (posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        die("spawn runner");
    g_runner = r.pid;
    close(out[1]);
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            die("runner did not print LISTENING");
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (std::sscanf(text.c_str(), "LISTENING %d", &r.port) != 1)
        die("unexpected runner output: " + text);
    return r;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

nlohmann::json post_chat(CURL* curl, const std::string& base, const nlohmann::json& body) {
    std::string answer;
    const std::string url = base + "/computer/chat";
    const std::string payload = body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK)
        die(std::string("chat: ") + curl_easy_strerror(rc));
    return nlohmann::json::parse(answer);
}

// One SSE client on its own thread; records every event with its arrival time.
struct SseClient {
    struct Event {
        std::string name;
        std::string data;
        std::chrono::system_clock::time_point at;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    std::string buffer, name;
    bool ended = false;
    std::thread thread;

    void start(const std::string& url) {
        thread = std::thread([this, url] {
            CURL* c = curl_easy_init();
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
            curl_easy_perform(c);
            curl_easy_cleanup(c);
            std::lock_guard lock(mu);
            ended = true;
            cv.notify_all();
        });
    }
    static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* self_ptr) {
        auto* self = static_cast<SseClient*>(self_ptr);
        const auto now = std::chrono::system_clock::now();
        std::lock_guard lock(self->mu);
        self->buffer.append(data, size * n);
        std::size_t nl;
        while ((nl = self->buffer.find('\n')) != std::string::npos) {
            std::string line = self->buffer.substr(0, nl);
            self->buffer.erase(0, nl + 1);
            if (line.rfind("event: ", 0) == 0)
                self->name = line.substr(7);
            else if (line.rfind("data: ", 0) == 0)
                self->events.push_back({self->name, line.substr(6), now});
        }
        self->cv.notify_all();
        return size * n;
    }
    // Waits until `count` events named `name` have arrived.
    void wait_for(const std::string& name, std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        const bool ok = cv.wait_for(lock, limit, [&] {
            return ended || std::count_if(events.begin(), events.end(), [&](const Event& e) {
                                return e.name == name;
                            }) >= static_cast<long>(count);
        });
        if (!ok || ended)
            die("stream ended or timed out waiting for " + name);
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    // A flood under the 1,000-entry client channel: a longer one can outrun the stream, and the
    // runner then drops the slow client by design.
    int chats = 200, flood = 900, rounds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--chats")
            chats = value;
        else if (flag == "--flood")
            flood = value;
        else if (flag == "--rounds")
            rounds = value;
    }
    const fs::path dir = fs::temp_directory_path() / ("runner-bench-" + std::to_string(getpid()));
    const fs::path bin = dir / "app" / "node_modules" / ".bin";
    fs::create_directories(bin);
    {
        std::ofstream w(bin / "claude-code-acp-ts");
        w << "#!/bin/sh\nexec node \"" << MIREL_SOURCE_DIR
          << "/tests/peers/scripted-agent.mjs\" \"$@\"\n";
    }
    fs::permissions(bin / "claude-code-acp-ts", fs::perms::owner_all);
    setenv("SCRIPTED_AGENT_TICK_MS", "100", 1);
    unsetenv("IS_SANDBOX");
    setenv("NO_COLOR", "1", 1);
    curl_global_init(CURL_GLOBAL_ALL);

    const Runner runner = start_runner(dir / "ws", dir / "app");
    const std::string base = "http://127.0.0.1:" + std::to_string(runner.port);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle_rss = rss_kib(runner.pid);

    CURL* curl = curl_easy_init();
    const nlohmann::json first =
        post_chat(curl, base, {{"user_id", "bench"}, {"project_id", "p"}, {"prompt", "slow:10"}});
    if (first["code"] != "0000")
        die("first chat: " + first.dump());
    const std::string sid = first["data"]["session_id"];
    SseClient sse;
    sse.start(base + "/computer/progress/" + sid);
    std::size_t turns = 1;
    sse.wait_for("end_turn", turns, std::chrono::seconds(30));

    // Receipt latency on the reused session; the stream's end_turn tells the turn is over.
    auto chat_once = [&](const std::string& prompt) -> double {
        for (;;) {
            const auto t0 = Clock::now();
            const nlohmann::json r = post_chat(
                curl, base, {{"user_id", "bench"}, {"project_id", "p"}, {"prompt", prompt}});
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (r["code"] == "0000")
                return ms;
            if (r["code"] != "9010")  // the agent went Idle a moment after the end event
                die("chat: " + r.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::vector<double> receipts;
    for (int i = 0; i < chats; ++i) {
        receipts.push_back(chat_once("echo:bench"));
        sse.wait_for("end_turn", ++turns, std::chrono::seconds(30));
    }

    // Unloaded progress latency: the single chunk of each echo turn.
    std::vector<double> quiet;
    {
        std::lock_guard lock(sse.mu);
        for (const auto& e : sse.events) {
            if (e.name != "agent_message_chunk")
                continue;
            auto ts =
                base::parse_rfc3339(nlohmann::json::parse(e.data)["timestamp"].get<std::string>());
            quiet.push_back(std::chrono::duration<double, std::milli>(e.at - *ts).count());
        }
    }

    std::vector<double> latencies;
    std::vector<double> rates;
    for (int round = 0; round < rounds; ++round) {
        std::size_t from;
        {
            std::lock_guard lock(sse.mu);
            from = sse.events.size();
        }
        chat_once("flood:" + std::to_string(flood));
        sse.wait_for("end_turn", ++turns, std::chrono::seconds(120));
        std::lock_guard lock(sse.mu);
        std::vector<SseClient::Event> got(sse.events.begin() + static_cast<long>(from),
                                          sse.events.end());
        std::size_t chunks = 0;
        std::chrono::system_clock::time_point first_at{}, last_at{};
        for (const auto& e : got) {
            if (e.name != "agent_message_chunk")
                continue;
            const auto ts =
                base::parse_rfc3339(nlohmann::json::parse(e.data)["timestamp"].get<std::string>());
            latencies.push_back(std::chrono::duration<double, std::milli>(e.at - *ts).count());
            if (chunks++ == 0)
                first_at = e.at;
            last_at = e.at;
        }
        if (chunks != static_cast<std::size_t>(flood))
            die("round lost messages: " + std::to_string(chunks) + "/" + std::to_string(flood));
        rates.push_back(chunks / std::chrono::duration<double>(last_at - first_at).count());
    }
    curl_easy_cleanup(curl);
    kill(runner.pid, SIGTERM);
    int status = 0;
    waitpid(runner.pid, &status, 0);
    sse.thread.join();
    fs::remove_all(dir);

    std::printf("chat receipt latency, reused session (%d chats): p50 %.2f ms, p99 %.2f ms\n",
                chats, percentile(receipts, 0.5), percentile(receipts, 0.99));
    std::printf(
        "message -> SSE client latency, one message per turn (%zu): p50 %.3f ms, p99 %.3f ms\n",
        quiet.size(), percentile(quiet, 0.5), percentile(quiet, 0.99));
    std::printf("message -> SSE client latency (%d x flood:%d): p50 %.3f ms, p99 %.3f ms\n", rounds,
                flood, percentile(latencies, 0.5), percentile(latencies, 0.99));
    std::printf("messages per second on one stream: median %.0f (min %.0f, max %.0f)\n",
                percentile(rates, 0.5), *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()));
    std::printf("idle runner RSS: %ld KiB\n", idle_rss);
    return 0;
}
