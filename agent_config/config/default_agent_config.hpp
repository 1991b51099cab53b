#pragma once
// The two agent configurations compiled into the program, each read once on first use.
#include <string_view>

#include "agent_config/config/servers_config.hpp"

namespace agent_config {

// The shared, read-only configuration: computer_agent_default.json when `use_computer_config`,
// else default_agents.json. A document that does not read stops the process.
const EmbeddedConfig& embedded_default_config(bool use_computer_config);

// Reads an embedded document; on failure logs and aborts with
// "Failed to parse embedded <name>. This is a bug - please check the JSON syntax.: <error>".
EmbeddedConfig parse_embedded_or_die(std::string_view document_name, std::string_view text);

}  // namespace agent_config
