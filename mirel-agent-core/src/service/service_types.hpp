#pragma once
// The four services, their states and the status records the web UI receives.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace mirel_agent_core {

enum class ServiceType { MirelFileServer, MirelLanproxy, Drovik, McpProxy };

// "MirelFileServer", "MirelLanproxy", "Drovik", "McpProxy".
std::string to_debug_string(ServiceType type);

struct ServiceState {
    enum class Kind { Stopped, Running, Starting, Stopping, Error };
    Kind kind = Kind::Stopped;
    std::string error;  // the text of Error

    static ServiceState stopped() { return {Kind::Stopped, {}}; }
    static ServiceState running() { return {Kind::Running, {}}; }
    static ServiceState failed(std::string text) { return {Kind::Error, std::move(text)}; }
    friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

// "Stopped", "Running", "Starting", "Stopping", or Error("text") with the text quoted and escaped.
std::string to_debug_string(const ServiceState& state);

struct ServiceInfo {
    ServiceType service_type = ServiceType::MirelFileServer;
    ServiceState state;
    std::optional<std::uint32_t> pid;
};

// {"service_type": …, "state": …, "pid": number or null}.
struct ServiceInfoDto {
    std::string service_type;
    std::string state;
    std::optional<std::uint32_t> pid;

    static ServiceInfoDto from(const ServiceInfo& info);
    nlohmann::ordered_json to_json() const;
};

// The status with the configured port and a port test (health commands).
struct ServiceHealthDto {
    std::string service_type;
    std::string state;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    bool port_reachable = false;

    nlohmann::ordered_json to_json() const;
};

}  // namespace mirel_agent_core
