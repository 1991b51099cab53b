/*
 * Serves one request per connection with blocking socket calls, answering from a table that tests
 * fill by path. An accept thread starts a worker for each connection; the worker reads the request
 * head, counts the hit, copies the matching answer and writes it out. One mutex guards the
 * answers, hit counts, worker list and stop flag. Register an answer before requesting its path,
 * since a path without one gets a 404.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 with canned answers per path, for attachment fetch tests.
// One thread per connection; a "stalled" path reads the request and never answers until the
// server is destroyed.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace agent_runner::test {

// Loopback requests must not go through a proxy from the environment.
inline const bool kLoopbackWithoutProxy = [] {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    return true;
}();

struct CannedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool stall = false;
    // Leaves out Content-Length, so the client can tell the body's end only from the close.
    bool no_length = false;  // body ends when the connection closes

    static CannedAnswer with(int status, std::string body = {},
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        CannedAnswer a;
        a.status = status;
        a.body = std::move(body);
        a.headers = std::move(headers);
        return a;
    }
    static CannedAnswer redirect(std::string location) {
        return with(302, {}, {{"Location", std::move(location)}});
    }
    static CannedAnswer unsized(std::string body) {
        CannedAnswer a = with(200, std::move(body));
        a.no_length = true;
        return a;
    }
    static CannedAnswer stalled() {
        CannedAnswer a;
        a.stall = true;
        return a;
    }
};

class LoopbackHttpServer {
  public:
    // Port 0 lets the system pick a free port, so servers in parallel tests don't collide; the
    // real number is read back for url().
    LoopbackHttpServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        // Started in the constructor body, when the mutex and containers declared after the thread
        // member already exist.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackHttpServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        // Releases workers parked on stalled answers, which would otherwise block the joins below.
        cv_.notify_all();
        // Wake the blocking accept with a connection of our own.
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket waker(io_);
        waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
        // Once the accept thread has ended, no new worker can be added, so the swap below takes
        // them all.
        accept_thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mu_);
            // Joining must happen without the mutex: a worker needs it to look up its answer or to
            // wake from a stall.
            workers.swap(workers_);
        }
        for (auto& t : workers)
            t.join();
    }

    void answer(const std::string& path, CannedAnswer a) {
        std::lock_guard lock(mu_);
        // Replaces an earlier answer for the path; a request already past its lookup keeps its own
        // copy.
        answers_[path] = std::move(a);
    }

    std::string url(std::string_view path) const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }

    int hits(const std::string& path) const {
        std::lock_guard lock(mu_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

  private:
    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mu_);
            // Checked before the accept error, so the destructor's wake-up ends the loop even if
            // its connection failed.
            if (stopping_)
                return;
            if (ec)
                continue;
            workers_.emplace_back([this, s = std::make_shared<boost::asio::ip::tcp::socket>(
                                             std::move(socket))] { serve(*s); });
        }
    }

    void serve(boost::asio::ip::tcp::socket& socket) {
        boost::system::error_code ec;
        boost::asio::streambuf buf;
        boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
        if (ec)
            return;
        std::string head(boost::asio::buffers_begin(buf.data()),
                         boost::asio::buffers_end(buf.data()));
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        // For "GET /a.txt HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from 4:
        // "/a.txt". A query string stays part of the key.
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);

        CannedAnswer a;
        {
            std::unique_lock lock(mu_);
            // Counted before the lookup, so 404s and stalled requests count too, and a test can
            // poll hits() to learn that a stalled request has arrived.
            ++hits_[path];
            auto it = answers_.find(path);
            if (it == answers_.end()) {
                a.status = 404;
                a.body = "no such path";
            } else {
                a = it->second;
            }
            if (a.stall) {
                // Waiting releases the mutex, so other connections are still served; the client
                // then sees a close without any response bytes.
                cv_.wait(lock, [this] { return stopping_; });
                return;
            }
        }
        std::string out = fmt::format("HTTP/1.1 {} Canned\r\nConnection: close\r\n", a.status);
        for (const auto& [name, value] : a.headers)
            out += fmt::format("{}: {}\r\n", name, value);
        if (!a.no_length)
            out += fmt::format("Content-Length: {}\r\n", a.body.size());
        out += "\r\n";
        out += a.body;
        // Errors go to ec because a client may hang up early, and an exception leaving this thread
        // would terminate the test process.
        boost::asio::write(socket, boost::asio::buffer(out), ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    // Declared before the acceptor, which is built on it; run() isn't needed because every
    // operation is synchronous.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, CannedAnswer> answers_;
    std::map<std::string, int> hits_;
    std::vector<std::thread> workers_;
};

}  // namespace agent_runner::test
