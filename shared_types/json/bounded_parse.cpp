/*
 * Parses untrusted JSON text into a nlohmann value under a nesting cap, and strips input excerpts
 * out of parser error messages. The two public parse functions differ only in the JSON type they
 * pass to one shared template. That template feeds the parser's events through a depth-counting
 * handler, which forwards them to nlohmann's DOM builder, and turns each failure into nullopt.
 */
#include "shared_types/json/bounded_parse.hpp"

#include <string>

namespace shared_types::json {
namespace {

// Builds the value like nlohmann's own DOM parser, refusing once the nesting passes the cap. The
// parser itself keeps its state on the heap; only the walks after it recurse.
template <class Json>
class BoundedSax {
    using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

  public:
    // The builder writes straight into `out`, so `out` must outlive this object; the false turns
    // off the builder's own throwing on errors.
    BoundedSax(Json& out, int max_nesting) : dom_(out, false), max_(max_nesting) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(typename Json::number_float_t v, const std::string& s) {
        return dom_.number_float(v, s);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
    // Counts the level before building it, so a refused container is never added: with a cap of 2,
    // "[[1]]" passes and the third bracket of "[[[1]]]" stops the parse.
    bool start_object(std::size_t n) { return ++depth_ <= max_ && dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    // Leaving a container gives its level back, so the cap limits depth and not the number of
    // containers: "[[],[]]" peaks at 2.
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return ++depth_ <= max_ && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        failed_ = true;
        return false;
    }
    bool failed() const { return failed_; }

  private:
    DomParser dom_;
    int max_;
    int depth_ = 0;
    bool failed_ = false;
};

template <class Json>
std::optional<Json> parse_bounded_as(std::string_view text, int max_nesting) noexcept {
    try {
        Json out;
        BoundedSax<Json> sax(out, max_nesting);
        // The final true is strict mode, which makes bytes after the value an error.
        const bool ok = Json::sax_parse(text.begin(), text.end(), &sax,
                                        nlohmann::detail::input_format_t::json, true);
        if (!ok || sax.failed())
            return std::nullopt;
        return out;
    } catch (...) {  // allocation failure
        return std::nullopt;
    }
}

}  // namespace

std::optional<nlohmann::json> parse_bounded(std::string_view text, int max_nesting) noexcept {
    return parse_bounded_as<nlohmann::json>(text, max_nesting);
}

std::optional<nlohmann::ordered_json> parse_bounded_ordered(std::string_view text,
                                                            int max_nesting) noexcept {
    return parse_bounded_as<nlohmann::ordered_json>(text, max_nesting);
}

std::string parse_error_without_input(std::string_view what) {
    constexpr std::string_view kExcerpt = "; last read: '";
    const auto start = what.find(kExcerpt);
    if (start == std::string_view::npos)
        return std::string(what);
    // The excerpt may hold quotes itself: it ends at the last "'" before what the parser expected.
    const auto expected = what.rfind("'; expected ");
    // For "bad literal; last read: 'ab'; expected '}'" this keeps "bad literal", then appends from
    // the semicolon after the closing quote, giving "bad literal; expected '}'". Without an
    // expected part, everything from the excerpt on is dropped.
    std::string out(what.substr(0, start));
    if (expected != std::string_view::npos && expected >= start + kExcerpt.size())
        out.append(what.substr(expected + 1));
    return out;
}

}  // namespace shared_types::json
