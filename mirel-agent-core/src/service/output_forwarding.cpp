#include "mirel-agent-core/src/service/output_forwarding.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/log/excerpt.hpp"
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

    // False (after the read error) when what is kept of the line is not valid UTF-8.
    bool line(std::string_view text, std::size_t total) const {
        const bool cut = total > text.size();
        // The end of a line cut short may split a character; what follows it was dropped.
        if (cut)
            text = text.substr(0, base::complete_utf8_prefix(text));
        if (!base::is_valid_utf8(text)) {
            read_error("stream did not contain valid UTF-8");
            return false;
        }
        while (!cut && !text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.empty())
            return true;
        // A sidecar may print the addresses and keys it was given. A long line is one record,
        // masked before it is cut: a cut could leave a password without its '@', and a second
        // record could start with a value whose name went with the first.
        const std::string shown =
            base::log::escape_control(base::log::masked_line(text, total, kMaxLine));
        if (is_stdout)
            MLOG_INFO(kServiceLog, "[{} stdout] {}", name, shown);
        else
            MLOG_WARN(kServiceLog, "[{} stderr] {}", name, shown);
        return true;
    }
    void read_error(std::string_view why) const {
        MLOG_DEBUG(kServiceLog, "[{} {}] read error: {}", name, is_stdout ? "stdout" : "stderr",
                   why);
    }
};

awaitable<void> forward_output_lines(std::string name, bool is_stdout,
                                     asio::posix::stream_descriptor pipe,
                                     std::shared_ptr<const base::SecretHold> secrets) {
    (void)secrets;  // held until the last line is logged
    LineSink sink{name, is_stdout};
    const auto emit = [&sink](std::string_view line, std::size_t total) {
        return sink.line(line, total);
    };
    // What the mask needs past the cut of a long line is kept with it; the rest is dropped.
    base::log::BoundedLines lines(kMaxLine + base::log::kExcerptContext);
    std::vector<char> buf(kReadBuffer);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf),
                                                      asio::as_tuple(asio::use_awaitable));
        if (n > 0 && !lines.feed(std::string_view(buf.data(), n), emit))
            co_return;
        if (ec == asio::error::eof) {
            (void)lines.finish(emit);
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
