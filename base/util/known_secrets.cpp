#include "base/util/known_secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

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

bool is_token_boundary(char c) {
    static constexpr std::string_view kBounds = " \t\n\r\v\f\"'`=:,;&/@()[]{}<>";
    return kBounds.find(c) != std::string_view::npos;
}

// What is matched of held values: each string, and whether it counts only as a whole token.
using Patterns = std::map<std::string, bool>;

void add_pattern(std::string text, bool token, Patterns& out) {
    auto [it, fresh] = out.try_emplace(std::move(text), token);
    if (!fresh) {
        it->second = it->second && token;  // a value found anywhere wins over a token
        wipe(text);
    }
}

void add_value_parts(std::string_view value, bool decode, Patterns& out);

bool is_kept_word(std::string_view v) {
    return v == "true" || v == "false" || v == "null" || v == "None";
}

void add_piece(std::string_view piece, bool decode, Patterns& out) {
    if (piece.size() < kMinTokenSecretBytes || piece.size() > kMaxKnownSecretBytes ||
        is_kept_word(piece) || piece.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return;
    const bool token = piece.size() < kMinKnownSecretBytes;
    add_pattern(std::string(piece), token, out);
    if (piece.find(' ') != std::string_view::npos) {
        // As form encoding writes a space; the text is read percent-decoded for the rest.
        std::string plus(piece);
        std::replace(plus.begin(), plus.end(), ' ', '+');
        add_pattern(std::move(plus), token, out);
    }
    if (decode && piece.find('%') != std::string_view::npos) {
        // A program may print the value decoded.
        std::string decoded = percent_decode(piece);
        if (decoded != piece)
            add_value_parts(decoded, false, out);
        wipe(decoded);
    }
}

// Aho-Corasick over bytes: the root's moves in a table, the others' in short sorted lists.
// Scanning is linear in the text: a fall back along the failure links is paid for by the moves
// that went down, and at most three token patterns (3 to 5 bytes) end at any place.
class Automaton {
  public:
    explicit Automaton(const Patterns& patterns) {
        nodes_.emplace_back();
        for (const auto& [text, token] : patterns) {
            std::uint32_t s = 0;
            for (const char ch : text) {
                const auto c = static_cast<unsigned char>(ch);
                std::uint32_t next = find(s, c);
                if (next == 0) {
                    next = static_cast<std::uint32_t>(nodes_.size());
                    nodes_.emplace_back();
                    nodes_[next].depth = nodes_[s].depth + 1;
                    nodes_[s].children.insert(
                        std::upper_bound(nodes_[s].children.begin(), nodes_[s].children.end(),
                                         Edge{c, 0}, by_byte),
                        Edge{c, next});
                    if (s == 0)
                        root_[c] = next;
                }
                s = next;
            }
            if (token)
                nodes_[s].token_end = true;
            else
                nodes_[s].out = nodes_[s].depth;
        }
        // Breadth first: a node's failure link points to a shallower node.
        std::vector<std::uint32_t> queue;
        for (const auto& e : nodes_[0].children)
            queue.push_back(e.to);
        for (std::size_t qi = 0; qi < queue.size(); ++qi) {
            const std::uint32_t s = queue[qi];
            Node& n = nodes_[s];
            n.token = n.token_end && n.out == 0 ? s : nodes_[n.fail].token;
            n.out = std::max(n.out, nodes_[n.fail].out);
            for (const auto& e : n.children) {
                std::uint32_t f = n.fail;
                while (f != 0 && find(f, e.byte) == 0)
                    f = nodes_[f].fail;
                const std::uint32_t target = f == 0 ? root_[e.byte] : find(f, e.byte);
                nodes_[e.to].fail = target == e.to ? 0 : target;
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

    // Calls emit(begin, end) for every held value in `bytes` (the longest one ending at each
    // place, and tokens only between boundaries).
    template <class Emit>
    void scan(std::string_view bytes, Emit&& emit) const {
        std::uint32_t s = 0;
        const std::size_t n = bytes.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            while (s != 0 && find(s, c) == 0)
                s = nodes_[s].fail;
            s = s == 0 ? root_[c] : find(s, c);
            const Node& node = nodes_[s];
            if (node.out != 0)
                emit(i + 1 - node.out, i + 1);
            if (node.token == 0)
                continue;
            const bool end_bound = i + 1 == n || is_token_boundary(bytes[i + 1]);
            for (std::uint32_t t = node.token; end_bound && t != 0;
                 t = nodes_[nodes_[t].fail].token) {
                const std::size_t begin = i + 1 - nodes_[t].depth;
                if (nodes_[t].depth > node.out &&
                    (begin == 0 || is_token_boundary(bytes[begin - 1]))) {
                    emit(begin, i + 1);
                    break;  // the shorter ones end here too, inside it
                }
            }
        }
    }

  private:
    struct Edge {
        unsigned char byte;
        std::uint32_t to;
    };
    struct Node {
        std::vector<Edge> children;  // by byte
        std::uint32_t fail = 0;
        std::uint32_t depth = 0;
        std::uint32_t out = 0;    // length of the longest value ending here, 0 for none
        std::uint32_t token = 0;  // the nearest node on the failure path ending a token, 0 for none
        bool token_end = false;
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

// A text read through a decoding: each byte with the span of the source it came from.
struct Decoded {
    std::string bytes;
    std::vector<std::uint32_t> from;
    std::vector<std::uint32_t> to;

    // `src` is the original text (`map` null) or an earlier decoding's bytes.
    void push(char c, std::size_t begin, std::size_t end, const Decoded* map) {
        bytes.push_back(c);
        from.push_back(map ? map->from[begin] : static_cast<std::uint32_t>(begin));
        to.push_back(map ? map->to[end - 1] : static_cast<std::uint32_t>(end));
    }
};

void push_utf8(std::uint32_t cp, std::size_t begin, std::size_t end, const Decoded* map,
               Decoded& out) {
    if (cp < 0x80) {
        out.push(static_cast<char>(cp), begin, end, map);
    } else if (cp < 0x800) {
        out.push(static_cast<char>(0xC0 | (cp >> 6)), begin, end, map);
        out.push(static_cast<char>(0x80 | (cp & 0x3F)), begin, end, map);
    } else if (cp < 0x10000) {
        out.push(static_cast<char>(0xE0 | (cp >> 12)), begin, end, map);
        out.push(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), begin, end, map);
        out.push(static_cast<char>(0x80 | (cp & 0x3F)), begin, end, map);
    } else {
        out.push(static_cast<char>(0xF0 | (cp >> 18)), begin, end, map);
        out.push(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), begin, end, map);
        out.push(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), begin, end, map);
        out.push(static_cast<char>(0x80 | (cp & 0x3F)), begin, end, map);
    }
}

// The four hex digits of "\uXXXX" at `i`, or -1.
long unicode_escape_at(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u')
        return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hex_value(s[k]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// JSON string escapes undone, as any writer makes them ("\"", "\/", "\n", "\u00e4", surrogate
// pairs); what is no escape stays as it is.
Decoded json_decoded(std::string_view src, const Decoded* map) {
    Decoded out;
    out.bytes.reserve(src.size());
    out.from.reserve(src.size());
    out.to.reserve(src.size());
    for (std::size_t i = 0; i < src.size();) {
        if (src[i] != '\\' || i + 1 == src.size()) {
            out.push(src[i], i, i + 1, map);
            ++i;
            continue;
        }
        static constexpr std::string_view kShort = "\"\"\\\\//''b\bf\fn\nr\rt\t";  // letter, char
        std::size_t at = 0;
        while (at < kShort.size() && kShort[at] != src[i + 1])
            at += 2;
        if (at < kShort.size()) {
            out.push(kShort[at + 1], i, i + 2, map);
            i += 2;
            continue;
        }
        const long unit = unicode_escape_at(src, i);
        if (unit >= 0 && (unit < 0xD800 || unit > 0xDFFF)) {
            push_utf8(static_cast<std::uint32_t>(unit), i, i + 6, map, out);
            i += 6;
            continue;
        }
        const long low = unit >= 0xD800 && unit < 0xDC00 ? unicode_escape_at(src, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            const auto cp =
                static_cast<std::uint32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            push_utf8(cp, i, i + 12, map, out);
            i += 12;
            continue;
        }
        out.push(src[i], i, i + 1, map);
        ++i;
    }
    return out;
}

// "%XX" decoded, upper or lower case; '+' stays (the values are also held with '+' for a space).
Decoded percent_decoded(std::string_view src) {
    Decoded out;
    out.bytes.reserve(src.size());
    out.from.reserve(src.size());
    out.to.reserve(src.size());
    for (std::size_t i = 0; i < src.size();) {
        if (src[i] == '%' && i + 2 < src.size()) {
            const int hi = hex_value(src[i + 1]);
            const int lo = hex_value(src[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push(static_cast<char>(hi * 16 + lo), i, i + 3, nullptr);
                i += 3;
                continue;
            }
        }
        out.push(src[i], i, i + 1, nullptr);
        ++i;
    }
    return out;
}

void scan_text(const Automaton& a, std::string_view text, std::vector<SecretSpan>& out) {
    a.scan(text, [&](std::size_t b, std::size_t e) { out.push_back({b, e}); });
    if (text.size() >= std::numeric_limits<std::uint32_t>::max())
        return;
    const auto scan_decoded = [&](const Decoded& d) {
        a.scan(d.bytes, [&](std::size_t b, std::size_t e) {
            out.push_back({d.from[b], d.to[e - 1]});
        });
    };
    if (text.find('\\') != std::string_view::npos) {
        const Decoded once = json_decoded(text, nullptr);
        scan_decoded(once);
        if (once.bytes.find('\\') != std::string::npos)
            scan_decoded(json_decoded(once.bytes, &once));
    }
    if (text.find('%') != std::string_view::npos)
        scan_decoded(percent_decoded(text));
}

// Splits a value at runs of the mask's own mark and drops the '*' at each part's ends: no held
// pattern then starts or ends inside a mark, or spans one, so none can appear in a masked text
// that was not in its source. A value of several lines also gives each line.
void add_value_parts(std::string_view value, bool decode, Patterns& out) {
    const auto add_star_parts = [&](std::string_view v) {
        std::size_t i = 0;
        while (i < v.size()) {
            const std::size_t run = v.find("***", i);
            const std::size_t end = run == std::string_view::npos ? v.size() : run;
            std::string_view piece = v.substr(i, end - i);
            while (!piece.empty() && piece.front() == '*')
                piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == '*')
                piece.remove_suffix(1);
            if (!piece.empty())
                add_piece(piece, decode, out);
            i = end;
            while (i < v.size() && v[i] == '*')
                ++i;
        }
    };
    if (value.size() <= kMaxKnownSecretBytes)
        add_star_parts(value);
    if (value.find_first_of("\r\n") == std::string_view::npos)
        return;
    // Each line, as a program printing the value line by line shows it.
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t nl = std::min(value.find('\n', start), value.size());
        std::string_view line = value.substr(start, nl - start);
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && blank(line.back()))
            line.remove_suffix(1);
        add_star_parts(line);
        start = nl + 1;
    }
}

// Readers find the set in use through `current` and announce it in a slot of their own (a hazard
// pointer) before they read it; a change swaps a new set in and frees the old one once no slot
// announces it. Readers never wait and never write a line another thread writes.
struct alignas(64) Slot {
    std::atomic<const Automaton*> hazard{nullptr};
    std::atomic<bool> taken{false};
};

struct SlotBlock {
    std::array<Slot, 32> slots;
    SlotBlock* next = nullptr;
};

// Leaked on purpose: records may be masked while the process exits.
struct Registry {
    std::atomic<const Automaton*> current{nullptr};
    std::atomic<SlotBlock*> blocks{nullptr};

    std::mutex mu;  // changes of the held set, one at a time; readers never take it
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::vector<std::string>> holds;

    Slot* take_slot() {
        for (SlotBlock* b = blocks.load(std::memory_order_acquire); b; b = b->next) {
            for (auto& s : b->slots) {
                bool free = false;
                if (!s.taken.load(std::memory_order_relaxed) &&
                    s.taken.compare_exchange_strong(free, true, std::memory_order_acquire))
                    return &s;
            }
        }
        auto* fresh = new SlotBlock;
        fresh->slots[0].taken.store(true, std::memory_order_relaxed);
        SlotBlock* head = blocks.load(std::memory_order_relaxed);
        do {
            fresh->next = head;
        } while (!blocks.compare_exchange_weak(head, fresh, std::memory_order_release,
                                               std::memory_order_relaxed));
        return &fresh->slots[0];
    }

    static void give_back(Slot* s) {
        s->hazard.store(nullptr, std::memory_order_release);
        s->taken.store(false, std::memory_order_release);
    }

    // Caller holds `mu`. The new set is built while the old one serves; the old one is freed (and
    // its tables wiped) once no reader still reads it.
    void rebuild() {
        Patterns patterns;
        for (const auto& [id, values] : holds) {
            for (const auto& v : values)
                add_value_parts(v, true, patterns);
        }
        const Automaton* next = patterns.empty() ? nullptr : new Automaton(patterns);
        for (auto node = patterns.begin(); node != patterns.end();) {
            auto handle = patterns.extract(node++);
            wipe(handle.key());
        }
        const Automaton* old = current.exchange(next, std::memory_order_seq_cst);
        if (old == nullptr)
            return;
        for (SlotBlock* b = blocks.load(std::memory_order_acquire); b; b = b->next) {
            for (auto& s : b->slots) {
                while (s.hazard.load(std::memory_order_seq_cst) == old)
                    std::this_thread::yield();
            }
        }
        delete old;
    }
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

thread_local Slot* t_slot = nullptr;
thread_local bool t_ended = false;

// The calling thread's slot, kept for its life.
struct SlotOwner {
    Slot* slot;
    SlotOwner() : slot(registry().take_slot()) { t_slot = slot; }
    ~SlotOwner() {
        Registry::give_back(slot);
        t_slot = nullptr;
        t_ended = true;
    }
    SlotOwner(const SlotOwner&) = delete;
    SlotOwner& operator=(const SlotOwner&) = delete;
};

// The set in use, if any, announced in the calling thread's slot so that it cannot be freed
// while it is read.
class Reading {
  public:
    Reading() {
        Registry& r = registry();
        if (r.current.load(std::memory_order_relaxed) == nullptr)
            return;
        slot_ = t_slot;
        if (slot_ == nullptr) {
            if (!t_ended) {
                thread_local SlotOwner owner;
                slot_ = owner.slot;
            } else {
                // A record masked while this thread ends, after its slot went back.
                slot_ = r.take_slot();
                borrowed_ = true;
            }
        }
        const Automaton* a = r.current.load(std::memory_order_acquire);
        while (a != nullptr) {
            slot_->hazard.store(a, std::memory_order_seq_cst);
            const Automaton* again = r.current.load(std::memory_order_seq_cst);
            if (again == a)
                break;
            a = again;
        }
        automaton_ = a;
    }
    ~Reading() {
        if (borrowed_)
            Registry::give_back(slot_);
        else if (slot_ != nullptr)
            slot_->hazard.store(nullptr, std::memory_order_release);
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    const Automaton* automaton() const { return automaton_; }

  private:
    Slot* slot_ = nullptr;
    bool borrowed_ = false;
    const Automaton* automaton_ = nullptr;
};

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
    std::vector<std::string> one{std::string(value)};
    add(one);
    wipe(one.front());
}

void SecretHold::add(const std::vector<std::string>& values) {
    std::vector<std::string> taken;
    for (const auto& v : values) {
        Patterns probe;
        add_value_parts(v, true, probe);
        if (!probe.empty())
            taken.push_back(v);
        for (auto node = probe.begin(); node != probe.end();) {
            auto handle = probe.extract(node++);
            wipe(handle.key());
        }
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
    return registry().current.load(std::memory_order_relaxed) != nullptr;
}

void known_secret_spans(std::string_view text, std::vector<SecretSpan>& out) {
    if (text.empty())
        return;
    const Reading reading;
    if (reading.automaton() != nullptr)
        scan_text(*reading.automaton(), text, out);
}

}  // namespace base
