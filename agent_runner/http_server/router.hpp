#pragma once
// Method + path routing with `{param}` segments.
//
//   Router r;
//   r.get("/computer/progress/{session_id}", handle_progress);
//   r.post("/computer/chat", handle_chat, BodyRule::Json);   // judged by its head (admission.hpp)
//
// Literal segments match the encoded path exactly ("/health" does not match "/h%65alth");
// a `{name}` segment matches one non-empty segment, handed to the handler percent-decoded.
// Where several patterns fit, the one with more literal segments wins. Unknown path: 404 with an
// empty body; known path, other method: 405 with an `allow` header; a parameter that does not
// decode to UTF-8: 400 "Invalid URL: ...".
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runner/http_server/admission.hpp"
#include "agent_runner/http_server/http_types.hpp"
#include "base/util/hex.hpp"

namespace agent_runner::http_server {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

class Router {
  public:
    // Patterns start with '/'. The same method and pattern twice: the first one wins.
    Router& route(std::string method, std::string_view pattern, Handler handler,
                  BodyRule body = BodyRule::Any);
    Router& get(std::string_view pattern, Handler handler) {
        return route("GET", pattern, std::move(handler));
    }
    Router& post(std::string_view pattern, Handler handler, BodyRule body = BodyRule::Any) {
        return route("POST", pattern, std::move(handler), body);
    }
    // Appends the other router's routes after this one's.
    Router& merge(Router other);

    struct Match {
        const Handler* handler = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
        BodyRule body = BodyRule::Any;
    };
    // The handler with its decoded parameters, or the refusal (404, 405, 400).
    std::variant<Match, Response> resolve(std::string_view method, std::string_view path) const;

    bool empty() const noexcept { return routes_.empty(); }

  private:
    struct Segment {
        std::string text;
        bool is_param = false;
    };
    struct Route {
        std::string method;
        std::vector<Segment> segments;
        Handler handler;
        BodyRule body = BodyRule::Any;
    };
    std::vector<Route> routes_;
};

// %XX decoding of paths and query strings (base/util/hex.hpp).
using base::percent_decode;

}  // namespace agent_runner::http_server
