#pragma once
// Whether well-known services of the mainland-China internet answer: the IPC command
// `check_network_cn`. Endpoints are tried one after the other; the first 2xx answer wins.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace base {
class Runtime;
}

namespace zudad {

struct NetworkProbeSettings {
    // A public DNS resolver's HTTPS root by IPv4 address, a search engine's site icon, a cloud
    // provider's home page.
    std::vector<std::string> endpoints;
    std::chrono::milliseconds request_limit{std::chrono::seconds(5)};

    static NetworkProbeSettings defaults();
};

// Blocking: GET each endpoint without following redirects until one answers 2xx.
bool probe_network(const NetworkProbeSettings& settings);

// The command: the probe on the runtime's blocking pool. Never fails.
boost::asio::awaitable<bool> check_network_cn(base::Runtime& rt, NetworkProbeSettings settings);

}  // namespace zudad
