#include "base/util/secret_text.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base/util/hex.hpp"
#include "base/util/known_secrets.hpp"

namespace base {
namespace {

constexpr std::string_view kUserInfoMark = "****";
constexpr std::string_view kValueMark = "***";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9');
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_scheme_char(char c) {
    return is_alnum(c) || c == '+' || c == '-' || c == '.';
}
bool is_name_char(char c) {
    return is_alnum(c) || c == '_' || c == '-' || c == '.';
}
bool is_quote(char c) {
    return c == '"' || c == '\'';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
// The length of the blank at `i`: a space or a tab, also a tab escaped in a JSON or debug form
// ("\t"), which would otherwise stand for the value; 0 for none.
std::size_t blank_at(std::string_view t, std::size_t i) {
    if (i >= t.size())
        return 0;
    if (is_blank(t[i]))
        return 1;
    return t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 't' ? 2 : 0;
}
// Where a word of free text that could hold "user:password@host" starts or ends.
bool is_word_boundary(char c) {
    return is_space(c) || is_quote(c) || c == '=' || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '<' || c == '>' || c == ',' || c == '/' ||
           c == '`';
}

// `text` starts with `lower_word` (lower case), compared without ASCII case.
bool starts_ci(std::string_view text, std::string_view lower_word) {
    if (text.size() < lower_word.size())
        return false;
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
        if (lower(text[i]) != lower_word[i])
            return false;
    }
    return true;
}

bool equals_ci(std::string_view a, std::string_view lower_b) {
    return a.size() == lower_b.size() && starts_ci(a, lower_b);
}

// The first ':' or '=' at or after `from` (string_view's find_first_of calls memchr per byte).
std::size_t find_separator(std::string_view t, std::size_t from) {
    for (std::size_t i = from; i < t.size(); ++i) {
        if (t[i] == ':' || t[i] == '=')
            return i;
    }
    return std::string_view::npos;
}

struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string_view mark;
};

// A backslash that escapes a quote ends a value too: the value sits in an escaped text.
bool escaped_quote_at(std::string_view t, std::size_t i) {
    return t[i] == '\\' && i + 1 < t.size() && is_quote(t[i + 1]);
}

bool is_kept_value(std::string_view value) {
    return value.find(kValueMark) != std::string_view::npos || value == "true" ||
           value == "false" || value == "None" || value == "null";
}

// Where the first thing that could start a secret the patterns below find stands: a separator, an
// '@', or "--" (a flag whose value is the next word); the text's size when there is none.
std::size_t pattern_start(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == ':' || c == '=' || c == '@' || (c == '-' && i + 1 < t.size() && t[i + 1] == '-'))
            return i;
    }
    return t.size();
}

// Words that stand before ':' in free text without being a user name ("mailto:bob@host").
bool is_schemeless_scheme(std::string_view word) {
    static constexpr std::array<std::string_view, 9> kWords = {
        "mailto", "xmpp", "sip", "sips", "tel", "im", "npm", "news", "urn"};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view w) { return equals_ci(word, w); });
}

// What the scans that may run over the same text again for nested addresses may read in all.
constexpr std::size_t budget_for(std::size_t bytes) {
    return 8 * bytes + 4096;
}

// Leaked on purpose: records may be masked while the process exits.
const std::vector<Edit>& no_edits() {
    static const auto* none = new std::vector<Edit>;
    return *none;
}

class Masker {
  public:
    // `held` (sorted) are the marks of held values in `text`: a value around one is a secret
    // nobody held around one somebody did, masked whole however much of it shows.
    Masker(std::string_view text, bool one_value, const std::vector<Edit>& held = no_edits(),
           bool spent = false)
        : t_(text), one_value_(one_value), held_(held), exhausted_(spent) {}

    // How much of its budget the scans used.
    std::size_t used() const { return budget_for(t_.size()) - budget_; }

    // What the patterns hide, appended to `out`.
    void edits(std::vector<Edit>& out) {
        if (find())
            out.insert(out.end(), edits_.begin(), edits_.end());
    }

    // What the edits would hide, as it stands in the text.
    std::vector<std::string> hidden() {
        std::vector<std::string> out;
        if (!find())
            return out;
        const auto add = [&out](std::string_view secret) {
            if (secret.empty())
                return;
            out.emplace_back(secret);
            if (auto decoded = percent_decode(secret); decoded != secret)
                out.push_back(std::move(decoded));
        };
        for (const auto& e : edits_) {
            const std::string_view secret = t_.substr(e.begin, e.end - e.begin);
            add(secret);
            if (e.mark == kUserInfoMark && secret.find(':') != std::string_view::npos)
                add(secret.substr(secret.find(':') + 1));
        }
        return out;
    }

  private:
    bool find() {
        if (pattern_start(t_) == t_.size())
            return false;
        for (std::size_t p = exhausted_ ? std::string_view::npos : t_.find(':');
             p != std::string_view::npos && !exhausted_; p = t_.find(':', p + 1))
            url_at(p);
        if (one_value_ && !exhausted_)
            schemeless_user_information();
        if (!exhausted_)
            all_parameters();
        if (exhausted_) {
            // Addresses nested in each other's queries without end: everything after the first
            // place a secret could start is masked rather than read in quadratic time (all of one
            // value, whose start may be user information).
            const std::size_t first = static_cast<std::size_t>(
                std::find_if(t_.begin(), t_.end(),
                             [](char c) { return c == ':' || c == '=' || c == '@'; }) -
                t_.begin());
            const std::size_t from = one_value_ ? 0 : std::min(first + 1, t_.size());
            edits_.assign(1, Edit{from, t_.size(), kValueMark});
            return true;
        }
        index_regions();
        pairs(edits_);
        if (!one_value_) {
            flags();
            if (t_.find('@') != std::string_view::npos)
                schemeless_in_text();
        }
        return !edits_.empty();
    }

    // Scans that may run over the same text again for nested addresses draw on one budget, a
    // few times the text's length. How far a scan from `from` towards `to` may go:
    std::size_t scan_limit(std::size_t from, std::size_t to) const {
        return std::min(to, from + budget_);
    }
    // Charges a scan that stopped at `at`; one that the budget cut short exhausts it.
    void charge(std::size_t from, std::size_t at, std::size_t to) {
        budget_ -= at - from;
        if (at < to && budget_ == 0)
            exhausted_ = true;
    }

    // An address written without a scheme: "bob:pw@proxy:3128".
    void schemeless_user_information() {
        if (t_.find('@') == std::string_view::npos)
            return;
        index_regions();
        // As a URL parser reads it: up to the last '@' before the first '/', '?' or '#'. An '@'
        // of a URL ("https:bob@h", "x http:@h") is the URL's.
        const std::size_t end = std::min(t_.find_first_of("/?#"), t_.size());
        std::size_t at = last_at_before(end, {});
        if (at != std::string_view::npos) {
            edits_.push_back({0, at, kUserInfoMark});
            regions_.push_back({0, end, {}});  // its host and port too: "key:#" there is no pair
            return;
        }
        // None; but a secret value masked no longer ends the authority with a '/', '?' or '#' it
        // holds, nor gives it an '@': read as the masked text will read.
        std::vector<Edit> values;
        pairs(values);
        std::size_t masked_end = t_.size();
        std::size_t from = 0;
        for (const Edit& v : values) {
            if (const auto stop = t_.substr(from, v.begin - from).find_first_of("/?#");
                stop != std::string_view::npos) {
                masked_end = from + stop;
                break;
            }
            from = v.end;
        }
        if (masked_end == t_.size())
            masked_end = std::min(t_.find_first_of("/?#", from), t_.size());
        at = last_at_before(masked_end, values);
        if (at != std::string_view::npos) {
            edits_.push_back({0, at, kUserInfoMark});
            regions_.push_back({0, at + 1, {}});
        }
    }

    // The last '@' before `end` outside URLs and `values` (sorted); npos when none.
    std::size_t last_at_before(std::size_t end, const std::vector<Edit>& values) {
        std::size_t at = end;
        for (;;) {
            at = t_.substr(0, at).rfind('@');
            if (at == std::string_view::npos)
                return at;
            const auto v =
                std::upper_bound(values.begin(), values.end(), at,
                                 [](std::size_t p, const Edit& e) { return p < e.begin; });
            const bool in_value = v != values.begin() && at < std::prev(v)->end;
            if (!in_value && !in_region(at))
                return at;
        }
    }

    // The same in free text, where it needs more to be told from other words with ':' and '@':
    // a user name, a host that reads as one (a port, a domain, an IP address), and a word
    // boundary around it: "using proxy bob:pw@proxy.test:3128", "HTTPS_PROXY=bob:pw@p:8080".
    void schemeless_in_text() {
        // What the other patterns hide is read as the mark it becomes (no boundary, ':' or '@' of
        // its own), so that the masked text reads as this one.
        std::vector<Edit> masks = edits_;
        std::sort(masks.begin(), masks.end(),
                  [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        std::size_t m = 0;
        std::size_t word = 0;
        std::size_t colon = std::string_view::npos;
        bool at_in_user = false;  // an '@' before the word's first ':'
        bool only_marks = true;   // the word so far is masked (user information masked already)
        std::size_t marks = 0;
        RegionCursor urls(regions_);
        for (std::size_t i = 0; i < t_.size(); ++i) {
            bool skipped = false;
            while (m < masks.size() && masks[m].begin <= i) {
                if (masks[m].end > i) {
                    i = masks[m].end;
                    skipped = true;
                }
                marks += kValueMark.size();
                ++m;
            }
            if (skipped) {
                --i;
                continue;
            }
            const char c = t_[i];
            if (is_word_boundary(c)) {
                word = i + 1;
                colon = std::string_view::npos;
                at_in_user = false;
                only_marks = true;
                marks = 0;
            } else if (c == '*') {
                ++marks;
            } else if (c == ':') {
                only_marks = false;
                if (colon == std::string_view::npos)
                    colon = i;
            } else if (c == '@') {
                const bool masked = only_marks && marks >= kValueMark.size();
                const bool user =
                    masked || (colon != std::string_view::npos && colon > word && !at_in_user &&
                               !is_schemeless_scheme(t_.substr(word, colon - word)));
                if (user && !urls.inside(i) && host_after(i + 1) != 0)
                    edits_.push_back({word, i, kUserInfoMark});
                at_in_user = at_in_user || colon == std::string_view::npos;
                only_marks = false;
            } else {
                only_marks = false;
            }
        }
    }

    // The end of a host (and port) that starts at `from` and reads as a proxy's or server's
    // address, followed by the end of a word; 0 when there is none.
    std::size_t host_after(std::size_t from) const {
        std::size_t i = from;
        bool ipv6 = false;
        bool held = false;  // a held value where the host stands may have been one
        if (in_held(i)) {
            while (in_held(i))
                i = mark_end(i);
            while (i < t_.size() &&
                   (is_alnum(t_[i]) || t_[i] == '.' || t_[i] == '-' || t_[i] == '_'))
                ++i;
            held = true;
        } else if (i < t_.size() && t_[i] == '[') {
            // An IPv6 address (with a zone): what a mask could stand inside is none.
            std::size_t close = i + 1;
            while (
                close < t_.size() && close - i <= 64 &&
                (is_alnum(t_[close]) || t_[close] == ':' || t_[close] == '.' || t_[close] == '%'))
                ++close;
            if (close >= t_.size() || t_[close] != ']' || close - i > 64)
                return 0;
            i = close + 1;
            ipv6 = true;
        } else {
            while (i < t_.size() && (is_alnum(t_[i]) || t_[i] == '.' || t_[i] == '-' || t_[i] == '_'))
                ++i;
        }
        const std::string_view host = t_.substr(from, i - from);
        if (host.empty())
            return 0;
        bool port = false;
        if (i + 1 < t_.size() && t_[i] == ':' && t_[i + 1] >= '0' && t_[i + 1] <= '9') {
            ++i;
            while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9')
                ++i;
            port = true;
        }
        if (i < t_.size() && !is_word_boundary(t_[i]) && t_[i] != '?' && t_[i] != '#' &&
            t_[i] != ';' && t_[i] != '.' && t_[i] != ':')
            return 0;
        const auto dot = host.rfind('.');
        const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
        const bool named = dot != std::string_view::npos && std::any_of(last.begin(), last.end(), is_alpha);
        const bool ipv4 = std::count(host.begin(), host.end(), '.') == 3 &&
                          std::all_of(host.begin(), host.end(),
                                      [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
        const bool path = i < t_.size() && t_[i] == '/';
        return (port || path || ipv6 || named || ipv4 || held || equals_ci(host, "localhost")) ? i
                                                                                               : 0;
    }

    // The URL whose scheme ends at the ':' at `p`, if there is one.
    // Where the authority starts of a URL whose scheme ends at the ':' at `p` (the scheme's
    // start in `begin`); npos when no URL does.
    std::size_t authority_at(std::size_t p, std::size_t& begin) const {
        begin = p;
        while (begin > 0 && is_scheme_char(t_[begin - 1]))
            --begin;
        while (begin < p && !is_alpha(t_[begin]))
            ++begin;
        if (t_.substr(p, 3) == "://")
            return p + 3;
        const std::string_view scheme = t_.substr(begin, p - begin);
        static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws", "wss",
                                                                     "ftp"};
        if (std::none_of(kSpecial.begin(), kSpecial.end(),
                         [&](std::string_view s) { return equals_ci(scheme, s); }))
            return std::string_view::npos;
        std::size_t authority = p + 1;
        while (authority < t_.size() && (t_[authority] == '/' || t_[authority] == '\\'))
            ++authority;
        return authority;
    }

    void url_at(std::size_t p) {
        std::size_t begin;
        const std::size_t authority = authority_at(p, begin);
        if (authority == std::string_view::npos)
            return;
        // Where a URL parser ends the authority; in free text white space ends it too.
        std::size_t host = authority;
        std::size_t end = authority;
        const std::size_t limit = scan_limit(authority, t_.size());
        // A mark ends it too, but a held value's: what a mark hid may have ended it
        // ("{"u":"https://h","token":"a/b"}" masked is read as it was).
        while (end < limit && t_[end] != '/' && t_[end] != '?' && t_[end] != '#' &&
               (one_value_ || !is_space(t_[end])) &&
               (t_[end] != '*' || t_.substr(end, 3) != kValueMark || in_held(end))) {
            if (t_[end] == '@')
                host = end + 1;
            ++end;
        }
        charge(authority, end, t_.size());
        if (exhausted_)
            return;
        if (host > authority)
            edits_.push_back({authority, host - 1, kUserInfoMark});
        const std::size_t url_end = end_of_url(host);
        if (exhausted_)
            return;
        regions_.push_back({begin, std::max(url_end, host), {}});
        query(host, url_end);
    }

    // Where the rest of a URL ends in free text: white space, a quote (the URL stood in a quoted
    // or escaped text) or a character a URL never holds as it is.
    std::size_t end_of_url(std::size_t from) {
        if (one_value_)
            return t_.size();
        const std::size_t limit = scan_limit(from, t_.size());
        std::size_t i = from;
        while (i < limit && !is_space(t_[i]) && !is_quote(t_[i]) && t_[i] != '<' &&
               t_[i] != '>' && t_[i] != '`' && !escaped_quote_at(t_, i))
            ++i;
        charge(from, i, t_.size());
        return i;
    }

    // The query and the fragment of the URL whose host starts at `host`; `url_end` is where the
    // URL ends. Both may carry parameters ("#access_token=..."), split at '&' or ';'.
    void query(std::size_t host, std::size_t url_end) {
        const std::size_t limit = scan_limit(host, url_end);
        charge(host, limit, url_end);
        if (exhausted_)
            return;
        queries_.push_back({host, limit, {}});
    }

    // The queries and fragments of the addresses (what follows each host), once all user
    // information is known, and each after those of the addresses before it: a mark holds no '?',
    // '#', '&', ';' or '=', so neither may what it hides.
    void all_parameters() {
        for (const Edit& e : edits_)
            add_opaque(e);
        for (const Edit& rest : queries_) {
            const std::size_t hash = next_of(rest.begin, rest.end, "#");
            const std::size_t question = next_of(rest.begin, hash, "?");
            if (question < hash)
                parameters(question + 1, hash);
            if (hash < rest.end)
                parameters(hash + 1, rest.end);
        }
    }

    // Kept apart from one another: spans that overlap become one.
    void add_opaque(Edit e) {
        auto it = opaque_.lower_bound(Edit{e.begin, e.begin, {}});
        if (it != opaque_.begin() && std::prev(it)->end >= e.begin)
            --it;
        while (it != opaque_.end() && it->begin <= e.end) {
            e.begin = std::min(e.begin, it->begin);
            e.end = std::max(e.end, it->end);
            it = opaque_.erase(it);
        }
        opaque_.insert(e);
    }

    // The first of `chars` (one or two) in [from, to) outside what is masked already; `to` when
    // none.
    std::size_t next_of(std::size_t from, std::size_t to, std::string_view chars) const {
        if (opaque_.empty()) {
            const std::string_view span = t_.substr(from, to - from);
            const auto at = std::min(span.find(chars.front()), span.find(chars.back()));
            return at == std::string_view::npos ? to : from + at;
        }
        auto o = opaque_.lower_bound(Edit{from, from, {}});
        if (o != opaque_.begin() && std::prev(o)->end > from)
            --o;
        for (std::size_t i = from; i < to;) {
            while (o != opaque_.end() && o->end <= i)
                ++o;
            if (o != opaque_.end() && o->begin <= i) {
                i = o->end;
                continue;
            }
            // Not chars.find: memchr for each byte costs more than the two tests.
            if (t_[i] == chars.front() || t_[i] == chars.back())
                return i;
            ++i;
        }
        return to;
    }

    void parameters(std::size_t start, std::size_t end) {
        while (start < end) {
            const std::size_t sep = next_of(start, end, "&;");
            const std::size_t eq = next_of(start, sep, "=");
            if (eq + 1 < sep && looks_secret_key(percent_decode(t_.substr(start, eq - start))) &&
                !kept(eq + 1, sep)) {
                edits_.push_back({eq + 1, sep, kValueMark});
                add_opaque(edits_.back());
            }
            start = sep + 1;
        }
    }

    // Asks whether positions, in increasing order, lie inside one of `regions` (sorted by start).
    class RegionCursor {
      public:
        explicit RegionCursor(const std::vector<Edit>& regions) : regions_(regions) {}
        bool inside(std::size_t p) {
            while (next_ < regions_.size() && regions_[next_].begin <= p)
                reach_ = std::max(reach_, regions_[next_++].end);
            return p < reach_;
        }

      private:
        const std::vector<Edit>& regions_;
        std::size_t next_ = 0;
        std::size_t reach_ = 0;
    };

    void pairs(std::vector<Edit>& out) {
        RegionCursor regions(regions_);
        std::size_t p = find_separator(t_, 0);
        while (p != std::string_view::npos) {
            std::size_t next = p + 1;
            if (!regions.inside(p)) {
                if (auto value_end = pair_at(p, out))
                    next = std::max(next, value_end);
            }
            p = find_separator(t_, next);
        }
    }

    // The name before the separator at `p` (with optional spaces and an optional quote, escaped or
    // not, between them); masks its value when the name looks secret. The value's end, or 0.
    std::size_t pair_at(std::size_t p, std::vector<Edit>& out) {
        if (t_[p] == ':' && ((p + 1 < t_.size() && t_[p + 1] == ':') || (p > 0 && t_[p - 1] == ':')))
            return 0;  // a path of names ("a::b"), not a pair
        std::size_t j = p;
        while (j > 0 && is_blank(t_[j - 1]))
            --j;
        if (j > 0 && is_quote(t_[j - 1])) {
            --j;
            if (j > 0 && t_[j - 1] == '\\')
                --j;
        }
        const std::size_t name_end = j;
        while (j > 0 && (is_name_char(t_[j - 1]) || t_[j - 1] == '*'))
            --j;
        const std::string_view name = t_.substr(j, name_end - j);
        if (name.empty() || !looks_secret_key(name))
            return 0;

        std::size_t v = p + 1;
        while (const std::size_t n = blank_at(t_, v))
            v += n;
        if (t_.substr(v, 5) == "Some(")
            v += 5;
        const auto [begin, value_end] = value_at(v, contains_ci(name, "cookie"));
        if (begin == value_end || kept(begin, value_end))
            return 0;
        const std::size_t end = past_regions(value_end);
        out.push_back({begin, end, kValueMark});
        return end;
    }

    // A value left as it is: one that already holds "***" (not a held value's), true, false,
    // None and null.
    bool kept(std::size_t begin, std::size_t end) const {
        return is_kept_value(t_.substr(begin, end - begin)) && !holds_held(begin, end);
    }

    bool holds_held(std::size_t begin, std::size_t end) const {
        const auto h = std::lower_bound(held_.begin(), held_.end(), end,
                                        [](const Edit& e, std::size_t p) { return e.begin < p; });
        return h != held_.begin() && std::prev(h)->end > begin;
    }

    bool in_held(std::size_t p) const { return mark_end(p) != p; }

    // The end of the held mark at `p`, or `p` when there is none.
    std::size_t mark_end(std::size_t p) const {
        const auto h = std::upper_bound(held_.begin(), held_.end(), p,
                                        [](std::size_t q, const Edit& e) { return q < e.begin; });
        return h != held_.begin() && p < std::prev(h)->end ? std::prev(h)->end : p;
    }

    void index_regions() {
        std::sort(regions_.begin(), regions_.end(),
                  [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        reach_.clear();
    }

    // The furthest end of regions_[0..k] (built when first asked, after index_regions).
    std::size_t reach(std::size_t k) {
        if (reach_.size() != regions_.size()) {
            reach_.resize(regions_.size());
            std::size_t far = 0;
            for (std::size_t i = 0; i < regions_.size(); ++i)
                reach_[i] = far = std::max(far, regions_[i].end);
        }
        return reach_[k];
    }

    bool in_region(std::size_t p) {
        const auto k = static_cast<std::size_t>(
            std::upper_bound(regions_.begin(), regions_.end(), p,
                             [](std::size_t q, const Edit& r) { return q < r.begin; }) -
            regions_.begin());
        return k > 0 && reach(k - 1) > p;
    }

    // A value that ends inside an address runs to the address's end: masked up to a place inside
    // it, the address's start would join what follows into something read anew.
    std::size_t past_regions(std::size_t end) {
        for (;;) {
            const auto k = static_cast<std::size_t>(
                std::lower_bound(regions_.begin(), regions_.end(), end,
                                 [](const Edit& r, std::size_t p) { return r.begin < p; }) -
                regions_.begin());
            if (k == 0 || reach(k - 1) <= end)
                return end;
            end = reach(k - 1);
        }
    }

    // The value that starts at `v`: quoted to its closing quote, else a bare word, or for a
    // cookie header the rest of the line ("a=1; b=2"). After an HTTP scheme word ("Bearer
    // <token>") the value is the word after it.
    std::pair<std::size_t, std::size_t> value_at(std::size_t v, bool cookie) {
        if (v < t_.size() && (is_quote(t_[v]) || escaped_quote_at(t_, v))) {
            const bool escaped = t_[v] == '\\';
            const std::size_t begin = v + (escaped ? 2 : 1);
            return {begin, closing_quote(begin, t_[begin - 1], escaped)};
        }
        if (cookie) {
            std::size_t end = v;
            while (end < t_.size() && t_[end] != '\n' && t_[end] != '\r' && !is_quote(t_[end]) &&
                   !escaped_quote_at(t_, end))
                ++end;
            return {v, end};
        }
        const std::size_t end = bare_value_end(v);
        static constexpr std::array<std::string_view, 4> kSchemes = {"bearer", "basic", "token",
                                                                     "digest"};
        const std::string_view word = t_.substr(v, end - v);
        std::size_t next = end;
        while (const std::size_t n = blank_at(t_, next))
            next += n;
        if (next > end && next < t_.size() && !is_space(t_[next]) &&
            std::any_of(kSchemes.begin(), kSchemes.end(),
                        [&](std::string_view s) { return equals_ci(word, s); }))
            return {next, bare_value_end(next)};
        return {v, end};
    }

    static bool contains_ci(std::string_view text, std::string_view lower_word) {
        for (std::size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
            if (starts_ci(text.substr(i), lower_word))
                return true;
        }
        return false;
    }

    // "--api-key <value>" in free text, also as a list prints it ("'--token', 'x'"): the word
    // after a secret-looking long flag. A value that is a flag itself is not taken.
    void flags() {
        RegionCursor regions(regions_);
        for (std::size_t i = t_.find("--"); i != std::string_view::npos; i = t_.find("--", i + 2)) {
            if (regions.inside(i))
                continue;
            const bool quoted = i > 0 && is_quote(t_[i - 1]);
            if (i > 0 && !quoted && !is_space(t_[i - 1]) && t_[i - 1] != '[' && t_[i - 1] != '(' &&
                t_[i - 1] != ',')
                continue;
            std::size_t name_end = i + 2;
            while (name_end < t_.size() && (is_name_char(t_[name_end]) || t_[name_end] == '*'))
                ++name_end;
            const std::string_view name = t_.substr(i + 2, name_end - i - 2);
            if (name.empty() || !looks_secret_key(name))
                continue;
            std::size_t v = name_end;
            if (quoted && v < t_.size() && t_[v] == t_[i - 1])
                ++v;
            const bool comma = v < t_.size() && t_[v] == ',';
            if (comma)
                ++v;
            const std::size_t gap = v;
            while (v < t_.size() && is_blank(t_[v]))
                ++v;
            if ((v == gap && !comma) || v >= t_.size() || t_[v] == '-' ||
                (is_quote(t_[v]) && v + 1 < t_.size() && t_[v + 1] == '-'))
                continue;
            const auto [begin, value_end] = value_at(v, false);
            const std::size_t end = past_regions(value_end);
            if (begin < value_end && !kept(begin, value_end))
                edits_.push_back({begin, end, kValueMark});
            i = std::max(i, end > 2 ? end - 2 : i);
        }
    }

    // The end of a quoted value. In a text escaped once more (a JSON text in a debug form), a quote
    // is closing after one backslash, and a quote of the inner text's own after three. Asked again
    // from inside the span of its last answer (values that hold "***" are read past), it gives
    // the same end: no text is read twice.
    std::size_t closing_quote(std::size_t from, char quote, bool escaped) {
        auto& memo = quote_memo_[(quote == '"' ? 0 : 2) + (escaped ? 1 : 0)];
        if (memo.valid && from >= memo.from && from <= memo.end)
            return memo.end;
        std::size_t i = from;
        std::size_t end = t_.size();
        while (i < t_.size()) {
            if (t_[i] != '\\') {
                if (!escaped && t_[i] == quote) {
                    end = i;
                    break;
                }
                ++i;
                continue;
            }
            std::size_t run = 0;
            while (i + run < t_.size() && t_[i + run] == '\\')
                ++run;
            if (escaped && i + run < t_.size() && t_[i + run] == quote) {
                if (run % 4 == 1) {
                    end = i + run - 1;
                    break;
                }
                i += run + 1;
            } else {
                // Unescaped, an odd backslash escapes the character after the run.
                i += (!escaped && run % 2 == 1) ? run + 1 : run;
            }
        }
        memo = {true, from, end};
        return end;
    }

    // The end of a bare value: every start inside one run ends where the run does.
    std::size_t bare_value_end(std::size_t from) {
        if (bare_memo_.valid && from >= bare_memo_.from && from <= bare_memo_.end)
            return bare_memo_.end;
        std::size_t i = from;
        while (i < t_.size()) {
            const char c = t_[i];
            if (is_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == '}' ||
                c == ')' || c == ']' || escaped_quote_at(t_, i))
                break;
            ++i;
        }
        bare_memo_ = {true, from, i};
        return i;
    }

    struct Memo {
        bool valid = false;
        std::size_t from = 0;
        std::size_t end = 0;
    };

    std::string_view t_;
    bool one_value_;
    const std::vector<Edit>& held_;
    std::vector<Edit> edits_;
    std::vector<Edit> regions_;  // addresses and user information: their ':' and '=' are no pairs
    std::vector<std::size_t> reach_;  // the furthest end of regions_[0..i]
    std::vector<Edit> queries_;       // queries and fragments of addresses, read after them
    struct ByBegin {
        bool operator()(const Edit& a, const Edit& b) const {
            return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
        }
    };
    std::set<Edit, ByBegin> opaque_;  // what is masked already, spans apart
    Memo bare_memo_;
    std::array<Memo, 4> quote_memo_{};
    std::size_t budget_ = budget_for(t_.size());
    bool exhausted_;
};

}  // namespace

bool looks_secret_key(std::string_view name) {
    // The name's last word decides ("api_key", "apiKey", "x-api-key", "client_secret"), so a
    // secret word that qualifies another ("token_limit", "keyCount", "primary_key_id") or stands
    // inside one ("keyboard", "monkey", "bypass", "author") does not count. Trailing digits and
    // numbers are no word ("oauth2", "API_KEY_2"). Long secret words also end an unsplit word
    // ("PGPASSWORD", "accesstoken"), which the short ones cannot ("hotkey", "compass"). A '*' is
    // part of a word: a mask inside a name leaves a word no secret word is. The shell's PWD holds
    // a directory.
    std::size_t end = name.size();
    while (end > 0 && !is_alpha(name[end - 1]) && name[end - 1] != '*')
        --end;
    if (end == 0 || name == "PWD")
        return false;
    const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
    std::size_t begin = end;
    while (begin > 0 && (is_alpha(name[begin - 1]) || name[begin - 1] == '*'))
        --begin;
    // Where a case change starts the last word: "apiKey", "APIKey", "keyCOUNT".
    for (std::size_t k = end - 1; k > begin; --k) {
        const char c = name[k];
        const char before = name[k - 1];
        const bool next_lower = k + 1 < end && is_lower(name[k + 1]);
        if (is_upper(c) && (is_lower(before) || (is_upper(before) && next_lower))) {
            begin = k;
            break;
        }
    }
    const std::string_view word = name.substr(begin, end - begin);
    const auto is = [&](std::string_view w) { return equals_ci(word, w); };
    const auto ends = [&](std::string_view w) {
        return word.size() >= w.size() && equals_ci(word.substr(word.size() - w.size()), w);
    };
    // By the last letter: most names are out after one test (branches, not a jump table, which
    // names of every letter keep mispredicting).
    const char last = lower(word.back());
    constexpr auto bit = [](char c) { return 1u << (c - 'a'); };
    constexpr unsigned kLast = bit('y') | bit('s') | bit('d') | bit('h') | bit('g') | bit('n') |
                               bit('t') | bit('e') | bit('l');
    if (last < 'a' || last > 'z' || (kLast & bit(last)) == 0)
        return false;
    if (last == 'y')
        return is("key") || ends("apikey") || ends("accesskey") || ends("secretkey") ||
               ends("privatekey");
    if (last == 's')
        return is("keys") || is("pass") || ends("secrets") || ends("passwords") ||
               ends("cookies") || ends("credentials");
    if (last == 'd')
        return is("pwd") || ends("password") || ends("passwd");
    if (last == 'h')
        return is("auth") || is("oauth");
    if (last == 'n')
        return ends("token") || ends("authorization");
    if (last == 'e')
        return ends("passphrase") || ends("cookie") || ends("signature");
    return is("sig") || ends("secret") || ends("credential");
}

namespace {

// Overlapping and touching edits become one ("****" when one of them is user information, which
// reads as such again); one that covers only '*' is dropped (a mark masked again stays the same).
std::vector<Edit> merged(std::string_view text, std::vector<Edit>& edits) {
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::vector<Edit> out;
    for (std::size_t i = 0; i < edits.size();) {
        Edit e = edits[i++];
        // Touching edits too: two marks side by side would read as a new, longer one.
        while (i < edits.size() && edits[i].begin <= e.end) {
            e.end = std::max(e.end, edits[i].end);
            if (edits[i].mark == kUserInfoMark)
                e.mark = kUserInfoMark;
            ++i;
        }
        const std::string_view covered = text.substr(e.begin, e.end - e.begin);
        if (covered.size() < kValueMark.size() ||
            covered.find_first_not_of('*') != std::string_view::npos)
            out.push_back(e);
    }
    return out;
}

// False, with `out` untouched, when the edits leave the text as it was.
bool write_masked(std::string_view text, std::vector<Edit>& edits, std::string& out) {
    const std::vector<Edit> groups = merged(text, edits);
    if (groups.empty())
        return false;
    std::string result;
    result.reserve(text.size());
    std::size_t done = 0;
    for (const auto& e : groups) {
        result.append(text.substr(done, e.begin - done));
        result.append(e.mark);
        done = e.end;
    }
    result.append(text.substr(done));
    out = std::move(result);
    return true;
}

void add_known_secrets(std::string_view text, std::vector<Edit>& edits) {
    if (!any_known_secrets())
        return;
    std::vector<SecretSpan> spans;
    known_secret_spans(text, spans);
    for (const auto& s : spans)
        edits.push_back({s.begin, s.end, kValueMark});
}

struct Found {
    std::vector<Edit> edits;
    std::size_t used = 0;  // the most any scan's budget was drawn on
};

// `spent`: read as past the hostile-input budget.
Found find_all(std::string_view text, bool one_value, bool spent) {
    Found f;
    const auto patterns = [&](std::string_view t, const std::vector<Edit>& held) {
        Masker m(t, one_value, held, spent);
        std::vector<Edit> out;
        m.edits(out);
        f.used = std::max(f.used, m.used());
        return out;
    };
    add_known_secrets(text, f.edits);
    std::vector<Edit> plain = patterns(text, no_edits());
    if (f.edits.empty()) {
        f.edits = std::move(plain);
        return f;
    }
    // What the patterns find in the text as it stands is masked together with the held values
    // (a held value may hide what makes a secret one: its name, its separator, its host); the
    // patterns then read the text with all of these masked, as a masked text will read, finding
    // what the held values hid (a space or a '#' that ended an address, a value around them).
    f.edits.insert(f.edits.end(), plain.begin(), plain.end());
    const std::vector<Edit> held = merged(text, f.edits);
    if (held.empty())
        return f;
    // The text as it reads with those masked, the patterns' finds in its own places.
    std::string masked;
    masked.reserve(text.size());
    std::vector<Edit> marks;  // where each held mark stands in `masked`
    std::size_t done = 0;
    for (const auto& h : held) {
        masked.append(text.substr(done, h.begin - done));
        marks.push_back({masked.size(), masked.size() + kValueMark.size(), kValueMark});
        masked.append(kValueMark);
        done = h.end;
    }
    masked.append(text.substr(done));
    // A place in `masked` in the text: one inside a mark stands for all the value it hides.
    const auto place = [&](std::size_t p, bool end) -> std::size_t {
        const auto k = static_cast<std::size_t>(
            std::upper_bound(marks.begin(), marks.end(), p,
                             [](std::size_t q, const Edit& m) { return q < m.begin; }) -
            marks.begin());
        if (k == 0)
            return p;
        const Edit& h = held[k - 1];
        if (end ? p == marks[k - 1].begin : p < marks[k - 1].end)
            return h.begin;
        if (end && p <= marks[k - 1].end)
            return h.end;
        return p - marks[k - 1].end + h.end;
    };
    for (const auto& e : patterns(masked, marks))
        f.edits.push_back({place(e.begin, false), place(e.end, true), e.mark});
    return f;
}

// The edits one pass writes. A text whose scans drew on more than half the budget the masked text
// will have (nested addresses, hostile input) is read once more masked: if that would change it,
// where the scans ran short of their budget, it is masked in the budget's own form instead, which
// stays as it is.
std::vector<Edit> final_edits(std::string_view text, bool one_value) {
    Found f = find_all(text, one_value, false);
    std::string masked;
    const bool changed = !f.edits.empty() && write_masked(text, f.edits, masked);
    const std::string_view result = changed ? std::string_view(masked) : text;
    if (f.used <= budget_for(result.size()) / 2)
        return std::move(f.edits);
    Found again = find_all(result, one_value, false);
    std::string twice;
    if (again.edits.empty() || !write_masked(result, again.edits, twice))
        return std::move(f.edits);
    return find_all(text, one_value, true).edits;
}

bool mask_once(std::string_view text, bool one_value, std::string& out) {
    std::vector<Edit> edits = final_edits(text, one_value);
    return !edits.empty() && write_masked(text, edits, out);
}

}  // namespace

bool mask_known_secrets_to(std::string_view text, std::string& out) {
    std::vector<Edit> edits;
    add_known_secrets(text, edits);
    return !edits.empty() && write_masked(text, edits, out);
}

bool mask_secrets_in_line_to(std::string_view text, std::string& out) {
    return mask_once(text, false, out);
}

std::vector<SecretSpan> secret_spans_in_line(std::string_view text) {
    std::vector<Edit> edits = final_edits(text, false);
    std::vector<SecretSpan> out;
    for (const auto& e : merged(text, edits))
        out.push_back({e.begin, e.end});
    return out;
}

std::string mask_secrets_in_line(std::string_view text) {
    std::string out;
    if (!mask_secrets_in_line_to(text, out))
        out.assign(text);
    return out;
}

bool reads_as_address(std::string_view value) {
    if (value.find("://") != std::string_view::npos)
        return true;
    const auto userinfo = value.substr(0, value.rfind('@'));
    return userinfo.size() < value.size() && userinfo.find(':') != std::string_view::npos &&
           userinfo.find('/') == std::string_view::npos;
}

std::vector<std::string> secrets_in_address(std::string_view value) {
    return Masker(value, true).hidden();
}

std::vector<std::string> address_secrets(std::string_view value) {
    return reads_as_address(value) ? secrets_in_address(value) : std::vector<std::string>{};
}

std::string mask_secrets_in_address(std::string_view text) {
    std::string out;
    if (!mask_once(text, true, out))
        out.assign(text);
    return out;
}

}  // namespace base
