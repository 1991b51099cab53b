// Routing, admission of request heads, refusal texts of extraction, the Origin decision and the
// event wire form, without a server in between.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "agent_runner/http_server/admission.hpp"
#include "agent_runner/http_server/extract.hpp"
#include "agent_runner/http_server/origin_guard.hpp"
#include "agent_runner/http_server/router.hpp"

namespace agent_runner::http_server {
namespace {

// Two required fields and an optional one, so the extraction tests can tell a missing field that
// is refused from one that is simply left empty.
struct QueryRecord {
    std::string user_id;
    std::string project_id;
    std::optional<std::string> session_id;
};

// The names given here are the keys looked up in queries and bodies, and the ones the refusals
// quote, as in "missing field `user_id`".
auto json_schema(shared_types::json::tag<QueryRecord>) {
    namespace j = shared_types::json;
    return j::record<QueryRecord>("QueryRecord", j::field("user_id", &QueryRecord::user_id),
                                  j::field("project_id", &QueryRecord::project_id),
                                  j::field("session_id", &QueryRecord::session_id));
}

// The tag is taken by value so that it lives in the coroutine frame; a reference could dangle once
// the coroutine is suspended.
boost::asio::awaitable<Response> tagged(std::string tag) {
    co_return Response::text(200, tag);
}

// The lambda is not a coroutine itself. It copies its tag into the frame of tagged, so the
// response does not depend on the closure staying alive.
Handler named(std::string tag) {
    return [tag](Request) { return tagged(tag); };
}

// The parameter route is registered before "latest", so the literal can win only by precedence,
// not by coming first. The docs path is registered with and without its slash because the two are
// separate routes, and /health has two methods to give the Allow header something to list.
Router sample_router() {
    Router r;
    r.post("/computer/chat", named("chat"));
    r.get("/computer/progress/{session_id}", named("progress"));
    r.get("/computer/progress/latest", named("latest"));
    r.get("/api/docs", named("docs"));
    r.get("/api/docs/", named("docs-page"));
    r.get("/health", named("health"));
    r.post("/health", named("health-post-dup"));
    return r;
}

TEST(HttpRouting, ResolvesOrRefusesAsATable) {
    const Router router = sample_router();
    struct Case {
        const char* method;
        const char* path;
        unsigned status;  // 0: a match
        const char* param = nullptr;
    };
    // A path is split into segments before its parameters are decoded: "a%20b%2Fc" stays one
    // segment and yields "a b/c", whereas a raw "a/b" is two segments and finds no route. %FF
    // decodes to a byte that is not valid UTF-8, hence 400. %65 is "e", so "/h%65alth" would match
    // /health if literals were decoded.
    const Case cases[] = {
        {"POST", "/computer/chat", 0},
        {"GET", "/computer/chat", 405},
        {"GET", "/computer/progress/abc", 0, "abc"},
        {"GET", "/computer/progress/a%20b%2Fc", 0, "a b/c"},
        {"GET", "/computer/progress/%E4%BC%9A%E8%AF%9D", 0, "会话"},
        {"GET", "/computer/progress/%zz", 0, "%zz"},  // not an escape: kept
        {"GET", "/computer/progress/%FF", 400},
        {"GET", "/computer/progress/", 404},  // a parameter never matches an empty segment
        {"GET", "/computer/progress/a/b", 404},
        {"GET", "/computer/progress/latest", 0},  // the literal wins over the parameter
        {"GET", "/api/docs", 0},
        {"GET", "/api/docs/", 0},
        {"GET", "/nothing", 404},
        {"GET", "/", 404},
        {"GET", "/h%65alth", 404},  // literals compare encoded
        {"DELETE", "/health", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto resolved = router.resolve(c.method, c.path);
        // The ASSERT on the alternative comes before std::get, which would throw on the wrong one.
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<Router::Match>(resolved));
            const auto& match = std::get<Router::Match>(resolved);
            ASSERT_NE(match.handler, nullptr);
            if (c.param) {
                ASSERT_EQ(match.params.size(), 1u);
                EXPECT_EQ(match.params[0].first, "session_id");
                EXPECT_EQ(match.params[0].second, c.param);
            }
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Response>(resolved));
        const Response& r = std::get<Response>(resolved);
        EXPECT_EQ(r.status, c.status);
        // Only an undecodable parameter is explained in the body; 404 and 405 come back empty and
        // without a content type.
        if (c.status == 400) {
            EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(r.body, "");
            EXPECT_FALSE(r.header("content-type"));
        }
    }
    // The 405 lists the methods the path does have, here both registrations of /health.
    auto refused = std::get<Response>(router.resolve("PUT", "/health"));
    EXPECT_EQ(refused.header("allow"), "GET,POST");
}

TEST(HttpRouting, MergedRoutersKeepBothTables) {
    Router a;
    a.get("/a", named("a"));
    Router b;
    b.get("/b/{x}", named("b"));
    // b is moved from and must not be used afterwards; its parameter route has to keep working
    // inside a, which the lookup of /b/1 shows.
    a.merge(std::move(b));
    EXPECT_TRUE(std::holds_alternative<Router::Match>(a.resolve("GET", "/a")));
    auto m = a.resolve("GET", "/b/1");
    ASSERT_TRUE(std::holds_alternative<Router::Match>(m));
    EXPECT_EQ(std::get<Router::Match>(m).params[0].second, "1");
}

TEST(HttpOrigin, DecisionTable) {
    const std::uint16_t port = 48123;
    struct Case {
        std::optional<std::string_view> origin;
        bool allowed;
    };
    // The whole origin has to match: scheme, one of two loopback hosts in any letter case, and the
    // server's own port. Nothing may follow the port, not even a slash. A request with no Origin
    // header passes, as programs other than browsers usually send none, but an empty one is
    // refused.
    const Case cases[] = {
        {std::nullopt, true},
        {"http://127.0.0.1:48123", true},
        {"http://localhost:48123", true},
        {"HTTP://LOCALHOST:48123", true},
        {"http://127.0.0.1:48124", false},  // another local service
        {"http://127.0.0.1", false},
        {"https://127.0.0.1:48123", false},
        {"http://evil.example", false},
        {"http://evil.example:48123", false},  // DNS rebinding keeps the port
        {"http://127.0.0.1:48123.evil.example", false},
        {"http://localhost:48123/", false},
        {"null", false},  // sandboxed frames, file:// pages
        {"", false},
    };
    for (const Case& c : cases) {
        // value_or only labels the trace; the missing origin itself is passed on as nullopt.
        SCOPED_TRACE(std::string(c.origin.value_or("<none>")));
        EXPECT_EQ(is_allowed_origin(c.origin, port), c.allowed);
    }
}

// Admission of a request head, then of the body its route takes: each refusal with its status,
// text and whether the connection must close; 0 where the request goes on.
TEST(HttpAdmission, HeadsAndBodiesAsATable) {
    const std::uint16_t port = 48123;
    // 50 MiB (50 * 1024 * 1024). JSON bodies have a lower limit of their own, 2 MiB or 2,097,152
    // bytes.
    const std::size_t server_limit = 52'428'800;
    const std::string json_type = "application/json";
    struct Case {
        const char* name;
        RequestHead head;
        BodyRule rule;
        unsigned status;  // 0: admitted
        std::string text = {};
        bool close = false;
        std::size_t limit = 0;  // of an admitted body
    };
    // Builds a head that would be admitted as it is, so each row changes only the fields it is
    // about and the refusal can have no other cause.
    auto head = [&](auto&& fill) {
        RequestHead h;
        h.method = "POST";
        h.target = "/x";
        h.hosts = 1;
        fill(h);
        return h;
    };
    // Exceeding the JSON limit gives this longer text; exceeding the server's limit gives just
    // "length limit exceeded". The rows use the difference to show which check refused.
    const std::string over_json = "Failed to buffer the request body: length limit exceeded";
    // The rows also fix the order of the checks: host and framing, then origin, then body size and
    // type. Framing refusals close the connection, since after them it is unclear where the next
    // request would start; origin, size and type refusals leave close false.
    const Case cases[] = {
        {"plain", head([](RequestHead&) {}), BodyRule::Any, 0, {}, false, server_limit},
        {"no host", head([](RequestHead& h) { h.hosts = 0; }), BodyRule::Any, 400,
         "Bad Request: exactly one Host header is required", true},
        {"two hosts", head([](RequestHead& h) { h.hosts = 2; }), BodyRule::Any, 400,
         "Bad Request: exactly one Host header is required", true},
        {"HTTP/1.0 without host",
         head([](RequestHead& h) {
             h.hosts = 0;
             // Version 10 stands for HTTP/1.0, which does not require a Host header, so zero hosts
             // is accepted here.
             h.version = 10;
         }),
         BodyRule::Any,
         0,
         {},
         false,
         server_limit},
        {"chunked",
         head([](RequestHead& h) { h.transfer_encodings = {"chunked"}; }),
         BodyRule::Any,
         0,
         {},
         false,
         server_limit},
        {"chunked and length", head([](RequestHead& h) {
             // With both headers present the end of the body is ambiguous, so the request is
             // refused instead of preferring one of them.
             h.transfer_encodings = {"chunked"};
             h.content_lengths = 1;
         }),
         BodyRule::Any, 400, "Bad Request: conflicting message framing", true},
        {"chunked in HTTP/1.0", head([](RequestHead& h) {
             h.transfer_encodings = {"chunked"};
             h.version = 10;
         }),
         BodyRule::Any, 400, "Bad Request: conflicting message framing", true},
        {"chunked not last", head([](RequestHead& h) { h.transfer_encodings = {"chunked, gzip"}; }),
         BodyRule::Any, 400, "Bad Request: chunked must be the final transfer coding", true},
        {"chunked twice", head([](RequestHead& h) {
             // Codings are gathered over all header lines and compared without regard to case, so
             // this counts as chunked applied twice.
             h.transfer_encodings = {"chunked", "Chunked"};
         }),
         BodyRule::Any, 400, "Bad Request: chunked must be the final transfer coding", true},
        {"empty coding", head([](RequestHead& h) { h.transfer_encodings = {" , "}; }),
         BodyRule::Any, 400, "Bad Request: chunked must be the final transfer coding", true},
        {"gzip then chunked", head([](RequestHead& h) {
             // The framing is valid, since chunked comes last once the blanks are trimmed, but
             // gzip is not supported: 501 rather than 400.
             h.transfer_encodings = {"gzip", " chunked "};
         }),
         BodyRule::Any, 501, "Not Implemented: transfer coding", true},
        {"foreign origin", head([](RequestHead& h) {
             h.origins = 1;
             h.origin = "http://evil.example";
         }),
         BodyRule::Any, 403, "Forbidden: cross-origin request refused"},
        {"own origin",
         head([](RequestHead& h) {
             h.origins = 1;
             h.origin = "http://localhost:48123";
         }),
         BodyRule::Any,
         0,
         {},
         false,
         server_limit},
        {"two origins", head([](RequestHead& h) {
             // Two Origin headers are refused even though the value held is the server's own.
             h.origins = 2;
             h.origin = "http://localhost:48123";
         }),
         BodyRule::Any, 403, "Forbidden: cross-origin request refused"},
        {"framing before origin", head([](RequestHead& h) {
             // Both the host and the origin are wrong here; the answer is about the host, so that
             // check runs first.
             h.hosts = 0;
             h.origins = 1;
             h.origin = "http://evil.example";
         }),
         BodyRule::Any, 400, "Bad Request: exactly one Host header is required", true},
        {"declared over the server limit",
         head([](RequestHead& h) { h.content_length = 52'428'801; }), BodyRule::Any, 413,
         "length limit exceeded"},
        {"declared at the server limit",
         head([](RequestHead& h) { h.content_length = 52'428'800; }),
         BodyRule::Any,
         0,
         {},
         false,
         server_limit},
        {"json without type", head([](RequestHead&) {}), BodyRule::Json, 415,
         "Expected request with `Content-Type: application/json`"},
        {"json of another type, declared huge", head([](RequestHead& h) {
             // 40,000,000 is over the JSON limit but under the server's, and the answer is 415:
             // the content type is checked before the JSON limit.
             h.content_type = "text/plain";
             h.content_length = 40'000'000;
         }),
         BodyRule::Json, 415, "Expected request with `Content-Type: application/json`"},
        {"json over its limit", head([&](RequestHead& h) {
             h.content_type = json_type;
             // One byte over 2,097,152, the smallest length that is refused.
             h.content_length = 2'097'153;
         }),
         BodyRule::Json, 413, over_json},
        {"json over the server limit", head([&](RequestHead& h) {
             h.content_type = json_type;
             // Over both limits at once. The short text shows that the server's limit is checked
             // first.
             h.content_length = 52'428'801;
         }),
         BodyRule::Json, 413, "length limit exceeded"},
        {"other type over the server limit", head([](RequestHead& h) {
             // The server's limit also comes before the content type, so this is 413 and not 415.
             h.content_type = "text/plain";
             h.content_length = 52'428'801;
         }),
         BodyRule::Json, 413, "length limit exceeded"},
        {"json suffix type",
         head([](RequestHead& h) {
             // A "+json" suffix counts as JSON and the charset parameter is ignored. The admitted
             // limit is then the JSON one.
             h.content_type = "application/problem+json; charset=utf-8";
             h.content_length = 10;
         }),
         BodyRule::Json,
         0,
         {},
         false,
         2'097'152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Refusal> refusal = refuse_head(c.head, Peer{port});
        // The body is looked at only when the head was accepted. For a refused head body keeps its
        // defaults, and only the refusal is compared.
        BodyAdmission body;
        if (!refusal) {
            body = admit_body(c.head, c.rule, server_limit);
            refusal = body.refusal;
        }
        if (c.status == 0) {
            EXPECT_FALSE(refusal) << refusal->status << " " << refusal->text;
            EXPECT_EQ(body.limit, c.limit);
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->text, c.text);
        EXPECT_EQ(refusal->close, c.close);
    }

    // A body of undeclared length is cut at the route's limit, with the route's text.
    RequestHead chunked;
    // content_length stays unset, so nothing can be refused up front. Admission instead hands out
    // the limit and the text to use if the body turns out longer while it is being read.
    chunked.hosts = 1;
    chunked.content_type = json_type;
    chunked.transfer_encodings = {"chunked"};
    const BodyAdmission json_admitted = admit_body(chunked, BodyRule::Json, server_limit);
    EXPECT_FALSE(json_admitted.refusal);
    EXPECT_EQ(json_admitted.limit, 2'097'152u);
    EXPECT_EQ(json_admitted.over_limit_text, over_json);
    // The same head under the Any rule gets the server's limit and text, so the difference comes
    // from the rule and not from the content type.
    const BodyAdmission any_body = admit_body(chunked, BodyRule::Any, server_limit);
    EXPECT_EQ(any_body.limit, server_limit);
    EXPECT_EQ(any_body.over_limit_text, "length limit exceeded");
    // A server limit below the JSON one bounds JSON bodies too.
    EXPECT_EQ(admit_body(chunked, BodyRule::Json, 1000).limit, 1000u);
}

TEST(HttpExtract, QueryStringsDecodeAndRefuse) {
    const auto with_query = [](std::string q) {
        Request r;
        r.query = std::move(q);
        return r;
    };
    // Both "%20" and "+" decode to a space, the unknown key "extra" is ignored, and the empty
    // pairs left by "&&" are skipped.
    auto ok = query<QueryRecord>(with_query("user_id=u%20one&project_id=p+2&extra=1&&"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->user_id, "u one");
    EXPECT_EQ(ok->project_id, "p 2");
    EXPECT_FALSE(ok->session_id);

    auto with_session = query<QueryRecord>(with_query("session_id=s&user_id=&project_id=p"));
    ASSERT_TRUE(with_session.has_value());
    EXPECT_EQ(with_session->user_id, "");  // empty passes decoding; handlers validate it
    EXPECT_EQ(with_session->session_id, "s");

    struct Refused {
        const char* query;
        const char* text;
    };
    // With nothing given, the first required field of the schema is reported. A repeated key is
    // refused rather than letting the first or last value win.
    const Refused refused[] = {
        {"", "Failed to deserialize query string: missing field `user_id`"},
        {"project_id=p", "Failed to deserialize query string: missing field `user_id`"},
        {"user_id=a&project_id=p&user_id=b",
         "Failed to deserialize query string: duplicate field `user_id`"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.query);
        auto r = query<QueryRecord>(with_query(c.query));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 400u);
        EXPECT_EQ(r.error().body, c.text);
        EXPECT_EQ(r.error().header("content-type"), "text/plain; charset=utf-8");
    }
    // Quotes and invalid UTF-8 cannot break out of the intermediate JSON.
    auto odd = query<QueryRecord>(with_query("user_id=%22%7D%5C&project_id=%FF"));
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->user_id, "\"}\\");
    EXPECT_EQ(odd->project_id, "\xEF\xBF\xBD");
}

TEST(HttpExtract, JsonBodiesAnswerPlainTextRefusals) {
    const auto post = [](std::optional<std::string> type, std::string body) {
        Request r;
        // No type means no header at all, which is a different case from a header with another
        // value.
        if (type)
            r.headers.push_back({"Content-Type", *type});
        r.body = std::move(body);
        return r;
    };
    auto ok = json_body<QueryRecord>(
        post("application/json; charset=utf-8", R"({"user_id":"u","project_id":"p","other":1})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->project_id, "p");

    struct Refused {
        std::optional<std::string> type;
        std::string body;
        unsigned status;
        std::string prefix;
    };
    // Broken syntax gives 400, while well-formed JSON that lacks a field gives 422. The last body
    // is 2,097,153 blanks, one over the limit: it would also fail to parse, so the 413 shows that
    // length is checked first.
    const Refused cases[] = {
        {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"project_id":"p"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `user_id`"},
        {"application/json", std::string(2'097'153, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto r = json_body<QueryRecord>(post(c.type, c.body));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, c.status);
        // Only the start is compared, because the parse error goes on with the parser's own
        // detail.
        EXPECT_TRUE(r.error().body.starts_with(c.prefix)) << r.error().body;
    }

    // The chat body goes through shared_types' own reader with the same texts.
    auto chat = chat_body(post("application/json", R"({"prompt":"hi"})"));
    ASSERT_FALSE(chat.has_value());
    EXPECT_EQ(chat.error().status, 422u);
    EXPECT_TRUE(chat.error().body.starts_with(
        "Failed to deserialize the JSON body into the target type: missing field `user_id`"))
        << chat.error().body;
    // user_id and prompt are enough; unlike QueryRecord, a chat body may leave out project_id.
    auto chat_ok = chat_body(post("application/json", R"({"user_id":"u","prompt":"hi"})"));
    ASSERT_TRUE(chat_ok.has_value());
    EXPECT_EQ(chat_ok->prompt, "hi");
}

TEST(HttpSse, EventWireForm) {
    // One line per field, then the blank line that ends the event. drain in the handler tests
    // splits on that same blank line.
    EXPECT_EQ(format_sse_event({"ping", R"({"a":1})"}), "event: ping\ndata: {\"a\":1}\n\n");
    // Without a name there is no event line at all, and a client treats the event as a plain
    // "message".
    EXPECT_EQ(format_sse_event({std::nullopt, "{}"}), "data: {}\n\n");
    // Line breaks in data become separate data lines; in a name they would forge a field.
    EXPECT_EQ(format_sse_event({"a\nb", "x\ny\r\nz\r"}),
              "event: ab\ndata: x\ndata: y\ndata: z\ndata: \n\n");
    // Empty data still writes its data line, because clients drop an event that has none.
    EXPECT_EQ(format_sse_event({"e", ""}), "event: e\ndata: \n\n");
}

}  // namespace
}  // namespace agent_runner::http_server
