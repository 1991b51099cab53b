#include "shared_types/acp/text_chunk.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/util/hex.hpp"
#include "base/util/utf8.hpp"

namespace shared_types::acp {
namespace {

constexpr std::array<std::string_view, 3> kChunkKinds = {
    "user_message_chunk", "agent_message_chunk", "agent_thought_chunk"};

// What the tree's writer puts for one code point below 0x80 that needs an escape; nullptr when
// the character stands as it is.
const char* json_escape_of(unsigned char c) {
    static constexpr std::array<const char*, 32> kControls = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
    if (c < 0x20)
        return kControls[c];
    if (c == '"')
        return "\\\"";
    if (c == '\\')
        return "\\\\";
    return nullptr;
}

void append_json_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        if (const char* e = json_escape_of(static_cast<unsigned char>(cp)))
            out += e;
        else
            out.push_back(static_cast<char>(cp));
        return;
    }
    base::append_utf8(out, cp);
}

// True for the ASCII bytes that stand in a JSON string as they are.
constexpr std::array<bool, 128> kPlainAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = c != '"' && c != '\\';
    return t;
}();

// True when none of the 8 bytes of `v` needs a look of its own: no control character, quote,
// backslash or byte of a multi-byte character (may say false for a word that is plain).
bool word_is_plain(std::uint64_t v) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
    return ((v & kHighs) | below_space | has_zero_byte(v ^ (kOnes * '"')) |
            has_zero_byte(v ^ (kOnes * '\\'))) == 0;
}

// Moves `i` past the characters that stand in a JSON string as they are (up to a quote,
// backslash or control character); false at bytes that are not valid UTF-8.
bool skip_plain(std::string_view s, std::size_t& i) {
    while (i < s.size()) {
        if (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (word_is_plain(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!kPlainAscii[c])
                return true;
            ++i;
            continue;
        }
        const std::size_t n = base::utf8_sequence_at(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// A forward reader over one line that gives up (false) on anything it does not expect; the
// caller then leaves the line to the general reader.
class ChunkScanner {
  public:
    explicit ChunkScanner(std::string_view text) : s_(text) {}

    void skip_ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool at_end() const { return i_ == s_.size(); }
    bool eat(char c) {
        skip_ws();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    // A key without escapes (a key with one is left to the general reader), then the colon.
    bool key(std::string_view& out) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"')
            return false;
        const std::size_t start = ++i_;
        if (!skip_plain(s_, i_) || (i_ < s_.size() && s_[i_] != '"'))
            return false;  // an escape or a control character
        if (i_ >= s_.size())
            return false;
        out = s_.substr(start, i_ - start);
        ++i_;
        return eat(':');
    }

    // A string value: its decoded text into `decoded`, or its canonical literal into `literal`
    // (either may be null).
    bool string(std::string* decoded, std::string* literal) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"')
            return false;
        ++i_;
        if (literal)
            literal->push_back('"');
        for (;;) {
            // A run of characters that stand as they are.
            const std::size_t run = i_;
            if (!skip_plain(s_, i_))
                return false;
            if (i_ > run) {
                if (decoded)
                    decoded->append(s_.data() + run, i_ - run);
                if (literal)
                    literal->append(s_.data() + run, i_ - run);
            }
            if (i_ >= s_.size())
                return false;
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                if (literal)
                    literal->push_back('"');
                return true;
            }
            if (c != '\\')
                return false;  // a raw control character
            char32_t cp = 0;
            if (!escape(cp))
                return false;
            if (decoded)
                base::append_utf8(*decoded, cp);
            if (literal)
                append_json_code_point(*literal, cp);
        }
    }

    // Skips a `null`.
    bool null() {
        skip_ws();
        if (s_.substr(i_, 4) != "null")
            return false;
        i_ += 4;
        return true;
    }
    bool peek(char c) {
        skip_ws();
        return i_ < s_.size() && s_[i_] == c;
    }

  private:
    // At a backslash: the escaped code point (a surrogate pair as one).
    bool escape(char32_t& cp) {
        ++i_;
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_++];
        switch (c) {
            case '"':
                cp = '"';
                return true;
            case '\\':
                cp = '\\';
                return true;
            case '/':
                cp = '/';
                return true;
            case 'b':
                cp = 0x08;
                return true;
            case 'f':
                cp = 0x0C;
                return true;
            case 'n':
                cp = 0x0A;
                return true;
            case 'r':
                cp = 0x0D;
                return true;
            case 't':
                cp = 0x09;
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        char32_t high = 0;
        if (!hex4(high))
            return false;
        if (high >= 0xDC00 && high <= 0xDFFF)
            return false;  // a lone low surrogate
        if (high < 0xD800 || high > 0xDBFF) {
            cp = high;
            return true;
        }
        if (s_.substr(i_, 2) != "\\u")
            return false;
        i_ += 2;
        char32_t low = 0;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
        cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
        return true;
    }

    bool hex4(char32_t& out) {
        if (s_.size() - i_ < 4)
            return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = base::hex_value(s_[i_++]);
            if (v < 0)
                return false;
            out = (out << 4) | static_cast<char32_t>(v);
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Reads the members of an object whose '{' was taken, calling `member(key)` for each; a key
// seen twice gives up (the general reader keeps the last one).
template <class OnMember>
bool scan_members(ChunkScanner& sc, OnMember&& member) {
    if (sc.eat('}'))
        return true;
    for (;;) {
        std::string_view key;
        if (!sc.key(key) || !member(key))
            return false;
        if (sc.eat(','))
            continue;
        return sc.eat('}');
    }
}

// Marks `bit` in `seen`; false when it was there already.
bool first_of_key(unsigned& seen, unsigned bit) {
    if (seen & bit)
        return false;
    seen |= bit;
    return true;
}

// An object of exactly the members `a` and `b`, each once, in either order.
template <class ReadA, class ReadB>
bool two_members(ChunkScanner& sc, std::string_view a, ReadA&& read_a, std::string_view b,
                 ReadB&& read_b) {
    if (!sc.eat('{'))
        return false;
    unsigned seen = 0;
    const bool ok = scan_members(sc, [&](std::string_view key) {
        if (key == a)
            return first_of_key(seen, 1) && read_a();
        if (key == b)
            return first_of_key(seen, 2) && read_b();
        return false;
    });
    return ok && seen == 3;
}

bool read_content(ChunkScanner& sc, TextChunkLine& out) {
    std::string type;
    return two_members(
               sc, "type", [&] { return sc.string(&type, nullptr); }, "text",
               [&] { return sc.string(nullptr, &out.text_json); }) &&
           type == "text";
}

bool read_update(ChunkScanner& sc, TextChunkLine& out) {
    std::string kind;
    if (!two_members(
            sc, "sessionUpdate", [&] { return sc.string(&kind, nullptr); }, "content",
            [&] { return read_content(sc, out); }))
        return false;
    for (const std::string_view k : kChunkKinds) {
        if (kind == k) {
            out.kind = k;
            return true;
        }
    }
    return false;
}

// The notification's `_meta`: null, or an object of strings (only `request_id` is used).
bool read_meta(ChunkScanner& sc, TextChunkLine& out) {
    if (sc.null())
        return true;
    if (!sc.eat('{'))
        return false;
    unsigned seen = 0;
    return scan_members(sc, [&](std::string_view key) {
        if (key == "request_id") {
            if (!first_of_key(seen, 1))
                return false;
            out.request_id.emplace();
            return sc.string(&*out.request_id, nullptr);
        }
        return sc.string(nullptr, nullptr);
    });
}

bool read_params(ChunkScanner& sc, TextChunkLine& out) {
    if (!sc.eat('{'))
        return false;
    unsigned seen = 0;
    const bool ok = scan_members(sc, [&](std::string_view key) {
        if (key == "sessionId")
            return first_of_key(seen, 1) && sc.string(&out.session_id, nullptr);
        if (key == "update")
            return first_of_key(seen, 2) && read_update(sc, out);
        if (key == "_meta")
            return first_of_key(seen, 4) && read_meta(sc, out);
        return false;
    });
    return ok && (seen & 3) == 3;
}

}  // namespace

std::optional<TextChunkLine> read_text_chunk_line(std::string_view line) {
    ChunkScanner sc(line);
    if (!sc.eat('{'))
        return std::nullopt;
    TextChunkLine out;
    unsigned seen = 0;
    const bool ok = scan_members(sc, [&](std::string_view key) {
        if (key == "jsonrpc")
            return first_of_key(seen, 1) && sc.string(nullptr, nullptr);
        if (key == "method") {
            std::string method;
            return first_of_key(seen, 2) && sc.string(&method, nullptr) &&
                   method == "session/update";
        }
        if (key == "params")
            return first_of_key(seen, 4) && read_params(sc, out);
        return false;  // an id (a request) or anything else
    });
    if (!ok || (seen & 6) != 6)
        return std::nullopt;
    sc.skip_ws();
    if (!sc.at_end())
        return std::nullopt;
    return out;
}

namespace {

// `{"content":{"text":<text>,"type":"text"}`, the object still open.
std::string open_with_content(const TextChunkLine& chunk) {
    std::string out;
    out.reserve(chunk.text_json.size() + 80);
    out += R"({"content":{"text":)";
    out += chunk.text_json;
    out += R"(,"type":"text"})";
    return out;
}

}  // namespace

std::string text_chunk_payload(const TextChunkLine& chunk) {
    std::string out = open_with_content(chunk);
    if (chunk.request_id) {
        out += R"(,"request_id":)";
        if (!append_json_string(out, *chunk.request_id))
            out += "\"\"";  // cannot happen: the reader gives valid UTF-8
    }
    out += '}';
    return out;
}

std::string text_chunk_protocol_json(const TextChunkLine& chunk) {
    std::string out = open_with_content(chunk);
    out += R"(,"sessionUpdate":")";
    out += chunk.kind;
    out += "\"}";
    return out;
}

bool append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = i;
        if (!skip_plain(text, i))
            return false;
        out.append(text.data() + run, i - run);
        if (i < text.size())
            out += json_escape_of(static_cast<unsigned char>(text[i++]));
    }
    out.push_back('"');
    return true;
}

}  // namespace shared_types::acp
