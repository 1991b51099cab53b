// Bounded fetches of attachment URLs against a loopback server.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runner/tests/attachment_test_server.hpp"
#include "agent_runner/utils/http_fetch.hpp"

namespace agent_runner {
namespace {

using namespace std::chrono_literals;
using test::CannedAnswer;
using test::LoopbackHttpServer;
using ::testing::HasSubstr;

// Runs blocking fetches against a server on the loopback interface and checks what comes back:
// status, body and content type on success, otherwise an error with a printable message.
// FetchLimits bounds the body size, the redirects and the total time, and a test changes just the
// field it is about. Answers are registered by path before the fetch, and hits() tells how often a
// path was asked for.
TEST(AttachmentFetch, ReturnsBodyAndContentTypeOfA2xxAnswer) {
    LoopbackHttpServer server;
    server.answer("/a.txt",
                  CannedAnswer::with(200, "hello", {{"Content-Type", "text/plain; charset=GBK"}}));
    // A 204 has no body by definition; it must count as success with an empty body and not as a
    // failure.
    server.answer("/empty", CannedAnswer::with(204));
    auto got = fetch_url(server.url("/a.txt"), FetchLimits{});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");
    EXPECT_EQ(got->content_type, "text/plain; charset=GBK");

    auto empty = fetch_url(server.url("/empty"), FetchLimits{});
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(empty->body, "");
}

TEST(AttachmentFetch, NonSuccessStatusIsAnErrorNotContent) {
    LoopbackHttpServer server;
    // The error answers have bodies, so a fetch that ignored the status would hand this HTML on as
    // the attachment.
    server.answer("/gone", CannedAnswer::with(404, "<html>not found</html>"));
    server.answer("/boom", CannedAnswer::with(500, "oops"));
    for (const char* path : {"/gone", "/boom"}) {
        auto got = fetch_url(server.url(path), FetchLimits{});
        ASSERT_FALSE(got) << path;
        EXPECT_THAT(got.error().display(), HasSubstr("status")) << path;
    }
    EXPECT_THAT(fetch_url(server.url("/gone"), FetchLimits{}).error().display(), HasSubstr("404"));
}

TEST(AttachmentFetch, OnlyHttpAndHttpsAreFetched) {
    // The last two strings have no scheme and get the same message as the foreign schemes, so
    // callers see one kind of refusal for them.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                            "data:text/plain,hi", "not a url", ""}) {
        auto got = fetch_url(url, FetchLimits{});
        ASSERT_FALSE(got) << url;
        EXPECT_THAT(got.error().display(), HasSubstr("only http and https")) << url;
    }
}

TEST(AttachmentFetch, FollowsRedirectsOnlyToHttpAndOnlyAFew) {
    LoopbackHttpServer server;
    server.answer("/target", CannedAnswer::with(200, "landed"));
    server.answer("/hop", CannedAnswer::redirect(server.url("/target")));
    server.answer("/to-file", CannedAnswer::redirect("file:///etc/passwd"));
    // Redirects to itself, so nothing but the redirect limit ends the chain.
    server.answer("/loop", CannedAnswer::redirect(server.url("/loop")));

    auto hop = fetch_url(server.url("/hop"), FetchLimits{});
    ASSERT_TRUE(hop) << hop.error().display();
    EXPECT_EQ(hop->body, "landed");

    auto to_file = fetch_url(server.url("/to-file"), FetchLimits{});
    ASSERT_FALSE(to_file);
    // A forbidden scheme in a redirect fails as a transfer error, not with the "only http and
    // https" message given for the starting URL.
    EXPECT_THAT(to_file.error().display(), HasSubstr("HTTP request failed"));

    FetchLimits limits;
    limits.max_redirects = 3;
    auto loop = fetch_url(server.url("/loop"), limits);
    ASSERT_FALSE(loop);
    EXPECT_EQ(server.hits("/loop"), 4);  // the request and three redirects
}

TEST(AttachmentFetch, BodyOverTheCapIsRefused) {
    LoopbackHttpServer server;
    std::string big(5000, 'x');
    server.answer("/sized", CannedAnswer::with(200, big));
    server.answer("/unsized", CannedAnswer::unsized(big));
    // Exactly as long as the cap set below: 1000 bytes are allowed, the limit is inclusive.
    server.answer("/fits", CannedAnswer::unsized(std::string(1000, 'y')));
    FetchLimits limits;
    limits.max_body_bytes = 1000;
    // Both forms of answer must end in the same message, and no shortened body is returned for the
    // 5000 bytes.
    for (const char* path : {"/sized", "/unsized"}) {
        auto got = fetch_url(server.url(path), limits);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().display(), "HTTP response body exceeds 1000 bytes") << path;
    }
    auto fits = fetch_url(server.url("/fits"), limits);
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(fits->body.size(), 1000u);
}

TEST(AttachmentFetch, StalledServerHitsTheTotalTimeLimit) {
    LoopbackHttpServer server;
    server.answer("/stall", CannedAnswer::stalled());
    FetchLimits limits;
    limits.total_timeout = 500ms;
    auto start = std::chrono::steady_clock::now();
    auto got = fetch_url(server.url("/stall"), limits);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().display(), HasSubstr("HTTP request failed"));
    // The lower bound shows that the fetch waited for its limit and did not fail at once; 400 ms
    // leaves room for timer inaccuracy. The upper bound is loose so that a busy machine does not
    // fail the test.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 20s);
}

TEST(AttachmentFetch, ErrorsDoNotCarryTheUrl) {
    LoopbackHttpServer server;
    server.answer("/secret", CannedAnswer::with(403));
    // Query strings can carry credentials, and callers may show or log the error text, so the
    // token must not appear in it.
    auto got = fetch_url(server.url("/secret?token=hunter2"), FetchLimits{});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().display(), ::testing::Not(HasSubstr("hunter2")));
    // Refused connection: nothing listens on the port any more.
    std::string dead_url;
    {
        LoopbackHttpServer gone;
        dead_url = gone.url("/x?token=hunter2");
    }
    // This failure comes from the connection and not from a status, so it checks the other kind of
    // error message for the token.
    auto refused = fetch_url(dead_url, FetchLimits{});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(), ::testing::Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace agent_runner
