/*
 * Reduces a parsed request head to the few facts admission needs, in one pass over its fields.
 * Repeated Host, Origin and Content-Length lines are counted and Transfer-Encoding lines are
 * listed, so duplicates stay visible to the code that judges the result.
 */
#pragma once
// The facts admission looks at, read from a head Beast has parsed. The views point into `head`.
#include <cstdint>
#include <optional>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "agent_runner/http_server/admission.hpp"

namespace agent_runner::http_server {

inline RequestHead head_view(const boost::beast::http::request_header<>& head,
                             boost::optional<std::uint64_t> content_length) {
    namespace http = boost::beast::http;
    RequestHead out;
    out.method = head.method_string();
    out.target = head.target();
    out.version = head.version();
    if (content_length)
        out.content_length = *content_length;
    for (const auto& field : head) {
        switch (field.name()) {
            case http::field::host:
                ++out.hosts;
                break;
            case http::field::origin:
                // The first value is kept and later ones are only counted: two Origin lines give
                // origins == 2 with the first line's text.
                if (out.origins++ == 0)
                    out.origin = field.value();
                break;
            case http::field::transfer_encoding:
                out.transfer_encodings.push_back(field.value());
                break;
            case http::field::content_length:
                ++out.content_lengths;
                break;
            case http::field::content_type:
                // A second Content-Type is ignored and leaves no count.
                if (!out.content_type)
                    out.content_type = field.value();
                break;
            default:
                break;
        }
    }
    return out;
}

}  // namespace agent_runner::http_server
