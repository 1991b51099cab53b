// The bounded streamed HTTP exchange against a loopback server: size cap, HTTP errors, time
// limit, redirects and the download to a file.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runner/tests/attachment_test_server.hpp"
#include "mirel-agent-core/src/utils/http_stream.hpp"
#include "mirel-agent-core/tests/dependency_test_support.hpp"

namespace mirel_agent_core {
namespace {

using agent_runner::test::CannedAnswer;
using agent_runner::test::LoopbackHttpServer;
using namespace std::chrono_literals;
using Kind = HttpStreamError::Kind;
using ::testing::HasSubstr;

// What one exchange handed to its callbacks.
struct Streamed {
    // Collects the chunks in the order of their arrival.
    std::string body;
    // Counts the calls of `on_started`, so a test can tell none, one and repeated calls apart.
    int starts = 0;
    // Stays empty when the answer gives no length, which differs from an announced length of 0.
    std::optional<std::uint64_t> announced;
    std::uint64_t last_progress = 0;
};

// Builds a request whose callbacks record into `got`. They hold it by reference, so `got` must
// outlive the exchange.
HttpStreamRequest streaming_to(Streamed& got, std::string url) {
    HttpStreamRequest r;
    r.url = std::move(url);
    r.on_started = [&got](std::optional<std::uint64_t> length) {
        ++got.starts;
        got.announced = length;
    };
    r.sink = [&got](const char* d, std::size_t n) {
        // A chunk comes with its length and need not end in a null byte, so the length has to be
        // passed on.
        got.body.append(d, n);
        return true;
    };
    r.on_progress = [&got](std::uint64_t now, std::optional<std::uint64_t>) {
        got.last_progress = now;
    };
    return r;
}

TEST(HttpStream, TheSizeCapHoldsWithAndWithoutAnAnnouncedLength) {
    LoopbackHttpServer server;
    // This answer announces 5000 bytes, which can be refused before any body is read. The unsized
    // one announces nothing, so there the cap can only be kept by counting what arrives.
    server.answer("/sized", CannedAnswer::with(200, std::string(5000, 'x')));
    server.answer("/unsized", CannedAnswer::unsized(std::string(5000, 'x')));
    server.answer("/fits", CannedAnswer::unsized(std::string(1000, 'y')));
    for (const char* path : {"/sized", "/unsized"}) {
        Streamed got;
        auto r = streaming_to(got, server.url(path));
        r.max_body_bytes = 1000;
        auto status = http_stream(r);
        ASSERT_FALSE(status) << path;
        EXPECT_EQ(status.error().kind, Kind::TooLarge) << path;
        // A refused body may have been delivered in part, but the sink never sees more than the
        // cap.
        EXPECT_LE(got.body.size(), 1000u) << path;
    }
    Streamed got;
    auto r = streaming_to(got, server.url("/fits"));
    // The cap is inclusive: a body of exactly 1000 bytes passes.
    r.max_body_bytes = 1000;
    auto status = http_stream(r);
    ASSERT_TRUE(status) << status.error().detail;
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(got.body, std::string(1000, 'y'));
    // The start callback comes once even without a length to report.
    EXPECT_EQ(got.starts, 1);
    EXPECT_EQ(got.announced, std::nullopt);
    // Progress is the running total, not the size of the last chunk, so its last value equals the
    // body size.
    EXPECT_EQ(got.last_progress, 1000u);
}

TEST(HttpStream, AnHttpErrorIsAFailureOnlyWhenAskedAndAnEmptyBodyStillStarts) {
    LoopbackHttpServer server;
    server.answer("/gone", CannedAnswer::with(404, "Not Found"));
    server.answer("/empty", CannedAnswer::with(204));
    {
        Streamed got;
        auto r = streaming_to(got, server.url("/gone"));
        // With this set, a 404 becomes a Transfer failure and its body is kept from the sink. The
        // next block leaves it at its default and gets the status and the body as a normal result.
        r.fail_on_http_error = true;
        auto status = http_stream(r);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind, Kind::Transfer);
        EXPECT_THAT(status.error().detail, HasSubstr("404"));
        EXPECT_EQ(got.body, "");
    }
    {
        Streamed got;
        auto status = http_stream(streaming_to(got, server.url("/gone")));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 404);
        EXPECT_EQ(got.body, "Not Found");
        // "Not Found" has 9 bytes.
        EXPECT_EQ(got.announced, 9u);
    }
    {
        Streamed got;
        auto status = http_stream(streaming_to(got, server.url("/empty")));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 204);
        EXPECT_EQ(got.starts, 1);
        // For a 204 the length is reported as 0, not as unknown, and the start callback runs
        // although no body follows.
        EXPECT_EQ(got.announced, 0u);
    }
}

TEST(HttpStream, AStalledServerEndsAtTheTotalTimeLimit) {
    LoopbackHttpServer server;
    server.answer("/stall", CannedAnswer::stalled());
    Streamed got;
    auto r = streaming_to(got, server.url("/stall"));
    // The limit covers the whole exchange, so it also ends a connection that was accepted but
    // never answered.
    r.total_timeout = 500ms;
    auto start = std::chrono::steady_clock::now();
    auto status = http_stream(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, Kind::Transfer);
    // The lower bound shows that the call really waited, with 100ms of slack for timer precision.
    // The upper one is generous for slow machines yet still shows that the 500ms limit ended the
    // wait.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 30s);
    // No answer came, so there was nothing to announce.
    EXPECT_EQ(got.starts, 0);
}

TEST(HttpStream, RedirectsFollowTheRequestsPolicy) {
    LoopbackHttpServer server;
    server.answer("/hop", CannedAnswer::redirect(server.url("/final")));
    server.answer("/final", CannedAnswer::with(200, "here"));
    // Redirects to itself, so without a maximum the exchange would not end.
    server.answer("/loop", CannedAnswer::redirect(server.url("/loop")));
    struct Case {
        const char* path;
        bool follow;
        const char* schemes;
        long max;
        std::optional<long> status;  // nullopt: a Transfer failure
        const char* body;
    };
    // An unfollowed redirect is an ordinary result with status 302. A followed one reports the
    // final status, and a forbidden scheme or too many hops is a Transfer failure: /loop exceeds
    // its limit of 2.
    for (const Case& c : std::vector<Case>{
             {"/hop", false, "http,https", 5, 302, ""},
             {"/hop", true, "http,https", 5, 200, "here"},
             {"/hop", true, "https", 5, std::nullopt, ""},  // http target refused
             {"/loop", true, "http,https", 2, std::nullopt, ""},
         }) {
        SCOPED_TRACE(testing::Message() << c.path << " follow=" << c.follow << " " << c.schemes);
        Streamed got;
        auto r = streaming_to(got, server.url(c.path));
        r.follow_redirects = c.follow;
        // This list restricts where a redirect may lead. The first URL is plain http in each row,
        // including the one that allows https alone.
        r.redirect_protocols = c.schemes;
        r.max_redirects = c.max;
        auto status = http_stream(r);
        if (c.status) {
            ASSERT_TRUE(status) << status.error().detail;
            EXPECT_EQ(*status, *c.status);
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().kind, Kind::Transfer);
        }
        EXPECT_EQ(got.body, c.body);
    }
}

TEST(HttpStream, DownloadWritesTheBodyOrSaysTheFileFailed) {
    LoopbackHttpServer server;
    // No length is announced, so the end of the body is known only when the server closes its
    // side.
    server.answer("/file", CannedAnswer::unsized(std::string(70'000, 'z')));
    dep_test::TempDir dir;
    // The request has no sink of its own; `http_download` takes the target path and does the
    // writing.
    HttpStreamRequest r;
    r.url = server.url("/file");
    std::uint64_t progress = 0;
    r.on_progress = [&](std::uint64_t now, std::optional<std::uint64_t>) { progress = now; };
    auto status = http_download(r, dir.path() / "out.bin");
    ASSERT_TRUE(status) << status.error().detail;
    EXPECT_EQ(dep_test::read_file(dir.path() / "out.bin"), std::string(70'000, 'z'));
    EXPECT_EQ(progress, 70'000u);

    // The same request is used again, and the server would answer as before, so the path alone
    // causes the failure.
    auto missing = http_download(r, dir.path() / "no-such-dir" / "out.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::FileWrite);
    // The parent directory is not created for the caller, and the system's error number is passed
    // on beside the kind.
    EXPECT_EQ(missing.error().error_number, ENOENT);
}

}  // namespace
}  // namespace mirel_agent_core
