#pragma once
// System error texts in the form users see: "No such file or directory (os error 2)".
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace base {

inline std::string os_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}
inline std::string os_error_text(int err) {
    return os_error_text(std::error_code(err, std::generic_category()));
}

}  // namespace base
