#pragma once
// The strict base64 codec without base::Result (base64.hpp adds it): parsers that the clang fuzz
// build compiles cannot include libstdc++ 12's <expected>.
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);

// The bytes of a canonical base64 text (see base64_decode); nullopt otherwise, with the reason in
// `why` when given.
std::optional<std::string> base64_decode_text(std::string_view text, std::string* why = nullptr);

}  // namespace base
