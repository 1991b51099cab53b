#include "base/util/secret_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/util/hex.hpp"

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

class Masker {
  public:
    Masker(std::string_view text, bool one_value) : t_(text), one_value_(one_value) {}

    bool run(std::string& out) {
        if (!find())
            return false;
        write(out);
        return true;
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
        if (std::none_of(t_.begin(), t_.end(),
                         [](char c) { return c == ':' || c == '=' || c == '@'; }))
            return false;
        if (one_value_)
            schemeless_user_information();
        for (std::size_t p = t_.find(':'); p != std::string_view::npos && !exhausted_;
             p = t_.find(':', p + 1))
            url_at(p);
        if (exhausted_) {
            // Addresses nested in each other's queries without end: everything after the first
            // place a secret could start is masked rather than read in quadratic time.
            const std::size_t first = static_cast<std::size_t>(
                std::find_if(t_.begin(), t_.end(),
                             [](char c) { return c == ':' || c == '=' || c == '@'; }) -
                t_.begin());
            edits_.assign(1, Edit{first + 1, t_.size(), kValueMark});
            return true;
        }
        pairs();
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
        const auto end = std::min(t_.find_first_of("/?#"), t_.size());
        const auto at = t_.substr(0, end).rfind('@');
        if (at == std::string_view::npos)
            return;
        edits_.push_back({0, at, kUserInfoMark});
        regions_.push_back({0, at, {}});
    }

    // The URL whose scheme ends at the ':' at `p`, if there is one.
    void url_at(std::size_t p) {
        std::size_t begin = p;
        while (begin > 0 && is_scheme_char(t_[begin - 1]))
            --begin;
        while (begin < p && !is_alpha(t_[begin]))
            ++begin;
        std::size_t authority;
        if (t_.substr(p, 3) == "://") {
            authority = p + 3;
        } else {
            const std::string_view scheme = t_.substr(begin, p - begin);
            static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws",
                                                                         "wss", "ftp"};
            if (std::none_of(kSpecial.begin(), kSpecial.end(),
                             [&](std::string_view s) { return equals_ci(scheme, s); }))
                return;
            authority = p + 1;
            while (authority < t_.size() && (t_[authority] == '/' || t_[authority] == '\\'))
                ++authority;
        }
        // Where a URL parser ends the authority; in free text white space ends it too.
        std::size_t host = authority;
        std::size_t end = authority;
        const std::size_t limit = scan_limit(authority, t_.size());
        while (end < limit && t_[end] != '/' && t_[end] != '?' && t_[end] != '#' &&
               (one_value_ || !is_space(t_[end]))) {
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

    // The query of the URL whose host starts at `host`; `url_end` is where the URL ends.
    void query(std::size_t host, std::size_t url_end) {
        const std::size_t limit = scan_limit(host, url_end);
        charge(host, limit, url_end);
        const std::string_view rest = t_.substr(host, limit - host);
        const auto question = rest.find('?');
        if (exhausted_ || question == std::string_view::npos)
            return;
        const std::size_t end = host + std::min(rest.find('#', question), rest.size());
        std::size_t start = host + question + 1;
        while (start < end) {
            const std::size_t amp = start + std::min(t_.substr(start, end - start).find('&'),
                                                     end - start);
            const std::string_view pair = t_.substr(start, amp - start);
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && eq + 1 < pair.size() &&
                looks_secret_key(percent_decode(pair.substr(0, eq))) &&
                !is_kept_value(pair.substr(eq + 1)))
                edits_.push_back({start + eq + 1, amp, kValueMark});
            start = amp + 1;
        }
    }

    // Asked in increasing order of `p`; regions come in increasing order of their start.
    bool in_region(std::size_t p) {
        while (next_region_ < regions_.size() && regions_[next_region_].begin <= p)
            regions_reach_ = std::max(regions_reach_, regions_[next_region_++].end);
        return p < regions_reach_;
    }

    void pairs() {
        std::size_t p = find_separator(t_, 0);
        while (p != std::string_view::npos) {
            std::size_t next = p + 1;
            if (!in_region(p)) {
                if (auto value_end = pair_at(p))
                    next = std::max(next, value_end);
            }
            p = find_separator(t_, next);
        }
    }

    // The name before the separator at `p` (with optional spaces and an optional quote, escaped or
    // not, between them); masks its value when the name looks secret. The value's end, or 0.
    std::size_t pair_at(std::size_t p) {
        if (t_[p] == ':' && ((p + 1 < t_.size() && t_[p + 1] == ':') || (p > 0 && t_[p - 1] == ':')))
            return 0;  // a path of names ("a::b"), not a pair
        std::size_t j = p;
        while (j > 0 && t_[j - 1] == ' ')
            --j;
        if (j > 0 && is_quote(t_[j - 1])) {
            --j;
            if (j > 0 && t_[j - 1] == '\\')
                --j;
        }
        const std::size_t name_end = j;
        while (j > 0 && is_name_char(t_[j - 1]))
            --j;
        if (j == name_end || !looks_secret_key(t_.substr(j, name_end - j)))
            return 0;

        std::size_t v = p + 1;
        while (v < t_.size() && t_[v] == ' ')
            ++v;
        if (t_.substr(v, 5) == "Some(")
            v += 5;
        std::size_t begin = v;
        std::size_t end;
        if (v < t_.size() && (is_quote(t_[v]) || escaped_quote_at(t_, v))) {
            const bool escaped = t_[v] == '\\';
            begin = v + (escaped ? 2 : 1);
            end = closing_quote(begin, t_[begin - 1], escaped);
        } else {
            end = bare_value_end(v);
            // "Bearer <token>": the scheme word is not the secret, what follows it is.
            static constexpr std::array<std::string_view, 4> kSchemes = {"bearer", "basic",
                                                                         "token", "digest"};
            const std::string_view word = t_.substr(v, end - v);
            if (end + 1 < t_.size() && t_[end] == ' ' && !is_space(t_[end + 1]) &&
                std::any_of(kSchemes.begin(), kSchemes.end(),
                            [&](std::string_view s) { return equals_ci(word, s); })) {
                begin = end + 1;
                end = bare_value_end(begin);
            }
        }
        const std::string_view value = t_.substr(begin, end - begin);
        if (value.empty() || is_kept_value(value))
            return 0;
        edits_.push_back({begin, end, kValueMark});
        return end;
    }

    // The end of a quoted value. In a text escaped once more (a JSON text in a debug form), a quote
    // is closing after one backslash, and a quote of the inner text's own after three.
    std::size_t closing_quote(std::size_t from, char quote, bool escaped) const {
        std::size_t i = from;
        while (i < t_.size()) {
            if (t_[i] != '\\') {
                if (!escaped && t_[i] == quote)
                    return i;
                ++i;
                continue;
            }
            std::size_t run = 0;
            while (i + run < t_.size() && t_[i + run] == '\\')
                ++run;
            if (escaped && i + run < t_.size() && t_[i + run] == quote) {
                if (run % 4 == 1)
                    return i + run - 1;
                i += run + 1;
            } else {
                // Unescaped, an odd backslash escapes the character after the run.
                i += (!escaped && run % 2 == 1) ? run + 1 : run;
            }
        }
        return t_.size();
    }

    std::size_t bare_value_end(std::size_t from) const {
        std::size_t i = from;
        while (i < t_.size()) {
            const char c = t_[i];
            if (is_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == '}' ||
                c == ')' || c == ']' || escaped_quote_at(t_, i))
                break;
            ++i;
        }
        return i;
    }

    // Overlapping edits become one that covers both.
    void write(std::string& out) {
        std::sort(edits_.begin(), edits_.end(),
                  [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        std::string result;
        result.reserve(t_.size());
        std::size_t done = 0;
        for (std::size_t i = 0; i < edits_.size();) {
            Edit e = edits_[i++];
            while (i < edits_.size() && edits_[i].begin < e.end) {
                e.end = std::max(e.end, edits_[i].end);
                ++i;
            }
            result.append(t_.substr(done, e.begin - done));
            result.append(e.mark);
            done = e.end;
        }
        result.append(t_.substr(done));
        out = std::move(result);
    }

    std::string_view t_;
    bool one_value_;
    std::vector<Edit> edits_;
    std::vector<Edit> regions_;  // URLs and user information: their ':' and '=' are no pairs
    std::size_t next_region_ = 0;
    std::size_t regions_reach_ = 0;
    std::size_t budget_ = 8 * t_.size() + 4096;
    bool exhausted_ = false;
};

}  // namespace

bool looks_secret_key(std::string_view name) {
    // One list for names in texts, JSON keys, arguments and URL query parameters: "key", "token",
    // "secret", "password", "auth", "credential", and "sig" ("signature", "X-Amz-Signature") but
    // for "signal" (an exit signal is no secret and is logged everywhere). One pass, as this runs
    // for the name before every separator of every log record.
    for (std::size_t i = 0; i + 3 <= name.size(); ++i) {
        const char c = lower(name[i]);
        if (c != 'k' && c != 't' && c != 's' && c != 'p' && c != 'a' && c != 'c')
            continue;
        const std::string_view rest = name.substr(i);
        switch (c) {
            case 'k':
                if (starts_ci(rest, "key"))
                    return true;
                break;
            case 't':
                if (starts_ci(rest, "token"))
                    return true;
                break;
            case 's':
                if (starts_ci(rest, "secret") || (starts_ci(rest, "sig") && !starts_ci(rest, "signal")))
                    return true;
                break;
            case 'p':
                if (starts_ci(rest, "password"))
                    return true;
                break;
            case 'a':
                if (starts_ci(rest, "auth"))
                    return true;
                break;
            case 'c':
                if (starts_ci(rest, "credential"))
                    return true;
                break;
            default:
                break;
        }
    }
    return false;
}

namespace {

// A mask can join two pieces of text into what reads as a new address or pair (a value that
// swallowed the slashes ending an authority): masked again until nothing changes, a few rounds
// at most, so the result reads as masked however it is read.
bool mask_until_settled(std::string_view text, bool one_value, std::string& out) {
    constexpr int kRounds = 4;
    if (!Masker(text, one_value).run(out))
        return false;
    std::string next;
    for (int round = 1; round < kRounds && Masker(out, one_value).run(next); ++round)
        out.swap(next);
    return true;
}

}  // namespace

bool mask_secrets_in_line_to(std::string_view text, std::string& out) {
    return mask_until_settled(text, false, out);
}

std::string mask_secrets_in_line(std::string_view text) {
    std::string out;
    if (!mask_secrets_in_line_to(text, out))
        out.assign(text);
    return out;
}

std::vector<std::string> secrets_in_address(std::string_view value) {
    return Masker(value, true).hidden();
}

std::string mask_secrets_in_address(std::string_view text) {
    std::string out;
    if (!mask_until_settled(text, true, out))
        out.assign(text);
    return out;
}

}  // namespace base
