#include "mirel-agent-core/src/service/output_forwarding.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/util/utf8.hpp"
#include "mirel-agent-core/src/service/sidecar_child.hpp"

namespace mirel_agent_core {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxLine = 64 * 1024;

struct LineSink {
    const std::string& name;
    bool is_stdout;

    void line(std::string_view text) const {
        while (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        while (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.empty())
            return;
        // A sidecar may print the registry or index it was given, user information and all: the
        // log masks it as it masks every record.
        const std::string shown = base::log::escape_control(text);
        if (is_stdout)
            MLOG_INFO(kServiceLog, "[{} stdout] {}", name, shown);
        else
            MLOG_WARN(kServiceLog, "[{} stderr] {}", name, shown);
    }
    void read_error(std::string_view why) const {
        MLOG_DEBUG(kServiceLog, "[{} {}] read error: {}", name, is_stdout ? "stdout" : "stderr",
                   why);
    }
};

// Cuts complete lines out of `pending`; false (after logging the read error) when a line is not
// valid UTF-8.
bool drain_lines(std::string& pending, const LineSink& sink, bool at_end) {
    for (;;) {
        auto nl = pending.find('\n');
        std::size_t take = 0;
        if (nl != std::string::npos) {
            take = nl + 1;
        } else if (pending.size() >= kMaxLine) {
            take = base::complete_utf8_prefix(std::string_view(pending).substr(0, kMaxLine));
            if (take == 0)
                take = kMaxLine;
        } else if (at_end && !pending.empty()) {
            take = pending.size();
        } else {
            return true;
        }
        std::string_view line(pending.data(), take);
        if (!base::is_valid_utf8(line)) {
            sink.read_error("stream did not contain valid UTF-8");
            return false;
        }
        sink.line(line);
        pending.erase(0, take);
    }
}

awaitable<void> forward_output_lines(std::string name, bool is_stdout,
                                     asio::posix::stream_descriptor pipe,
                                     std::shared_ptr<const base::SecretHold> secrets) {
    (void)secrets;  // held until the last line is logged
    LineSink sink{name, is_stdout};
    std::string pending;
    std::vector<char> buf(kReadBuffer);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf),
                                                      asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            pending.append(buf.data(), n);
            if (!drain_lines(pending, sink, false))
                co_return;
        }
        if (ec == asio::error::eof) {
            (void)drain_lines(pending, sink, true);
            co_return;
        }
        if (ec) {
            sink.read_error(ec.message());
            co_return;
        }
    }
}

}  // namespace

void spawn_output_forwarders(const asio::any_io_executor& ex, std::string name,
                             std::optional<asio::posix::stream_descriptor> stdout_pipe,
                             std::optional<asio::posix::stream_descriptor> stderr_pipe,
                             std::shared_ptr<const base::SecretHold> secrets) {
    if (stdout_pipe)
        base::spawn(ex, forward_output_lines(name, true, std::move(*stdout_pipe), secrets));
    if (stderr_pipe)
        base::spawn(ex, forward_output_lines(name, false, std::move(*stderr_pipe), secrets));
}

}  // namespace mirel_agent_core
