/*
 * Parses each embedded agent configuration on first request and hands out a shared reference to it
 * afterwards. A document that cannot be parsed ends the process, so callers have no error to
 * handle.
 */
#include "agent_config/config/default_agent_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "agent_config/config/embedded_documents.hpp"
#include "agent_config/log_targets.hpp"
#include "base/log/log.hpp"

namespace agent_config {

EmbeddedConfig parse_embedded_or_die(std::string_view document_name, std::string_view text) {
    auto config = parse_embedded_config(text);
    if (!config) {
        const std::string message = fmt::format(
            "Failed to parse embedded {}. This is a bug - please check the JSON syntax.: {}",
            document_name, config.error().display());
        MLOG_ERROR(kDefaultAgentLog, "{}", message);
        std::fprintf(stderr, "%s\n", message.c_str());
        // No caller could continue without the configuration; the message has already gone to both
        // the log and stderr.
        std::abort();
    }
    return std::move(*config);
}

const EmbeddedConfig& embedded_default_config(bool use_computer_config) {
    // Function-local statics: filled exactly once, later callers wait for the first fill.
    if (use_computer_config) {
        // Each branch has its own static, so asking for one document does not parse the other, and
        // a fault in the unrequested one stays unnoticed.
        static const EmbeddedConfig computer = parse_embedded_or_die(
            "computer_agent_default.json", embedded::computer_agent_default_document());
        return computer;
    }
    static const EmbeddedConfig defaults =
        parse_embedded_or_die("default_agents.json", embedded::default_agents_document());
    return defaults;
}

}  // namespace agent_config
