// Tool output, a mirror's SHASUMS256.txt and the names in a downloaded archive are outside input:
// every reader must stay inside its input, a digest it accepts is always 64 lower-case hex digits,
// and an archive path the unpacker accepts never climbs out of its tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/util/text.hpp"

#include "mirel-agent-core/src/dependency/tool_text.hpp"
#include "mirel-agent-core/src/utils/archive_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace tt = mirel_agent_core::tool_text;
    (void)tt::second_word(text);
    (void)tt::jq_version(text);
    (void)tt::ffmpeg_version(text);
    (void)tt::python_version(text);
    (void)mirel_agent_core::strip_leading_v(base::trim_ascii(text));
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
    namespace ap = mirel_agent_core::archive_paths;
    if (auto parts = ap::safe_components(text)) {
        if (text.starts_with('/'))
            std::abort();
        for (auto part : *parts)
            if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos)
                std::abort();
        if (ap::joined(*parts, 0).find("//") != std::string::npos)
            std::abort();
    }
    // The first line names the link, the rest is its target.
    if (ap::link_stays_inside(name, nl == std::string_view::npos ? "" : text.substr(nl + 1))) {
        auto target = text.substr(nl + 1);
        if (target.empty() || target.starts_with('/') || !ap::safe_components(name))
            std::abort();
    }
    return 0;
}
