/*
 * Judges a request from its parsed head alone, in two steps that keep no state. refuse_head looks
 * at the framing and then at the Origin; admit_body weighs the declared length and content type
 * against the matched route's rule and sets the limit for reading the body. The first failing
 * check decides the answer, so the order of the checks is part of the behaviour.
 */
#include "agent_runner/http_server/admission.hpp"

#include <algorithm>

#include "agent_runner/http_server/origin_guard.hpp"
#include "base/util/text.hpp"
#include "shared_types/json/json_body.hpp"

namespace agent_runner::http_server {

namespace {

// Framing that another parser on the way could read differently (request smuggling), and heads
// that HTTP/1.1 does not allow.
std::optional<Refusal> framing_refusal(const RequestHead& head) {
    // HTTP/1.0 may leave Host out, but two Host fields are refused in every version.
    if (head.hosts > 1 || (head.version >= 11 && head.hosts == 0))
        return Refusal{400, "Bad Request: exactly one Host header is required", true};
    if (head.transfer_encodings.empty())
        return std::nullopt;
    if (head.version < 11 || head.content_lengths != 0)
        return Refusal{400, "Bad Request: conflicting message framing", true};
    std::vector<std::string_view> codings;
    // Several fields form one list in field order: "gzip, chunked" in one field and the same
    // codings in two fields both give two entries. Empty elements are dropped.
    for (std::string_view rest : head.transfer_encodings) {
        for (;;) {
            const std::size_t comma = rest.find(',');
            if (const std::string_view token = base::trim_blanks(rest.substr(0, comma));
                !token.empty())
                codings.push_back(token);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    const auto is_chunked = [](std::string_view c) { return base::iequals_ascii(c, "chunked"); };
    // "chunked, gzip" and "chunked, chunked" end here with 400, while "gzip, chunked" is well
    // framed and gets the 501 below.
    if (codings.empty() || !is_chunked(codings.back()) ||
        std::count_if(codings.begin(), codings.end(), is_chunked) != 1)
        return Refusal{400, "Bad Request: chunked must be the final transfer coding", true};
    if (codings.size() > 1)
        return Refusal{501, "Not Implemented: transfer coding", true};
    return std::nullopt;
}

}  // namespace

std::optional<Refusal> refuse_head(const RequestHead& head, const Peer& peer) {
    if (auto bad = framing_refusal(head))
        return bad;
    // The framing is sound by now, so this refusal does not ask for the connection to close.
    if (head.origins > 1 || !is_allowed_origin(head.origin, peer.port))
        return Refusal{403, std::string(kForeignOriginText), false};
    return std::nullopt;
}

BodyAdmission admit_body(const RequestHead& head, BodyRule rule, std::size_t server_limit) {
    constexpr std::string_view kOverLimit = "length limit exceeded";
    BodyAdmission out;
    out.limit = server_limit;
    out.over_limit_text = std::string(kOverLimit);
    // The server's own limit comes first, whatever the route.
    if (head.content_length && *head.content_length > server_limit) {
        out.refusal = Refusal{413, out.over_limit_text, false};
        return out;
    }
    if (rule == BodyRule::Json) {
        namespace sj = shared_types::json;
        out.limit = std::min(server_limit, sj::kJsonBodyLimit);
        // The extraction's own verdicts, on the declared length instead of the received bytes.
        if (auto refused = sj::check_json_body(
                head.content_type,
                head.content_length.value_or(0) > out.limit ? sj::kJsonBodyLimit + 1 : 0)) {
            out.refusal = Refusal{static_cast<unsigned>(refused->status), refused->text, false};
            return out;
        }
        // The content type has just passed, so one byte over the limit can only bring the length
        // refusal; the dereference relies on that.
        out.over_limit_text = sj::check_json_body(head.content_type, sj::kJsonBodyLimit + 1)->text;
    }
    if (head.content_length && *head.content_length > out.limit)
        out.refusal = Refusal{413, out.over_limit_text, false};
    return out;
}

}  // namespace agent_runner::http_server
