#include "base/util/known_secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/util/hex.hpp"

namespace base {
namespace {

void wipe(std::string& s) noexcept {
    // The value is gone from the set: its bytes are not left behind in freed memory either.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// As encodeURIComponent writes it, with upper- or lower-case digits, or with '+' for a space as
// forms and query strings write it.
std::string percent_encoded(std::string_view v, bool upper, bool plus_for_space) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ' && plus_for_space) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// As a JSON string's content.
std::string json_escaped(std::string_view v) {
    static constexpr std::string_view kShort = "\"\"\\\\\nn\rr\tt\bb\ff";  // char, letter
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        std::size_t at = 0;
        while (at < kShort.size() && kShort[at] != ch)
            at += 2;
        if (at < kShort.size()) {
            out.push_back('\\');
            out.push_back(kShort[at + 1]);
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool acceptable(std::string_view v) {
    return v.size() >= kMinKnownSecretBytes && v.size() <= kMaxKnownSecretBytes &&
           v.find('*') == std::string_view::npos;
}

// The forms a program may print a value in.
void add_forms(const std::string& value, std::set<std::string>& out) {
    std::vector<std::string> forms{value,
                                   percent_encoded(value, true, false),
                                   percent_encoded(value, false, false),
                                   percent_encoded(value, true, true),
                                   json_escaped(value),
                                   json_escaped(json_escaped(value))};
    if (value.find('%') != std::string::npos)
        forms.push_back(percent_decode(value));
    for (auto& f : forms) {
        if (acceptable(f) && !out.contains(f))
            out.insert(std::move(f));
        else
            wipe(f);
    }
}

// Aho-Corasick over bytes: the root's moves in a table, the others' in short sorted lists.
// Scanning is linear in the text (a fall back along the failure links is paid for by the moves
// that went down).
class Automaton {
  public:
    explicit Automaton(const std::set<std::string>& patterns) {
        nodes_.emplace_back();
        for (const auto& p : patterns) {
            std::uint32_t s = 0;
            for (const char ch : p) {
                const auto c = static_cast<unsigned char>(ch);
                std::uint32_t next = find(s, c);
                if (next == 0) {
                    next = static_cast<std::uint32_t>(nodes_.size());
                    nodes_.emplace_back();
                    nodes_[s].children.insert(
                        std::upper_bound(nodes_[s].children.begin(), nodes_[s].children.end(),
                                         Edge{c, 0}, by_byte),
                        Edge{c, next});
                    if (s == 0)
                        root_[c] = next;
                }
                s = next;
            }
            nodes_[s].out = static_cast<std::uint32_t>(p.size());
        }
        // Breadth first: a node's failure link points to a shallower node.
        std::vector<std::uint32_t> queue;
        for (const auto& e : nodes_[0].children)
            queue.push_back(e.to);
        for (std::size_t qi = 0; qi < queue.size(); ++qi) {
            const std::uint32_t s = queue[qi];
            for (const auto& e : nodes_[s].children) {
                std::uint32_t f = nodes_[s].fail;
                while (f != 0 && find(f, e.byte) == 0)
                    f = nodes_[f].fail;
                const std::uint32_t target = f == 0 ? root_[e.byte] : find(f, e.byte);
                nodes_[e.to].fail = target == e.to ? 0 : target;
                nodes_[e.to].out = std::max(nodes_[e.to].out, nodes_[nodes_[e.to].fail].out);
                queue.push_back(e.to);
            }
        }
    }

    Automaton(const Automaton&) = delete;
    Automaton& operator=(const Automaton&) = delete;

    ~Automaton() {
        // The trie spells the values out: cleared before its memory is given back.
        for (auto& n : nodes_) {
            for (auto& e : n.children)
                e = Edge{0, 0};
        }
        root_.fill(0);
    }

    bool mask(std::string_view text, std::string& out) const {
        struct Span {
            std::size_t begin;
            std::size_t end;
        };
        std::vector<Span> spans;
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            while (s != 0 && find(s, c) == 0)
                s = nodes_[s].fail;
            s = s == 0 ? root_[c] : find(s, c);
            if (const std::uint32_t len = nodes_[s].out; len != 0) {
                Span span{i + 1 - len, i + 1};
                // Ends come in order; a longer match may reach back over earlier spans.
                while (!spans.empty() && span.begin <= spans.back().end) {
                    span.begin = std::min(span.begin, spans.back().begin);
                    spans.pop_back();
                }
                spans.push_back(span);
            }
        }
        if (spans.empty())
            return false;
        std::string result;
        result.reserve(text.size());
        std::size_t done = 0;
        for (const auto& span : spans) {
            result.append(text.substr(done, span.begin - done));
            result.append("***");
            done = span.end;
        }
        result.append(text.substr(done));
        out = std::move(result);
        return true;
    }

  private:
    struct Edge {
        unsigned char byte;
        std::uint32_t to;
    };
    struct Node {
        std::vector<Edge> children;  // by byte
        std::uint32_t fail = 0;
        std::uint32_t out = 0;  // length of the longest value ending here, 0 for none
    };
    static bool by_byte(const Edge& a, const Edge& b) { return a.byte < b.byte; }

    std::uint32_t find(std::uint32_t s, unsigned char c) const {
        if (s == 0)
            return root_[c];
        const auto& ch = nodes_[s].children;
        if (ch.size() <= 8) {
            for (const auto& e : ch) {
                if (e.byte == c)
                    return e.to;
            }
            return 0;
        }
        auto it = std::lower_bound(ch.begin(), ch.end(), Edge{c, 0}, by_byte);
        return it != ch.end() && it->byte == c ? it->to : 0;
    }

    std::vector<Node> nodes_;
    std::array<std::uint32_t, 256> root_{};
};

// Leaked on purpose: records may be masked while the process exits.
struct Registry {
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::vector<std::string>> holds;
    std::shared_ptr<const Automaton> automaton;
    std::atomic<bool> any{false};

    // Caller holds `mu`.
    void rebuild() {
        std::set<std::string> patterns;
        for (const auto& [id, values] : holds) {
            for (const auto& v : values)
                add_forms(v, patterns);
        }
        automaton = patterns.empty() ? nullptr : std::make_shared<const Automaton>(patterns);
        for (auto node = patterns.begin(); node != patterns.end();) {
            auto handle = patterns.extract(node++);
            wipe(handle.value());
        }
        any.store(automaton != nullptr, std::memory_order_relaxed);
    }
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<const Automaton> current() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.automaton;
}

}  // namespace

SecretHold::SecretHold(const std::vector<std::string>& values) {
    add(values);
}

SecretHold::SecretHold(SecretHold&& other) noexcept : id_(other.id_) {
    other.id_ = 0;
}

SecretHold& SecretHold::operator=(SecretHold&& other) noexcept {
    if (this != &other) {
        reset();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

SecretHold::~SecretHold() {
    reset();
}

void SecretHold::add(std::string_view value) {
    add(std::vector<std::string>{std::string(value)});
}

void SecretHold::add(const std::vector<std::string>& values) {
    std::vector<std::string> taken;
    for (const auto& v : values) {
        if (acceptable(v))
            taken.push_back(v);
    }
    if (taken.empty())
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (id_ == 0)
        id_ = r.next_id++;
    auto& held = r.holds[id_];
    bool changed = false;
    for (auto& v : taken) {
        if (std::find(held.begin(), held.end(), v) == held.end()) {
            held.push_back(std::move(v));
            changed = true;
        } else {
            wipe(v);
        }
    }
    if (changed)
        r.rebuild();
}

void SecretHold::reset() {
    if (id_ == 0)
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.holds.find(id_); it != r.holds.end()) {
        for (auto& v : it->second)
            wipe(v);
        r.holds.erase(it);
        r.rebuild();
    }
    id_ = 0;
}

bool any_known_secrets() noexcept {
    return registry().any.load(std::memory_order_relaxed);
}

bool mask_known_secrets_to(std::string_view text, std::string& out) {
    if (!any_known_secrets())
        return false;
    const auto automaton = current();
    return automaton && automaton->mask(text, out);
}

}  // namespace base
