/*
 * Turns dependency records and errors into text and JSON: debug forms of statuses and errors,
 * Chinese messages for the user, and a flat record for output. Both debug forms rely on
 * debug_quote() to keep a carried text on one line and inside its quotes. A DependencyInfo reaches
 * JSON in two steps: from() flattens its status to a string, then to_json() writes the fields. No
 * state is kept between calls.
 */
#include "mirel-agent-core/src/dependency/types.hpp"

#include <fmt/format.h>

#include "base/util/utf8.hpp"

namespace mirel_agent_core {

std::string debug_quote(std::string_view raw) {
    std::string text = base::to_valid_utf8(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = base::utf8_sequence_at(text, i);
        if (len == 0)
            len = 1;
        // Only two-byte sequences are decoded, because the controls U+0080 to U+009F take exactly
        // two bytes in UTF-8. For longer sequences cp is just the lead byte, 0xE0 or above, which
        // passes the range test below, so the whole character is copied verbatim.
        const char32_t cp = len == 2 ? base::utf8_code_point(text, i, len) : c;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
                else
                    out.append(text, i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string DependencyStatus::debug() const {
    switch (kind_) {
        case Kind::Ok: return "Ok";
        case Kind::Missing: return "Missing";
        case Kind::Outdated: return "Outdated";
        case Kind::Checking: return "Checking";
        case Kind::Installing: return "Installing";
        case Kind::Error: return "Error(" + debug_quote(text_) + ")";
    }
    return "Checking";
}

// The status is stored as its debug text, so readers of the record see Error("…") with the message
// escaped inside it.
DependencyItemDto DependencyItemDto::from(const DependencyInfo& info) {
    return DependencyItemDto{info.name,   info.display_name, info.version,
                             info.status.debug(), info.required, info.description};
}

nlohmann::ordered_json DependencyItemDto::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = name;
    j["display_name"] = display_name;
    // A missing version is written as null, so the key is present either way.
    j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
    j["status"] = status;
    j["required"] = required;
    j["description"] = description;
    return j;
}

namespace {
const char* variant_name(DependencyError::Kind kind) {
    switch (kind) {
        case DependencyError::Kind::InstallFailed: return "InstallFailed";
        case DependencyError::Kind::NotFound: return "NotFound";
        case DependencyError::Kind::CommandFailed: return "CommandFailed";
        case DependencyError::Kind::ToolNotFound: return "ToolNotFound";
    }
    return "";
}
}  // namespace

std::string DependencyError::display() const {
    switch (kind) {
        case Kind::InstallFailed: return fmt::format("安装失败: {}", text);
        case Kind::NotFound: return fmt::format("未找到: {}", text);
        case Kind::CommandFailed: return fmt::format("命令执行失败: {}", text);
        case Kind::ToolNotFound: return fmt::format("工具不支持安装: {}", text);
    }
    return text;
}

std::string DependencyError::debug() const {
    return fmt::format("{}({})", variant_name(kind), debug_quote(text));
}

std::string NodeError::display() const {
    switch (kind) {
        case Kind::NotFound: return "Node.js 未找到";
        case Kind::VersionTooLow: return fmt::format("版本过低: 需要 >= {}, 实际 {}", text, actual);
        case Kind::CommandFailed: return fmt::format("执行命令失败: {}", text);
        case Kind::VersionParseFailed: return fmt::format("版本解析失败: {}", text);
        case Kind::DownloadFailed: return fmt::format("下载失败: {}", text);
        case Kind::InstallFailed: return fmt::format("安装失败: {}", text);
        case Kind::Io: return fmt::format("IO 错误: {}", text);
    }
    return text;
}

}  // namespace mirel_agent_core
