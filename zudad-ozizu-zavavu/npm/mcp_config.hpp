#pragma once
// Rewrites the MCP servers configuration so that servers started through npx run their package's
// executable from the application-private npm directory (installed there first when missing):
// npx would otherwise resolve and fetch the package from the registry at every start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zudad-ozizu-zavavu/context/app_context.hpp"

namespace zudad {

inline constexpr std::string_view kMcpProxyLog = "zudad::mcp_proxy";

// "npx", "npx.cmd", "npx.exe" or a path ending in one of them, case-insensitive, trimmed.
bool is_npx_command(std::string_view command);

struct NpxPackageSpec {
    std::string argument;             // the package argument as written
    std::vector<std::string> rest;    // the arguments after it
    std::string package;              // the name without version or tag
};

// The package argument of an npx command line and what follows it; none when the line names no
// registry package (a "--" first, flags only, or a URL, path, git or tarball argument).
std::optional<NpxPackageSpec> npx_package_spec(const std::vector<std::string>& args);

// The configuration with its npx servers rewritten; the very input text when nothing changed or
// anything went wrong. Never fails.
boost::asio::awaitable<std::string> normalize_mcp_proxy_config(AppContext& ctx, std::string text);

}  // namespace zudad
