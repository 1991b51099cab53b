#pragma once
// Outside text cut short for a log record or an error text: masked first, then cut. A cut made
// before the mask can separate a password from the '@' after it, or a value from the name that
// marks it, and the mask then sees nothing to hide in what is kept.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::log {

// Text past a cut that is masked together with what is kept: a secret that crosses the cut is
// recognised when what marks it (the '@' after a password, a closing quote) lies within this many
// bytes past the cut.
inline constexpr std::size_t kExcerptContext = 16 * 1024;

enum class CutUnit { Bytes, Chars };

// `text` with its secrets masked (base::mask_secrets_in_line). A text longer than `limit` bytes
// (or characters) is masked over what is kept and kExcerptContext bytes after it, then cut to at
// most `limit` at a character boundary, and `suffix` is appended (also when the mask alone made
// it short enough).
std::string masked_excerpt(std::string_view text, std::size_t limit, std::string_view suffix = {},
                           CutUnit unit = CutUnit::Bytes);

// A line of a stream, of which `text` (at most what BoundedLines kept) is all or the start of its
// `total` bytes, as one log record: masked, then cut to `limit` bytes with
// " …[line cut, {total} bytes]" when the line was longer.
std::string masked_line(std::string_view text, std::size_t total, std::size_t limit);

// Splits a byte stream into lines (at '\n', which is not part of the line) and keeps at most
// `keep` bytes of each: a longer line's rest is counted, not kept, so a line that never ends
// costs no more memory than that.
class BoundedLines {
  public:
    explicit BoundedLines(std::size_t keep) : keep_(keep) {}

    // Calls `emit(kept, total_bytes)` for every non-empty line `bytes` completes; stops (false)
    // when emit returns false.
    template <class Emit>
    bool feed(std::string_view bytes, Emit&& emit) {
        while (!bytes.empty()) {
            const auto nl = bytes.find('\n');
            append(bytes.substr(0, nl));
            if (nl == std::string_view::npos)
                return true;
            bytes.remove_prefix(nl + 1);
            if (!finish(emit))
                return false;
        }
        return true;
    }

    // The line begun and not yet ended, if any.
    template <class Emit>
    bool finish(Emit&& emit) {
        if (!pending())
            return true;
        const std::size_t total = line_.size() + dropped_;
        const bool go_on = emit(std::string_view(line_), total);
        line_.clear();
        dropped_ = 0;
        return go_on;
    }

    bool pending() const { return !line_.empty() || dropped_ > 0; }

  private:
    void append(std::string_view part);

    const std::size_t keep_;
    std::string line_;
    std::size_t dropped_ = 0;
};

}  // namespace base::log
