// Tool output and a mirror's SHASUMS256.txt are outside input: every reader must stay inside its
// input, and a digest it accepts is always 64 lower-case hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mirel-agent-core/src/dependency/tool_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace tt = mirel_agent_core::tool_text;
    (void)tt::second_word(text);
    (void)tt::jq_version(text);
    (void)tt::ffmpeg_version(text);
    (void)tt::python_version(text);
    (void)mirel_agent_core::strip_leading_v(mirel_agent_core::trim(text));
    if (auto w = tt::word_after_prefix(text, "git version "); w && w->size() > text.size())
        std::abort();
    auto nl = text.find('\n');
    std::string_view name = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (auto digest = tt::published_sha256(text, name)) {
        if (digest->size() != 64)
            std::abort();
        for (char c : *digest)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                std::abort();
    }
    return 0;
}
