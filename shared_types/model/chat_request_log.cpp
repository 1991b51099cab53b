/*
 * Formats a chat request as one multi-line log text. Nested values are first turned into strings
 * by their own debug forms, then a single format call places them beside the plain fields.
 */
#include "shared_types/model/chat_request_log.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/debug_form.hpp"

namespace shared_types {

std::string chat_request_log_message(const ComputerChatRequest& r) {
    using base::log::escape_control;
    // The finished provider text goes in as an atom, so render(true) puts it on its own line
    // inside Some( ) and indents any further lines by four spaces. A missing provider gives None.
    const std::string provider = debug_optional(r.model_provider, [](const ModelProviderConfig& p) {
                                     return DebugValue::atom(debug_form(p));
                                 }).render(true);
    // The same word that DebugValue::none() renders, so a missing agent config looks like a
    // missing provider.
    std::string agent = "None";
    if (r.agent_config) {
        agent = DebugValue::some(DebugValue::atom(debug_form(*r.agent_config, true))).render(true);
    }
    // Placeholders are filled by position, twelve for eleven lines because the prompt takes two.
    // Swapping two text arguments would still compile, so keep both lists in step. user_id and
    // prompt are printed without quotes and therefore go through escape_control.
    return fmt::format(
        "📨 [HTTP] 收到 Computer Chat 请求:\n"
        "├─ user_id: {}\n"
        "├─ project_id: {}\n"
        "├─ session_id: {}\n"
        "├─ request_id: {}\n"
        "├─ prompt ({}字符): {}\n"
        "├─ attachments: {}\n"
        "├─ data_source_attachments: {}\n"
        "├─ model_provider: {}\n"
        "├─ agent_config: {}\n"
        "├─ system_prompt: {}\n"
        "└─ user_prompt: {}",
        escape_control(r.user_id), json::quote_optional(r.project_id),
        json::quote_optional(r.session_id), json::quote_optional(r.request_id), r.prompt.size(),
        escape_control(r.prompt), debug_form(r.attachments),
        debug_data_sources(r.data_source_attachments), provider, agent,
        json::quote_optional(r.system_prompt), json::quote_optional(r.user_prompt));
}

}  // namespace shared_types
