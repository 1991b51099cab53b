/*
 * Runs the benchmark's measurements: each run function starts a server of its own, drives load at
 * it, and turns what came back into one Result with a value, a note and a failed flag. Except for
 * the plain HTTP health run, the load is prompts sent through sessions, and the session's stream
 * tells whether each turn arrived whole. Turn 0 of a stream is the warm-up, so measured turns
 * start at index 1. Server cost is the difference between two usage readings taken around the
 * load. Individual samples go into the caller's vector, so several runs can be pooled. Sessions
 * are closed before their server is stopped.
 */
#include "figures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "client.hpp"

namespace bench {

namespace {

// "; server: X us CPU and Y context switches per message" over `messages`.
std::string cost_note(const Usage& before, const Usage& after, std::uint64_t messages) {
    char b[128];
    // This is a divisor, so callers check that at least one message arrived. As an example, 0.5 s
    // of CPU over 100'000 messages prints as 5.0 us.
    const double n = static_cast<double>(messages);
    std::snprintf(b, sizeof b, "; server: %.1f us CPU and %.2f context switches per message",
                  (after.cpu_s - before.cpu_s) * 1e6 / n,
                  static_cast<double>(after.switches - before.switches) / n);
    return b;
}

}  // namespace

Result flood_run(Kind kind, AgentKind agent, std::uint64_t count, double seconds,
                 std::int64_t slow_bps) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, agent, g_opt.target);
    auto s = open_session(t, "p", false, slow_bps);
    const Usage before = usage_of(t.pid);
    const bool done = s->turn("flood:" + std::to_string(count), seconds);
    const Usage after = usage_of(t.pid);
    // The warm-up was turn 0, so the flood is turn 1. After a time-out this is the turn still in
    // progress, which gives a rate and a damage report for the part that arrived.
    const Turn got = s->stream->turn(1);
    r.value = got.rate();
    // turn() returns false both for a time-out and for a stream that ended early, so the ended
    // stream is tested first; what remains in the next branch is a flood cut off by the time
    // limit.
    if (!done && s->stream->ended()) {
        r.failed = true;
        r.note = "LOSSY: stream ended by the server, " + got.damage(count);
        if (const auto w = tail_of(t.log); !w.empty())
            r.note += "\n      last warning: " + w;
    } else if (!done) {
        r.failed = true;
        r.note = "cut at " + std::to_string(static_cast<int>(seconds)) + " s: " + got.damage(count);
    } else if (!got.whole(count)) {
        r.failed = true;
        r.note = "LOSSY: " + got.damage(count);
    } else {
        r.note = "whole (" + std::to_string(count) + ")";
    }
    // The cost is divided by the messages received rather than those asked for, so a flood cut
    // short still gets a cost per message.
    if (!s->stream->ended() && got.received > 0)
        r.note += cost_note(before, after, got.received);
    s.reset();
    stop_target(t);
    return r;
}

Result latency_run(Kind kind, bool steady, std::vector<double>* all) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    auto s = open_session(t, "p", true);
    std::uint64_t expected = 0, received = 0;
    bool whole = true;
    // Steady mode is one long turn of rate_count messages at a fixed rate; the other mode is many
    // turns of one message each, run one after the other.
    if (steady) {
        const std::uint64_t n = static_cast<std::uint64_t>(g_opt.rate_count);
        // The time the messages need at the asked rate plus a minute of slack: 3000 messages at
        // 1000 per second give 63 s.
        const double seconds = static_cast<double>(n) / g_opt.rate + 60;
        if (!s->turn("rate:" + std::to_string(g_opt.rate) + ":" + std::to_string(n), seconds))
            whole = false;
        const Turn got = s->stream->turn(1);
        expected = n;
        received = got.received;
        whole = whole && got.whole(n);
        const auto ms = to_ms(got.latency_ns);
        all->insert(all->end(), ms.begin(), ms.end());
        r.note = "rate " + std::to_string(static_cast<int>(got.rate())) + " msgs/s";
    } else {
        for (int i = 0; i < g_opt.turns && whole; ++i) {
            whole = s->turn("one", 30);
            // Loop pass i is stream turn i + 1, because the warm-up holds index 0.
            const Turn got = s->stream->turn(static_cast<std::size_t>(i) + 1);
            whole = whole && got.whole(1);
            // Counted for the failing turn too: if the third turn brings nothing, the note reads
            // 2/3 arrived.
            ++expected;
            received += got.received;
            const auto ms = to_ms(got.latency_ns);
            all->insert(all->end(), ms.begin(), ms.end());
        }
        r.note = std::to_string(received) + " turns";
    }
    if (!whole) {
        r.failed = true;
        r.note = "LOSSY: " + std::to_string(received) + "/" + std::to_string(expected) +
                 " arrived" + (s->stream->ended() ? ", stream ended by the server" : "");
    }
    s.reset();
    stop_target(t);
    return r;
}

// `connections` keep-alive connections, one request in flight on each, from two threads on the
// client cores.
Result health_run(Kind kind) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.one);
    std::atomic<int> phase{0};  // 0 warm-up, 1 counting, 2 stop
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> broken{false};
    const int threads = 2;
    std::vector<std::thread> pool;
    for (int th = 0; th < threads; ++th) {
        pool.emplace_back([&, th] {
            pin_this_thread(g_opt.client);
            const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            std::vector<pollfd> fds;
            std::vector<std::string> in;
            // Deals the connections out in turn: with 16 connections and two threads, one thread
            // takes 0, 2, 4 and so on and the other 1, 3, 5, eight each. Within a thread, in[i]
            // buffers the unread bytes of fds[i].
            for (int i = th; i < g_opt.connections; i += threads) {
                const int fd = connect_to(t.port);
                fcntl(fd, F_SETFL, O_NONBLOCK);
                fds.push_back({fd, POLLIN, 0});
                in.emplace_back();
                // This first request starts the exchange; after it, a new request goes out only
                // when a full answer has been taken from the buffer, which keeps one in flight per
                // connection.
                send_all(fd, req);
            }
            std::uint64_t count = 0;
            char buf[65536];
            while (phase.load() < 2) {
                // The 100 ms limit lets the thread look at `phase` again even when no answers
                // arrive.
                if (poll(fds.data(), fds.size(), 100) <= 0)
                    continue;
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n <= 0) {
                        if (n < 0 && errno == EAGAIN)
                            continue;
                        broken = true;
                        phase = 2;
                        break;
                    }
                    in[i].append(buf, static_cast<std::size_t>(n));
                    // One read may bring part of an answer, so bytes stay in the buffer until the
                    // answer is complete. With 80 header bytes and a body of 2, that takes 80 + 4
                    // + 2 = 86 bytes, the 4 being the blank line's "\r\n\r\n"; a missing
                    // content-length counts as an empty body.
                    for (;;) {
                        const auto end = in[i].find("\r\n\r\n");
                        if (end == std::string::npos)
                            break;
                        std::string cl;
                        const std::size_t body =
                            header_value(std::string_view(in[i]).substr(0, end), "content-length:", &cl)
                                ? std::stoul(cl)
                                : 0;
                        if (in[i].size() < end + 4 + body)
                            break;
                        in[i].erase(0, end + 4 + body);
                        // Answers completed during the warm-up or after the stop are left out, so
                        // the count matches the timed window.
                        if (phase.load() == 1)
                            ++count;
                        send_all(fds[i].fd, req);
                    }
                }
            }
            // Each thread counts locally and adds its total once at the end, which keeps the
            // shared atomic out of the request loop.
            answered += count;
            for (auto& p : fds)
                close(p.fd);
        });
    }
    sleep_ms(500);
    const Usage before = usage_of(t.pid);
    phase = 1;
    const std::int64_t t0 = mono_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_opt.health_seconds));
    // Divides by the time measured, not the time asked for, since a sleep may run over.
    const double seconds = static_cast<double>(mono_ns() - t0) / 1e9;
    const Usage after = usage_of(t.pid);
    phase = 2;
    // The threads publish their counts just before they finish, so `answered` is complete only
    // after the joins.
    for (auto& th : pool)
        th.join();
    r.value = static_cast<double>(answered.load()) / seconds;
    char cpu[96] = "";
    if (answered.load() > 0)
        std::snprintf(cpu, sizeof cpu, "; server: %.1f us CPU per request",
                      (after.cpu_s - before.cpu_s) * 1e6 / static_cast<double>(answered.load()));
    r.note = std::to_string(g_opt.connections) + " connections" + cpu;
    if (broken) {
        r.failed = true;
        r.note += ", a connection was closed by the server";
    }
    stop_target(t);
    return r;
}

namespace {

// Times `chats` one-message turns of `s` (receipts into `all`); a note on the first turn that did
// not end whole, or empty.
std::string timed_chats(Session& s, Target& t, std::vector<double>* all) {
    for (int i = 0; i < g_opt.chats; ++i) {
        double ms = 0;
        // The index is read only after turn() has succeeded, when the newest ended turn is the one
        // just run. This relies on nobody else starting turns on the same session.
        if (!s.turn("one", 60, &ms) || !s.stream->turn(s.stream->turns_done() - 1).whole(1)) {
            return std::string("a timed turn did not end whole") +
                   (s.stream->ended() ? " (stream ended by the server)" : "") +
                   "; last warning: " + tail_of(t.log);
        }
        all->push_back(ms);
    }
    return {};
}

std::size_t open_streams(const std::vector<std::unique_ptr<Session>>& sessions) {
    std::size_t open = 0;
    for (const auto& x : sessions)
        open += x->stream->ended() ? 0 : 1;
    return open;
}

}  // namespace

Result receipt_run(Kind kind, std::vector<double>* all) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    // Only the first session chats; the others keep their streams attached, so the receipts are
    // timed with that many open streams on the server.
    auto sessions = open_sessions(t, "p", g_opt.streams, false);
    r.note = timed_chats(*sessions.front(), t, all);
    // Decided while an empty note still means success, before the summary is written into it.
    r.failed = !r.note.empty();
    const std::size_t open = open_streams(sessions);
    if (r.note.empty())
        r.note = std::to_string(open) + " streams open, " + std::to_string(all->size()) + " chats";
    if (open != sessions.size())
        r.failed = true;
    sessions.clear();
    stop_target(t);
    return r;
}

Result many_run(Kind kind, std::vector<double>* all) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    auto sessions = open_sessions(t, "m", g_opt.many_streams, true);
    const std::uint64_t n = static_cast<std::uint64_t>(g_opt.many_count);
    const std::string command =
        "rate:" + std::to_string(g_opt.many_rate) + ":" + std::to_string(n);
    const Usage before = usage_of(t.pid);
    // All the prompts go out before the first wait, so the turns overlap on the server.
    for (auto& s : sessions)
        s->chat(command);
    // One deadline for all sessions, not one each: 300 messages at 100 per second give 63 s in
    // total. Once it has passed, the remaining sessions are still checked, with a wait of zero.
    const std::int64_t deadline =
        mono_ns() + static_cast<std::int64_t>((static_cast<double>(n) / g_opt.many_rate + 60) * 1e9);
    std::uint64_t received = 0;
    int broken = 0;
    for (auto& s : sessions) {
        const double left = static_cast<double>(deadline - mono_ns()) / 1e9;
        // Two turns are the warm-up and the measured one.
        const bool done = s->stream->wait_turns(2, std::max(left, 0.0));
        const Turn got = s->stream->turn(1);
        received += got.received;
        if (!done || !got.whole(n)) {
            // Only the first broken stream is described; the increment still counts the later ones
            // for the summary.
            if (broken++ == 0)
                r.note = "LOSSY: a stream: " + got.damage(n) +
                         (s->stream->ended() ? ", ended by the server" : "") + "; ";
        }
        const auto ms = to_ms(got.latency_ns);
        all->insert(all->end(), ms.begin(), ms.end());
    }
    const Usage after = usage_of(t.pid);
    r.failed = broken > 0;
    r.note += std::to_string(sessions.size() - static_cast<std::size_t>(broken)) + "/" +
              std::to_string(sessions.size()) + " streams whole";
    if (received > 0)
        r.note += cost_note(before, after, received);
    sessions.clear();
    stop_target(t);
    return r;
}

namespace {

// Keeps every flooding session flooding: starts a flood of `count` on each and a new one as soon
// as a flood has ended, until stopped. Turn k > 0 of a session is its k-th flood.
class FloodKeeper {
  public:
    FloodKeeper(std::vector<std::unique_ptr<Session>>& sessions, std::uint64_t count)
        : sessions_(sessions), count_(count), started_(sessions.size(), 0) {
        command_ = "flood:" + std::to_string(count);
        // The first floods are sent from the constructing thread, so started_ is filled in before
        // the loop thread exists. From then on only that thread changes it, and stop() joins the
        // thread before reading it.
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            sessions_[i]->chat(command_);
            started_[i] = 1;
        }
        thread_ = std::thread([this] {
            pin_this_thread(g_opt.client);
            loop();
        });
    }
    // Joins the thread if stop() was not called; after an earlier stop() the thread is no longer
    // joinable and this does nothing.
    ~FloodKeeper() { stop(); }

    // Stops starting floods and waits (up to `seconds`) for the running ones to end.
    void stop(double seconds = 0) {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
        const std::int64_t deadline = mono_ns() + static_cast<std::int64_t>(seconds * 1e9);
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            const double left = static_cast<double>(deadline - mono_ns()) / 1e9;
            // The extra one is the warm-up: a session with 3 floods started is finished after 4
            // ended turns.
            sessions_[i]->stream->wait_turns(1 + started_[i], std::max(left, 0.0));
        }
    }

    // After stop(): empty when every flood arrived whole, else what went wrong first. Counts the
    // floods and their messages.
    std::string check(std::uint64_t* floods, std::uint64_t* messages) const {
        std::string damage;
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            Stream& st = *sessions_[i]->stream;
            for (std::size_t k = 1; k <= started_[i]; ++k) {
                const Turn got = st.turn(k);
                *messages += got.received;
                ++*floods;
                // Turn k has ended only when more than k turns are done. With 2 floods started and
                // 2 turns done, flood 2 is still running, and turn(2) returned the part received
                // so far, so it is reported as damaged.
                if ((k >= st.turns_done() || !got.whole(count_)) && damage.empty())
                    damage = "flood " + std::to_string(k) + " of project " +
                             sessions_[i]->project + ": " + got.damage(count_) +
                             (st.ended() ? ", stream ended by the server" : "");
            }
        }
        return damage;
    }

  private:
    void loop() {
        while (!stop_) {
            // Read before the scan: a turn that ends while the sessions are being looked at moves
            // the bell past `seen`, and the wait below returns at once instead of missing it.
            const std::uint64_t seen = turn_bell();
            for (std::size_t i = 0; i < sessions_.size() && !stop_; ++i) {
                Stream& st = *sessions_[i]->stream;
                // A session gets its next flood only after its last one has ended, so floods never
                // overlap within a session; one whose stream is over gets no more.
                if (st.turns_done() < 1 + started_[i] || st.ended())
                    continue;
                sessions_[i]->chat(command_);
                ++started_[i];
            }
            // The one-second limit bounds how long stop() waits for an idle loop to notice stop_.
            wait_turn_bell(seen, 1.0);
        }
    }

    std::vector<std::unique_ptr<Session>>& sessions_;
    std::uint64_t count_;
    std::string command_;
    // Floods started per session, which is also the stream index of the newest one.
    std::vector<std::size_t> started_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result flooded_run(Kind kind, int flooding, std::vector<double>* all) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    auto floods = open_sessions(t, "f", flooding, false);
    auto timed = open_session(t, "r", false);
    const std::int64_t t0 = mono_ns();
    std::uint64_t floods_done = 0, messages = 0;
    std::string damage;
    {
        // The keeper holds a reference to `floods`, so its block must end before the sessions are
        // cleared.
        FloodKeeper keeper(floods, g_opt.scale_flood);
        // Timing starts once every project is flooding.
        const std::int64_t give_up = mono_ns() + 60'000'000'000;
        for (auto& s : floods) {
            // A project counts as flooding once a message of the current turn is in. Two ended
            // turns also pass, as a short flood may be over between two looks; an ended stream or
            // the shared 60 s limit stops the wait as well.
            while (s->stream->received_now() == 0 && s->stream->turns_done() < 2 &&
                   !s->stream->ended() && mono_ns() < give_up)
                sleep_ms(5);
        }
        damage = timed_chats(*timed, t, all);
        keeper.stop(120);
        // check() runs even when the timed chats failed, because it fills in the flood and message
        // counts; the chats' damage takes precedence in the note.
        if (const std::string d = keeper.check(&floods_done, &messages); damage.empty())
            damage = d;
    }
    const double seconds = static_cast<double>(mono_ns() - t0) / 1e9;
    const std::size_t open = open_streams(floods) + (timed->stream->ended() ? 0 : 1);
    char b[160];
    std::snprintf(b, sizeof b, "%zu/%d streams open, %llu floods (%.0f msgs/s in all), %zu chats",
                  open, flooding + 1, static_cast<unsigned long long>(floods_done),
                  static_cast<double>(messages) / seconds, all->size());
    r.failed = !damage.empty() || open != floods.size() + 1;
    r.note = damage.empty() ? std::string(b) : "LOSSY: " + damage + "; " + b;
    floods.clear();
    timed.reset();
    stop_target(t);
    return r;
}

}  // namespace bench

namespace bench {

namespace {

// The most lines of `turns` that were written by their agent and not yet read by their client
// at one moment.
std::size_t most_in_flight(const std::vector<Turn>& turns) {
    // Every line adds 1 when it is sent and takes 1 away at sent + latency; the highest running
    // sum is the answer. Lines sent at 0 and 5 with latencies 10 and 3 give +1 at 0, +1 at 5, -1
    // at 8 and -1 at 10, so at most 2 in flight.
    std::vector<std::pair<std::int64_t, int>> edges;
    for (const Turn& t : turns) {
        for (std::size_t i = 0; i < t.sent_ns.size(); ++i) {
            edges.emplace_back(t.sent_ns[i], 1);
            edges.emplace_back(t.sent_ns[i] + t.latency_ns[i], -1);
        }
    }
    std::sort(edges.begin(), edges.end());  // an arrival before a write at the same moment
    long now = 0, most = 0;
    for (const auto& e : edges)
        most = std::max(most, now += e.second);
    return static_cast<std::size_t>(most);
}

// The first two of the target cores: a control loop and one stream loop.
Cores two_target_cores() {
    // From the target list "4-7" this picks "4,5"; a list with a single core yields just that one.
    Cores c{{}, ""};
    CPU_ZERO(&c.set);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&c.set) < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &g_opt.target.set))
            continue;
        CPU_SET(cpu, &c.set);
        c.text += (c.text.empty() ? "" : ",") + std::to_string(cpu);
    }
    return c;
}

}  // namespace

Result memory_run(Kind kind, int sessions, int lines, std::uint64_t bytes, bool tool) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    auto all = open_sessions(t, "g", sessions, true);
    sleep_ms(static_cast<int>(std::min(g_opt.settle_seconds, 0.5) * 1000));  // the warm-ups' end
    // The baseline for the growth figure, read after the warm-ups so that their memory is not
    // charged to the big lines.
    const double idle = status_mib(t.pid, "VmRSS");
    const std::string command = std::string(tool ? "tool:" : "big:") + std::to_string(lines) +
                                ":" + std::to_string(bytes);
    for (auto& s : all)
        s->chat(command);
    const double megabytes = static_cast<double>(bytes) * lines * sessions / 1e6;
    // Allows for 5 MB per second plus a minute: one session with 30 lines of 20'000'000 bytes is
    // 600 MB, which gives 120 + 60 = 180 s.
    const std::int64_t deadline = mono_ns() + static_cast<std::int64_t>((megabytes / 5 + 60) * 1e9);
    std::vector<Turn> turns;
    int broken = 0;
    for (auto& s : all) {
        const double left = static_cast<double>(deadline - mono_ns()) / 1e9;
        const bool done = s->stream->wait_turns(2, std::max(left, 0.0));
        turns.push_back(s->stream->turn(1));
        if ((!done || !turns.back().whole(static_cast<std::uint64_t>(lines))) && broken++ == 0)
            r.note = "LOSSY: a stream: " + turns.back().damage(static_cast<std::uint64_t>(lines)) +
                     (s->stream->ended() ? ", ended by the server" : "") + "; ";
    }
    const double at_end = status_mib(t.pid, "VmRSS");
    std::this_thread::sleep_for(std::chrono::duration<double>(g_opt.settle_seconds));
    const double settled = status_mib(t.pid, "VmRSS");
    // VmHWM is the kernel's high-water mark of resident memory, so it catches a peak that fell
    // between the VmRSS readings.
    const double peak = status_mib(t.pid, "VmHWM");
    const double in_flight =
        static_cast<double>(most_in_flight(turns) * bytes) / (1024.0 * 1024.0);
    r.failed = broken > 0;
    r.value = settled - idle;
    r.other = peak;
    // The limit scales with the data that was under way at once: 2 lines of 20'000'000 bytes are
    // 38.1 MiB in flight and give a bound of about 114 MiB.
    r.bound = 3 * in_flight;
    char b[256];
    std::snprintf(b, sizeof b,
                  "idle %.0f MiB, peak %.0f MiB (%.1fx the %.0f MiB in flight at most), %.0f MiB "
                  "at the end, %.0f MiB %.0f s later; %d/%d streams whole",
                  idle, peak, in_flight > 0 ? peak / in_flight : 0.0, in_flight, at_end, settled,
                  g_opt.settle_seconds, sessions - broken, sessions);
    r.note += b;
    all.clear();
    stop_target(t);
    return r;
}

Result idle_run(Kind kind) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, g_opt.target);
    sleep_ms(static_cast<int>(g_opt.idle_seconds * 1000));
    r.value = status_mib(t.pid, "VmRSS");
    {
        // The session lives only in this block, so the second reading is taken after the client
        // has disconnected and the server has had idle_seconds to settle.
        auto s = open_session(t, "i", false);
        if (!s->turn("one", 30)) {
            r.failed = true;
            r.note = "LOSSY: the chat did not end; ";
        }
    }
    sleep_ms(static_cast<int>(g_opt.idle_seconds * 1000));
    r.other = status_mib(t.pid, "VmRSS");
    char b[128];
    std::snprintf(b, sizeof b, "%.1f MiB right after start, %.1f MiB after a first chat",
                  r.value, r.other);
    r.note += b;
    stop_target(t);
    return r;
}

Result cliff_run(Kind kind, std::uint64_t bytes) {
    Result r{true, false, 0, 0, ""};
    Target t = start_target(kind, AgentKind::C, two_target_cores());
    auto quiet = open_session(t, "q", true);
    auto big = open_session(t, "b", false);
    // The quiet stream runs turns of a tenth of a second back to back until the burst is over;
    // its messages are timed one by one, so the pauses between its turns do not count.
    const std::uint64_t per_turn = static_cast<std::uint64_t>(std::max(g_opt.quiet_rate / 10, 1));
    // At a quiet_rate of 1000 this is "rate:1000:100", a turn of 100 messages.
    const std::string quiet_command =
        "rate:" + std::to_string(g_opt.quiet_rate) + ":" + std::to_string(per_turn);
    std::atomic<bool> stop{false}, quiet_broken{false};
    // This thread alone runs turns on the quiet session; the main thread only looks at its stream
    // until the join.
    std::thread keeper([&] {
        pin_this_thread(g_opt.client);
        while (!stop && !quiet_broken)
            quiet_broken = !quiet->turn(quiet_command, 30);
    });
    // Holds the burst back until the quiet stream is flowing: half a turn received, or three turns
    // ended, which are the warm-up and two quiet ones.
    while (quiet->stream->received_now() < per_turn / 2 && quiet->stream->turns_done() < 3 &&
           !quiet_broken)
        sleep_ms(5);
    const Usage before = usage_of_stream_loops(t.pid);
    const std::int64_t t0 = mono_ns();
    const auto lines = static_cast<std::uint64_t>(g_opt.cliff_lines);
    const double megabytes = static_cast<double>(bytes * lines) / 1e6;
    const bool done =
        big->turn("big:" + std::to_string(lines) + ":" + std::to_string(bytes), megabytes + 60);
    const std::int64_t t1 = mono_ns();
    const Usage after = usage_of_stream_loops(t.pid);
    // The keeper sees this between turns, so the join waits for the quiet turn in progress; only
    // then is the set of quiet turns final.
    stop = true;
    keeper.join();
    const Turn got = big->stream->turn(1);
    std::vector<double> waits;
    std::size_t quiet_damaged = 0;
    for (std::size_t k = 1; k < quiet->stream->turns_done(); ++k) {
        const Turn q = quiet->stream->turn(k);
        quiet_damaged += q.whole(per_turn) ? 0 : 1;
        // Every quiet turn is checked for loss, but only messages sent during the burst count as
        // waits; those from before and after it would dilute the percentile.
        for (std::size_t i = 0; i < q.sent_ns.size(); ++i)
            if (q.sent_ns[i] >= t0 && q.sent_ns[i] <= t1)
                waits.push_back(static_cast<double>(q.latency_ns[i]) / 1e6);
    }
    // Microseconds of stream loop CPU per megabyte: 60 lines of 1'048'000 bytes are 62.88 MB, so
    // 0.1 s of CPU gives about 1590.
    r.value = (after.cpu_s - before.cpu_s) * 1e6 / megabytes;
    r.other = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    char b[256];
    std::snprintf(b, sizeof b,
                  "quiet stream: longest wait %.1f ms, p99 %.2f ms over %zu messages; burst of "
                  "%.0f MB in %.0f ms, stream loop %.0f ms of CPU",
                  r.other, percentile(waits, 0.99), waits.size(), megabytes,
                  static_cast<double>(t1 - t0) / 1e6, (after.cpu_s - before.cpu_s) * 1e3);
    r.note = b;
    if (!done || !got.whole(lines) || quiet_broken || quiet_damaged > 0) {
        r.failed = true;
        // Put in front of the figures rather than replacing them, so a failed run still shows its
        // waits and CPU time.
        r.note = "LOSSY: the burst " + got.damage(lines) +
                 (quiet_broken || quiet_damaged > 0 ? ", a quiet turn was not whole" : "") + "; " +
                 r.note;
    }
    quiet.reset();
    big.reset();
    stop_target(t);
    return r;
}

}  // namespace bench
