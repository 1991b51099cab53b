// libFuzzer target for request admission: any bytes that Beast reads as a request head go through
// the head and body admission of every route kind, whose verdicts must hold together.
// Sources: http_server/admission.cpp, origin_guard.cpp and shared_types' JSON body check (see
// the MIREL_FUZZ block of agent_runner/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "agent_runner/http_server/admission.hpp"
#include "agent_runner/http_server/head_view.hpp"
#include "shared_types/json/json_body.hpp"

namespace {

namespace http = boost::beast::http;
using namespace agent_runner::http_server;

constexpr std::size_t kServerLimit = 52'428'800;

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!parser.is_header_done())
        return 0;
    const RequestHead head = head_view(parser.get(), parser.content_length());
    const auto refused = refuse_head(head, Peer{8765});
    if (refused) {
        check(refused->status == 400 || refused->status == 403 || refused->status == 501);
        check(!refused->text.empty());
    } else {
        // What passes has unambiguous framing.
        check(head.hosts == 1 || (head.version < 11 && head.hosts == 0));
        check(head.transfer_encodings.empty() || head.content_lengths == 0);
        check(head.origins <= 1);
    }
    for (const BodyRule rule : {BodyRule::Any, BodyRule::Json}) {
        const BodyAdmission body = admit_body(head, rule, kServerLimit);
        check(body.limit <= kServerLimit && !body.over_limit_text.empty());
        if (body.refusal) {
            check(body.refusal->status == 413 || body.refusal->status == 415);
            check(body.refusal->status == 415 || head.content_length.value_or(0) > body.limit);
            continue;
        }
        check(head.content_length.value_or(0) <= body.limit);
        if (rule == BodyRule::Json) {
            check(body.limit == shared_types::json::kJsonBodyLimit);
            check(head.content_type &&
                  shared_types::json::is_json_content_type(*head.content_type));
        }
    }
    return 0;
}
