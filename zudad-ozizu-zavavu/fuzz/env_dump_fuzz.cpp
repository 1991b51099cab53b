// Login-shell output is outside input: whatever the start-up files print, the escape stripper
// leaves only printable text and line feeds, and the PATH found is one line of that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zudad-ozizu-zavavu/startup/env_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string clean = zudad::strip_terminal_escapes(text);
    for (unsigned char c : clean)
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            std::abort();
    const auto scan = zudad::scan_env_dump(text);
    if (scan.path && scan.path->find('\n') != std::string::npos)
        std::abort();
    if (scan.path && !scan.has_marker)
        std::abort();
    return 0;
}
