#pragma once
// The service manager under test: its fixture, shared by the manager's tests and the leftovers'.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/env.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/tests/standin/standin_support.hpp"
#include "mirel-agent-core/tests/test_sandbox.hpp"

namespace mirel_agent_core::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// "McpProxy Running pid" for each entry of a status list.
inline std::vector<std::string> states(const std::vector<ServiceInfo>& list) {
    std::vector<std::string> out;
    for (auto& i : list)
        out.push_back(to_debug_string(i.service_type) + " " + to_debug_string(i.state) +
                      (i.pid ? " pid" : ""));
    return out;
}

class ServiceManagerTest : public proc_test::ProcessTest {
  protected:
    void SetUp() override {
        proc_test::ProcessTest::SetUp();
        set_file_server_pid_file_path(pid_file_);
    }
    void TearDown() override {
        set_file_server_pid_file_path({});
        std::error_code ec;
        fs::remove_all(in_sandbox_, ec);
        proc_test::ProcessTest::TearDown();
    }

    // Starts the stand-in as the sidecar `name` and puts it into `slot`; returns its record.
    json start_into(const ChildSlot& slot, const std::string& name, const json& behaviour) {
        auto side = standin::install(dir_.path() / "binaries", name);
        side.control(behaviour);
        fs::remove(side.record_path());
        base::ProcessSpec process_spec;
        process_spec.program = side.exe.string();
        process_spec.env = base_env();
        auto child = SidecarChild::spawn(rt_.executor(), process_spec);
        EXPECT_TRUE(child);
        base::test::run_on(rt_, put(slot, std::move(*child)));
        auto rec = side.wait_record();
        EXPECT_TRUE(rec);
        return rec.value_or(json::object());
    }

    static boost::asio::awaitable<void> put(ChildSlot slot, SidecarChild child) {
        auto held = co_await slot->lock();
        *held = std::move(child);
    }

    // An MCP proxy configuration for the stand-in `proxy` on `port`.
    static McpProxyConfig mcp_config(const standin::Sidecar& proxy, std::uint16_t port) {
        McpProxyConfig config;
        config.bin_path = proxy.exe.string();
        config.port = port;
        config.host = "127.0.0.1";
        config.config_json = "{}";
        return config;
    }

    // A proxy stand-in of ours started for the installation `app` with the one server
    // "chrome-devtools" (`server`), then stopped: its record tells what a proxy is given. The
    // configuration serves the test's later starts.
    std::pair<McpProxyConfig, json> proxy_given(const json& server, const fs::path& app) {
        auto proxy = standin::install(dir_.path() / "binaries", "mcp-proxy");
        const auto port = proc_test::free_loopback_port();
        proxy.control({{"listen_port", port}});
        auto config = mcp_config(proxy, port);
        config.config_json = json{{"mcpServers", {{"chrome-devtools", server}}}}.dump();
        config.packages_dir = app.string();
        EXPECT_TRUE(base::test::run_on(rt_, manager_.start_mcp_proxy(config), 60s));
        auto rec = proxy.wait_record();
        EXPECT_TRUE(base::test::run_on(rt_, manager_.stop_mcp_proxy(), 60s));
        return {std::move(config), rec.value_or(json::object())};
    }

    proc_test::TempDir dir_;
    // This test's own directory inside the sandbox (made by the test that uses it).
    const fs::path in_sandbox_ = test_sandbox::dir() / dir_.path().filename();
    fs::path pid_file_ = dir_.path() / "server.pid";
    base::Runtime rt_{2};
    ServiceManager manager_{rt_, agent_runner::RunnerContext::create(),
                            FileServerConfig::startup_default(), std::nullopt,
                            McpProxyConfig::startup_default()};
};

}  // namespace mirel_agent_core::test
