// The restart of every service and the single-service starts against stand-in sidecars and the
// real in-process runner, driven from a settings store fixture.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/loopback_listener.hpp"
#include "base/tests/process_test_support.hpp"
#include "mirel-agent-core/src/service/file_server_pid_file.hpp"
#include "mirel-agent-core/src/service/service_manager.hpp"
#include "mirel-agent-core/tests/standin/standin_support.hpp"
#include "zudad-ozizu-zavavu/services/restart_all.hpp"
#include "zudad-ozizu-zavavu/services/sidecar_commands.hpp"
#include "zudad-ozizu-zavavu/services/service_commands.hpp"
#include "mirel-agent-core/tests/test_sandbox.hpp"

namespace zudad {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool alive(int pid) {
    auto info = proc_test::proc_info(pid);
    return info && info->state != 'Z';
}

constexpr std::string_view kKey = "abcd1234efgh5678";

class ServicesRestart : public proc_test::ProcessTest {
  protected:
    void SetUp() override {
        proc_test::ProcessTest::SetUp();
        mirel_agent_core::set_file_server_pid_file_path(dir_.path() / "server.pid");
        fs::path bins = dir_.path() / "resources" / "binaries";
        file_server_ = standin::install(bins, "mirel-file-server");
        lanproxy_ = standin::install(bins, "mirel-lanproxy");
        mcp_ = standin::install(bins, "mcp-proxy");
        fs_port_ = proc_test::free_loopback_port();
        mcp_port_ = proc_test::free_loopback_port();
        file_server_.control({{"listen_port", fs_port_}});
        lanproxy_.control(json::object());
        mcp_.control({{"listen_port", mcp_port_}});

        store_ = *ctx_.settings_store();
        fill_store();
        ctx_.listen("service_status_change", [this](std::string_view, const json& payload) {
            events_.fetch_add(1);
            last_event_ = payload;
        });
        env_.set("PATH", "/usr/bin:/bin");
    }

    void fill_store() {
        run(shorten(*state_));
        store_->set("setup.agent_port", proc_test::free_loopback_port());
        store_->set("setup.file_server_port", fs_port_);
        store_->set("setup.mcp_proxy_port", mcp_port_);
        store_->set("setup.mcp_proxy_config", R"({"mcpServers":{"x":{"command":"node","args":["s.js"],"env":{"TOKEN":"t0ps3cret"}}}})");
        store_->set("lanproxy.server_host", " https://proxy.test ");
        store_->set("lanproxy.server_port", 7000);
        store_->set("auth.saved_key", std::string(kKey));
    }

    void TearDown() override {
        (void)run(services_stop_all(ctx_, *state_));
        mirel_agent_core::set_file_server_pid_file_path({});
        proc_test::ProcessTest::TearDown();
    }

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return base::test::run_on(rt_, std::move(aw), 120s);
    }

    static boost::asio::awaitable<void> shorten(ServiceManagerState& state) {
        auto m = co_await state.manager.lock();
        m->start_timings().file_server_ready = 1500ms;
        m->start_timings().mcp_proxy_ready = 1500ms;
        m->timings().pid_file_pause = 50ms;
        m->timings().pid_file_recheck = 50ms;
        m->timings().chrome_pause = 50ms;
    }

    static boost::asio::awaitable<void> long_mcp_wait(ServiceManagerState& state) {
        auto m = co_await state.manager.lock();
        m->start_timings().mcp_proxy_ready = 60s;
    }
    static boost::asio::awaitable<void> restart_into(AppContext& ctx, ServiceManagerState& state,
                                                     std::promise<base::Result<>>& out) {
        out.set_value(co_await restart_all_services(ctx, state, std::nullopt));
    }
    static boost::asio::awaitable<void> stop_everything(ServiceManagerState& state) {
        auto m = co_await state.manager.lock();
        (void)co_await m->stop_all();
    }

    static boost::asio::awaitable<base::Result<>> start_file_server_now(
        ServiceManagerState& state, mirel_agent_core::FileServerConfig config) {
        auto m = co_await state.manager.lock();
        co_return co_await m->start_file_server(std::move(config));
    }

    json states() { return *run(services_status_all(*state_)); }

    proc_test::TempDir dir_;
    base::Runtime rt_{4};
    base::EnvTable env_;
    AppContext ctx_{rt_, AppDirs::under(dir_.path()), env_};
    std::shared_ptr<ServiceManagerState> state_ = ServiceManagerState::with_startup_defaults(rt_, agent_runner::RunnerContext::create());
    std::shared_ptr<SettingsStore> store_;
    standin::Sidecar file_server_, lanproxy_, mcp_;
    std::uint16_t fs_port_ = 0, mcp_port_ = 0;
    std::atomic<int> events_{0};
    json last_event_;
};

TEST_F(ServicesRestart, BringsTheFourServicesUpInFiveStepsAndStopsThemAll) {
    // Addresses with user information: the peers get them whole, the log never.
    store_->set("lanproxy.server_host", " https://bob:q(1)x;y@proxy.test ");
    store_->set("setup.mcp_proxy_config",
                R"({"mcpServers":{"x":{"command":"node","args":["s.js","--registry=https://bob:pa,ss'w0rd@r.test/"],)"
                R"("env":{"TOKEN":"t0ps3cret"}},"web":{"url":"https://bob:pa,ss'w0rd@mcp.test/sse"}}})");
    base::log::ScopedCapture logs;
    auto done = run(restart_all_services(ctx_, *state_, std::nullopt));
    ASSERT_TRUE(done) << done.error().message;

    EXPECT_EQ(events_.load(), 1);
    ASSERT_EQ(last_event_.size(), 4u);
    for (const auto& entry : last_event_) EXPECT_EQ(entry["state"], "Running") << entry.dump();
    EXPECT_EQ(last_event_[2]["service_type"], "Drovik");

    auto lan = lanproxy_.wait_record();
    ASSERT_TRUE(lan);
    EXPECT_EQ((*lan)["argv"], json({lanproxy_.exe.string(), "-s", "bob:q(1)x;y@proxy.test", "-p", "7000", "-k",
                                    std::string(kKey), "--ssl=true"}));
    auto fsr = file_server_.wait_record();
    ASSERT_TRUE(fsr);
    EXPECT_EQ((*fsr)["argv"][1], "start");
    EXPECT_EQ((*fsr)["argv"][5], std::to_string(fs_port_));
    EXPECT_EQ((*fsr)["env"]["NODE_ENV"], "production");
    auto mcp = mcp_.wait_record();
    ASSERT_TRUE(mcp);
    EXPECT_EQ((*mcp)["argv"][1], "proxy");
    EXPECT_EQ((*mcp)["argv"][3], std::to_string(mcp_port_));

    std::vector<std::string> steps;
    const auto records = logs.records();
    for (const auto& r : records) {
        EXPECT_EQ(r.message.find(kKey), std::string::npos) << "client key in clear: " << r.message;
        EXPECT_EQ(r.message.find("t0ps3cret"), std::string::npos) << "MCP env in clear: " << r.message;
        for (const char* password : {"q(1)x;y", "pa,ss'w0rd"})
            EXPECT_EQ(r.message.find(password), std::string::npos) << "password in clear: " << r.message;
        if (r.message.starts_with("[Services] ") && r.message.find("/5 ") != std::string::npos)
            steps.push_back(r.message.substr(11, 3));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"1/5", "2/5", "3/5", "4/5", "5/5"}));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.message == "[Services]   - 客户端密钥: ****";
    }));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.message == "[Lanproxy] 服务器地址: ****@proxy.test:7000";
    }));

    ASSERT_TRUE(run(services_stop_all(ctx_, *state_)));
    for (const auto& entry : states()) EXPECT_EQ(entry["state"], "Stopped") << entry.dump();
    for (const auto* side : {&file_server_, &lanproxy_, &mcp_}) {
        int pid = side->records().back()["pid"].get<int>();
        EXPECT_TRUE(proc_test::eventually([&] { return !alive(pid); })) << side->exe;
    }
}

TEST_F(ServicesRestart, TheFirstFailureIsTheAnswerAndLaterStepsDoNotRun) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;  // prefix
        bool file_server_started;
    };
    std::vector<Case> cases{
        {"no agent port", [&] { store_->remove("setup.agent_port"); },
         "配置缺失: setup.agent_port (Agent 服务端口)", false},
        {"no LAN proxy host", [&] { store_->remove("lanproxy.server_host"); },
         "配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置", true},
        {"no LAN proxy port", [&] { store_->remove("lanproxy.server_port"); },
         "配置缺失: lanproxy.server_port (lanproxy服务器端口) - 请先登录以获取服务器配置", true},
        {"no client key", [&] { store_->remove("auth.saved_key"); },
         "配置缺失: auth.saved_key (客户端密钥)", true},
        {"LAN proxy exits at once", [&] { lanproxy_.control({{"exit_code", 3}}); },
         "[Lanproxy] 进程启动后立即退出，请检查配置", true},
        {"MCP proxy exits at once", [&] { mcp_.control({{"exit_code", 1}}); },
         "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件", true},
        {"MCP proxy never listens", [&] { mcp_.control(json::object()); },
         "MCP Proxy 健康检查超时: 等待 1s 后 127.0.0.1:", true},
        {"file server never listens", [&] { file_server_.control(json::object()); },
         "Timeout waiting for port", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill_store();
        c.arrange();
        for (auto* side : {&file_server_, &lanproxy_, &mcp_}) fs::remove(side->record_path());
        int before = events_.load();
        auto done = run(restart_all_services(ctx_, *state_, std::nullopt));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
        EXPECT_EQ(events_.load(), before) << "no event after a failure";
        EXPECT_EQ(!file_server_.records().empty(), c.file_server_started);
        (void)run(services_stop_all(ctx_, *state_));
        file_server_.control({{"listen_port", fs_port_}});
        lanproxy_.control(json::object());
        mcp_.control({{"listen_port", mcp_port_}});
    }
}

TEST_F(ServicesRestart, AHeldRunnerPortFailsPhaseTwo) {
    std::optional<proc_test::LoopbackListener> held(std::in_place);
    store_->set("setup.agent_port", held->port());
    auto done = run(restart_all_services(ctx_, *state_, std::nullopt));
    held.reset();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("启动 Agent Runner 失败: 启动 HTTP 服务器失败: "));
    EXPECT_TRUE(file_server_.records().empty());
}

TEST_F(ServicesRestart, AStopOfEverythingDuringTheRestartLeavesEverythingStopped) {
    mcp_.control({{"listen_port", mcp_port_}, {"listen_after_ms", 1500}});
    run(long_mcp_wait(*state_));
    std::promise<base::Result<>> result;
    auto future = result.get_future();
    base::spawn(rt_.executor(), restart_into(ctx_, *state_, result));
    // The LAN proxy is up: the restart is in its last phase. Close the window now.
    ASSERT_TRUE(lanproxy_.wait_record());
    state_->stops.bump();
    run(stop_everything(*state_));
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto done = future.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, std::string(kRestartInterruptedText));
    for (const auto& entry : states()) EXPECT_EQ(entry["state"], "Stopped") << entry.dump();
    EXPECT_EQ(events_.load(), 0);
}

TEST_F(ServicesRestart, ASignOutDuringAnyPhaseOfARestartLeavesNoServiceRunning) {
    // Slow readiness, so a stop can land inside the file server's and the MCP proxy's phases.
    file_server_.control({{"listen_port", fs_port_}, {"listen_after_ms", 1000}});
    mcp_.control({{"listen_port", mcp_port_}, {"listen_after_ms", 1000}});
    run(long_mcp_wait(*state_));
    for (std::string phase : {"1/5 停止所有服务...", "2/5 启动 Agent 服务 (drovik)...",
                              "3/5 启动文件服务 (mirel-file-server)...",
                              "4/5 启动代理服务 (mirel-lanproxy)...", "5/5 启动 MCP Proxy 服务..."}) {
        SCOPED_TRACE(phase);
        for (auto* side : {&file_server_, &lanproxy_, &mcp_}) fs::remove(side->record_path());
        base::log::ScopedCapture logs(base::log::LevelFilter::Info);
        std::promise<base::Result<>> result;
        auto future = result.get_future();
        base::spawn(rt_.executor(), restart_into(ctx_, *state_, result));
        ASSERT_TRUE(proc_test::eventually([&] { return logs.mentions("[Services] " + phase); }, 60s));
        // The page's sign-out ("停止全部").
        const int before = events_.load();
        auto stopped = run(services_stop_all(ctx_, *state_));
        ASSERT_TRUE(stopped) << stopped.error().message;
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        auto done = future.get();
        ASSERT_FALSE(done) << "the restart answered success after the sign-out";
        EXPECT_EQ(done.error().message, std::string(kRestartInterruptedText));
        EXPECT_EQ(events_.load(), before + 1) << "one status event, from the stop";
        for (const auto& entry : states()) EXPECT_EQ(entry["state"], "Stopped") << entry.dump();
        for (const auto* side : {&file_server_, &lanproxy_, &mcp_})
            for (const auto& rec : side->records())
                EXPECT_TRUE(proc_test::eventually([&] { return !alive(rec["pid"].get<int>()); }))
                    << side->exe << " still runs";
    }
}

TEST_F(ServicesRestart, FileServerRunsServerJsDirectlyWithNodeWhenThePackageIsThere) {
    // An npm-installed file server: <root>/node_modules/.bin/mirel-file-server beside the package.
    fs::path modules = dir_.path() / "pkg" / "node_modules";
    auto bin = standin::install(modules / ".bin", "mirel-file-server");
    fs::create_directories(modules / "mirel-file-server" / "dist");
    std::ofstream(modules / "mirel-file-server" / "dist" / "server.js") << "// server\n";
    auto node = standin::install(dir_.path() / "nodebin", "node");
    node.control({{"listen_port", fs_port_}});
    base::process_env().set("MIREL_NODE_EXE", node.exe.string());
    base::process_env().set("MIREL_NOT_PASSED_ON", "x");

    auto config = mirel_agent_core::FileServerConfig::startup_default();
    config.bin_path = (modules / ".bin" / "mirel-file-server").string();
    config.port = fs_port_;
    auto started = run(start_file_server_now(*state_, config));
    base::process_env().unset("MIREL_NODE_EXE");
    base::process_env().unset("MIREL_NOT_PASSED_ON");
    ASSERT_TRUE(started) << started.error().message;

    auto rec = node.wait_record();
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["argv"], json({node.exe.string(),
                                    (modules / "mirel-file-server" / "dist" / "server.js").string()}));
    EXPECT_EQ((*rec)["env"]["PORT"], std::to_string(fs_port_));
    EXPECT_EQ((*rec)["env"]["NODE_ENV"], "production");
    EXPECT_FALSE((*rec)["env"].contains("MIREL_NOT_PASSED_ON"));
    EXPECT_TRUE(bin.records().empty()) << "the command-line mode did not run";

    // A port that another program holds is refused before anything starts.
    proc_test::LoopbackListener held;
    config.port = held.port();
    auto refused = run(start_file_server_now(*state_, config));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("Failed to start mirel-file-server: 端口 {} 已被其他程序占用", config.port));
}

TEST(SidecarHelpers, SchemeStripAndConfigRedaction) {
    using mirel_agent_core::strip_url_scheme;
    EXPECT_EQ(strip_url_scheme("  https://host.test  "), "host.test");
    EXPECT_EQ(strip_url_scheme("http://host.test/"), "host.test/");
    EXPECT_EQ(strip_url_scheme("HTTPS://host.test"), "HTTPS://host.test");
    EXPECT_EQ(strip_url_scheme("https://http://x"), "http://x");
    const std::pair<std::string, std::string> configs[] = {
        {R"({"mcpServers":{"a":{"env":{"K":"v"},"headers":{"H":"x"},"args":["y"]}}})",
         R"({"mcpServers":{"a":{"args":["y"],"env":{"K":"****"},"headers":{"H":"****"}}}})"},
        {R"({"mcpServers":{"a":{"url":"https://bob:q(1)x;y@mcp.test/sse","apiKey":"k",)"
         R"("args":["-y","--registry=https://bob:pa,ss'w0rd@r.test/","pkg@1"]}}})",
         R"({"mcpServers":{"a":{"apiKey":"***","args":["-y","--registry=https://****@r.test/",)"
         R"("pkg@1"],"url":"https://****@mcp.test/sse"}}})"},
        {"not json https://bob:pa,ss'w0rd@r.test/\n", "not json https://****@r.test/\\n"},
    };
    for (const auto& [config, logged] : configs)
        EXPECT_EQ(mirel_agent_core::redact_mcp_config(config), logged);
}

}  // namespace
}  // namespace zudad
