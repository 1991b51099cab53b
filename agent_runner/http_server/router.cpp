/*
 * Keeps a table of routes, each a method plus a pattern cut into segments, and picks one for a
 * request. Patterns and request paths go through the same splitter, so the two can be compared
 * segment by segment. Registration only appends to the table; resolving scans it in order, then
 * decodes parameters for the winning route alone.
 */
#include "agent_runner/http_server/router.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/util/utf8.hpp"

namespace agent_runner::http_server {

namespace {

// Always yields at least one segment: "/" gives one empty segment and "/a/" gives "a" and "", so a
// trailing slash counts. The views point into the caller's path.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The byte of two hex digits at `p`, or -1.

}  // namespace

Router& Router::route(std::string method, std::string_view pattern, Handler handler,
                      BodyRule body) {
    Route r{std::move(method), {}, std::move(handler), body};
    for (std::string_view seg : split_path(pattern)) {
        // "{id}" is stored as parameter "id", while "{}" is too short and stays a literal.
        const bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
        r.segments.push_back(
            {std::string(is_param ? seg.substr(1, seg.size() - 2) : seg), is_param});
    }
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::merge(Router other) {
    for (Route& r : other.routes_)
        routes_.push_back(std::move(r));
    return *this;
}

std::variant<Router::Match, Response> Router::resolve(std::string_view method,
                                                      std::string_view path) const {
    const std::vector<std::string_view> segments = split_path(path);
    const Route* best = nullptr;
    // Starts below zero so that a route made only of parameters, with 0 literals, can still be
    // chosen.
    int best_literals = -1;
    std::vector<std::string> allowed;
    for (const Route& r : routes_) {
        if (r.segments.size() != segments.size())
            continue;
        int literals = 0;
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i) {
            if (r.segments[i].is_param) {
                fits = !segments[i].empty();
            } else {
                fits = r.segments[i].text == segments[i];
                ++literals;
            }
        }
        if (!fits)
            continue;
        // Compared only after the path fits, so `allowed` holds just the methods this path has.
        if (r.method != method) {
            if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end())
                allowed.push_back(r.method);
            continue;
        }
        // Strictly greater, so on a tie the route registered earlier stays.
        if (literals > best_literals) {
            best = &r;
            best_literals = literals;
        }
    }
    if (!best) {
        if (allowed.empty())
            return Response::empty(404);
        return Response::empty(405).with_header("allow",
                                                fmt::format("{}", fmt::join(allowed, ",")));
    }
    // The handler pointer refers into `routes_`; adding routes may reallocate it and leave the
    // match dangling.
    Match match{&best->handler, {}, best->body};
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!best->segments[i].is_param)
            continue;
        // Decoding comes after splitting, so an encoded slash, as in "a%2Fb", cannot create
        // another segment.
        std::optional<std::string> value = base::percent_decode_utf8(segments[i]);
        if (!value) {
            return Response::text(
                400, fmt::format("Invalid URL: Cannot parse `{}` to a `String`: invalid UTF-8",
                                 best->segments[i].text));
        }
        match.params.emplace_back(best->segments[i].text, std::move(*value));
    }
    return match;
}

}  // namespace agent_runner::http_server
