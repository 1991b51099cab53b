#pragma once
// Standard-alphabet base64 with padding, strict on input: anything that is not the canonical
// encoding of some bytes is refused rather than guessed at.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/util/base64_core.hpp"

namespace base {

// Refuses characters outside the alphabet (whitespace included), missing or misplaced padding,
// and non-zero bits in the last character's unused part.
Result<std::string> base64_decode(std::string_view text);

}  // namespace base
