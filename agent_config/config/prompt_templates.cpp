/*
 * Builds prompt text by plain string assembly: filling a template with the user's prompt,
 * appending a block of data sources, and exposing the embedded system prompt without its final
 * newlines.
 */
#include "agent_config/config/prompt_templates.hpp"

#include <nlohmann/json.hpp>

#include "agent_config/config/embedded_documents.hpp"
#include "shared_types/json/bounded_parse.hpp"

namespace agent_config {

namespace {

constexpr std::string_view kPlaceholder = "{user_prompt}";

// Entries come from outside: JSON nested deeper than the shared cap is shown as the text it is.
std::string pretty_entry(const std::string& entry) {
    auto value = shared_types::json::parse_bounded(entry);
    if (!value)
        return entry;
    // The replace handler substitutes invalid UTF-8 when dumping, where the default handler would
    // throw.
    return value->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string render_user_prompt(std::string_view template_text, std::string_view user_prompt) {
    std::string out;
    // The estimate fits one placeholder; with more of them the string may simply grow.
    out.reserve(template_text.size() + user_prompt.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = template_text.find(kPlaceholder, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(template_text.substr(pos, hit - pos));
        out.append(user_prompt);
        // With "A {user_prompt} B" the hit is at 2 and the placeholder has 13 characters, so
        // copying resumes at 15 with " B".
        pos = hit + kPlaceholder.size();
    }
    out.append(template_text.substr(pos));
    return out;
}

std::string build_data_sources_block(std::string_view prompt,
                                     const std::vector<std::string>& data_sources) {
    std::string out(prompt);
    out += "\n\n<DATA_SOURCES>\n";
    out += "以下是可供使用的数据源信息，包含了后端API接口、数据库连接等外部数据源。\n";
    out +=
        "在开发前端应用时，你可以使用这些数据源来获取真实数据，例如查询比特币交易额、股票价格、"
        "天气信息等。\n";
    out += "请根据开发需求合理使用这些数据源，并确保前端应用能够正确调用相关接口。\n";
    out += "使用 Axios 客户端或 Fetch API 进行 API 调用,或者根据当前框架的接口调用方式,来使用。\n";
    out += "\n";
    // Numbering starts at 1 and follows the input order. An empty list still produces the
    // surrounding block and its instructions.
    std::size_t number = 1;
    for (const std::string& entry : data_sources) {
        out += "数据源 " + std::to_string(number++) + ":\n";
        out += pretty_entry(entry);
        out += "\n";
    }
    out += "\n</DATA_SOURCES>";
    return out;
}

std::string_view builtin_system_prompt() {
    // The view refers to static program data, so the trimmed result stays valid after returning.
    std::string_view text = embedded::system_prompt_document();
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

}  // namespace agent_config
