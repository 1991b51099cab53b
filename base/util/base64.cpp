#include "base/util/base64.hpp"

namespace base {

Result<std::string> base64_decode(std::string_view text) {
    std::string why;
    if (auto bytes = base64_decode_text(text, &why))
        return std::move(*bytes);
    return fail(std::move(why));
}

}  // namespace base
