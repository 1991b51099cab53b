/*
 * Shortens text by masking a window that reaches past the cut and cutting the masked result, and
 * gathers stream lines while storing only their first bytes. The dropped bytes are counted so that
 * the full length can still be reported.
 */
#include "base/log/excerpt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/util/secret_text.hpp"
#include "base/util/utf8.hpp"

namespace base::log {

namespace {

std::size_t cut_point(std::string_view text, std::size_t limit, CutUnit unit) {
    return unit == CutUnit::Chars ? utf8_chars_prefix(text, limit) : utf8_floor(text, limit);
}

}  // namespace

std::string masked_excerpt(std::string_view text, std::size_t limit, std::string_view suffix,
                           CutUnit unit) {
    const std::size_t head = cut_point(text, limit, unit);
    // Text that fits is masked whole and returned without suffix or a second cut.
    if (head >= text.size())
        return mask_secrets_in_line(text);
    // Masking all of a long text for a short excerpt would cost its whole length.
    const std::size_t window = utf8_floor(text, std::min(text.size(), head + kExcerptContext));
    std::string out = mask_secrets_in_line(text.substr(0, window));
    // The cut is computed again because masking can change lengths; `head` is an offset into the
    // original text only.
    out.resize(cut_point(out, limit, unit));
    out += suffix;
    return out;
}

std::string masked_line(std::string_view text, std::size_t total, std::size_t limit) {
    return masked_excerpt(text, limit,
                          total > limit ? fmt::format(" …[line cut, {} bytes]", total) : "");
}

void BoundedLines::append(std::string_view part) {
    // With keep_ at 10 and 8 bytes held, a part of 5 has room for 2; the other 3 go to dropped_,
    // and finish() reports 13.
    const std::size_t room = keep_ > line_.size() ? keep_ - line_.size() : 0;
    line_.append(part.substr(0, room));
    dropped_ += part.size() - std::min(part.size(), room);
}

}  // namespace base::log
