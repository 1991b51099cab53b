/*
 * Turns service types and states into fixed names and status records into JSON. A ServiceInfo
 * passes through ServiceInfoDto::from, which flattens its enums to text, and then through to_json.
 * The ordered JSON type keeps the keys in the order they are set here. An error text is masked
 * first and quoted after, so the masking sees the plain line and not its escaped form.
 */
#include "mirel-agent-core/src/service/service_types.hpp"

#include <fmt/format.h>

#include "base/util/secret_text.hpp"
#include "shared_types/json/text_forms.hpp"

namespace mirel_agent_core {

std::string to_debug_string(ServiceType type) {
    switch (type) {
        case ServiceType::MirelFileServer:
            return "MirelFileServer";
        case ServiceType::MirelLanproxy:
            return "MirelLanproxy";
        case ServiceType::Drovik:
            return "Drovik";
        case ServiceType::McpProxy:
            return "McpProxy";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that checks enum switches can point out a type added without a name.
    return "Unknown";
}

std::string to_debug_string(const ServiceState& state) {
    switch (state.kind) {
        case ServiceState::Kind::Stopped:
            return "Stopped";
        case ServiceState::Kind::Running:
            return "Running";
        case ServiceState::Kind::Starting:
            return "Starting";
        case ServiceState::Kind::Stopping:
            return "Stopping";
        case ServiceState::Kind::Error:
            // The one free text of a state: it may quote a program's output.
            return fmt::format("Error({})", shared_types::json::quote_text(
                                                base::mask_secrets_in_line(state.error)));
    }
    return "Unknown";
}

ServiceInfoDto ServiceInfoDto::from(const ServiceInfo& info) {
    return {to_debug_string(info.service_type), to_debug_string(info.state), info.pid};
}

nlohmann::ordered_json ServiceInfoDto::to_json() const {
    nlohmann::ordered_json out;
    out["service_type"] = service_type;
    out["state"] = state;
    // Both branches of the conditional need one type, hence the explicit JSON values. An absent
    // pid becomes null, so the key is there either way.
    out["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json ServiceHealthDto::to_json() const {
    nlohmann::ordered_json out;
    out["service_type"] = service_type;
    out["state"] = state;
    out["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
    out["port"] = port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(nullptr);
    out["port_reachable"] = port_reachable;
    return out;
}

}  // namespace mirel_agent_core
