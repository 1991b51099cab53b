#pragma once
// Inside the strict reader: the JSON lexer over the bytes of one document. Reads literals,
// strings and numbers, skips whole values without recursion, and raises the syntax faults with
// their positions. The streaming source (stream.cpp) reads values through it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared_types/json/reader/state.hpp"

namespace shared_types::json::internal {

class Lexer {
  public:
    explicit Lexer(Context& ctx) : c_(ctx) {}

    // Byte access.
    bool at_end() const { return c_.index >= c_.in.size(); }
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(c_.in[c_.index]); }
    int peek_or_null() const { return at_end() ? 0 : peek(); }
    void eat() { ++c_.index; }
    int next() { return at_end() ? -1 : static_cast<unsigned char>(c_.in[c_.index++]); }

    ReadError error(Code code) const { return c_.syntax(code, c_.index); }
    ReadError peek_error(Code code, bool unknown_tail = false) const {
        return c_.syntax(code, std::min(c_.in.size(), c_.index + 1), unknown_tail);
    }

    int parse_whitespace() {
        for (;;) {
            const int b = peek();
            if (b == ' ' || b == '\n' || b == '\t' || b == '\r') {
                eat();
            } else {
                return b;
            }
        }
    }

    // The rest of a literal ("ull" after the 'n' of null).
    Status parse_ident(const char* rest);
    // At 'n', 't' or 'f': the whole literal null, true or false.
    Status parse_literal(int first);

    // Strings, after the opening quote: parse_str keeps the text (valid UTF-8 only), ignore_str
    // only checks the escapes.
    Status parse_str(std::string& out);
    Status ignore_str();

    // Numbers, at '-' or a digit.
    static bool starts_number(int b) { return b == '-' || (b >= '0' && b <= '9'); }
    Status parse_any_number(Number& n);
    Status ignore_number();

    // Before the next element of an array (close ']') or member of an object ('}'): past the
    // comma after the one before. `b` is the element's first byte, or -1 at the end of the
    // container, which end_seq or end_map then reads.
    Status next_item(int close, bool& first, int& b);
    // The ':' after a key.
    Status parse_colon();
    // The end of an array or object whose elements were read.
    Status end_seq();
    Status end_map();

    // Entering an array or object: one level of the nesting budget.
    bool enter() { return --c_.remaining_depth != 0; }
    void leave() { ++c_.remaining_depth; }

    // Skips one whole value (nesting is not counted against the budget).
    Status ignore_value();

    Context& c_;

  private:
    // Eats `want` when it comes next (after blanks); else the fault for the end of the input or
    // for the byte there.
    Status expect(int want, Code at_end, Code otherwise);
    Status decode_hex_escape(std::uint32_t& out);
    Status parse_unicode_escape(std::string& out);
    Status parse_escape(std::string& out);
    void skip_to_escape();
    Status ignore_escape();

    static bool overflows_u64(std::uint64_t v, std::uint64_t digit);
    Status float_value(std::size_t start, double& out);
    Status parse_exponent(std::size_t start, double& out);
    Status parse_decimal(std::size_t start, double& out);
    Status parse_integer(bool positive, std::size_t start, Number& n);
    Status ignore_integer();
    Status ignore_exponent();
    Status ignore_decimal();
};

}  // namespace shared_types::json::internal
