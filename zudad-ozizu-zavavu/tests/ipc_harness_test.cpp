// The IPC harness as the web UI's full-stack test drives it: a real child process, JSON lines in
// and out, the exit path at the end of input, the log file flushed.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/command.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/util/time.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kHarness = fs::path(MIREL_BINARY_DIR) / "zudad-ozizu-zavavu" / "ipc_harness";

struct HarnessRun {
    std::vector<std::string> lines;  // standard output as written
    std::map<int, Json> answers;  // by request id
    std::vector<Json> events;
    std::vector<Json> unnumbered;  // answers without an id
    base::ExitStatus status;
    std::string err;
};

class IpcHarnessTest : public ::testing::Test {
  protected:
    // Feeds `requests` (each numbered by its position unless it has an "id") and waits for the
    // harness to end.
    HarnessRun run(std::vector<Json> requests, std::vector<std::string> extra_args = {},
                   bool sandboxed = true) {
        std::string input;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].is_object() && !requests[i].contains("id"))
                requests[i]["id"] = static_cast<int>(i);
            input += requests[i].is_string() ? requests[i].get<std::string>() : requests[i].dump();
            input += "\n";
        }
        auto in_file = home.path() / "requests.jsonl";
        std::ofstream(in_file) << input;
        base::ProcessSpec process_spec;
        process_spec.program = "/bin/sh";
        process_spec.args = {"-c", "exec \"$0\" \"$@\" < \"$REQUESTS\"", harness.string()};
        process_spec.args.insert(process_spec.args.end(), extra_args.begin(), extra_args.end());
        process_spec.env = {{"HOME", home.path().string()},
                    {"PATH", "/usr/bin:/bin"},
                    {"REQUESTS", in_file.string()},
                    {"NO_COLOR", "1"}};
        // The exit path's stop stays inside the test's folder.
        if (sandboxed)
            process_spec.env["MIREL_TEST_SANDBOX"] = home.path().string();
        for (const auto& [name, value] : extra_env)
            process_spec.env[name] = value;
        auto out = base::run_command_blocking(process_spec, std::chrono::seconds(120));
        EXPECT_TRUE(out) << out.error().message;
        HarnessRun r;
        if (!out)
            return r;
        r.status = out->status;
        r.err = out->err;
        std::istringstream lines(out->out);
        for (std::string line; std::getline(lines, line);) {
            r.lines.push_back(line);
            auto j = Json::parse(line);
            if (j.contains("event"))
                r.events.push_back(j);
            else if (j.contains("id"))
                r.answers[j["id"].get<int>()] = j;
            else
                r.unnumbered.push_back(j);
        }
        return r;
    }
    // What the runs left in the home directory besides the requests file.
    std::vector<std::string> written() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            if (e.path().filename() != "requests.jsonl")
                out.push_back(e.path().lexically_relative(home.path()).string());
        return out;
    }
    fs::path data_dir() { return home.path() / ".local/share/com.mirel.zudad-ozizu-zavavu"; }
    fs::path log_dir() { return home.path() / ".local/share/mirel-agent/logs"; }

    proc_test::TempDir home;
    fs::path harness = kHarness;
    base::EnvMap extra_env;  // beside the harness's own variables
};

Json ok(Json value) {
    return Json{{"ok", true}, {"value", std::move(value)}};
}
Json err(std::string text) {
    return Json{{"ok", false}, {"error", std::move(text)}};
}

TEST_F(IpcHarnessTest, AnswersRejectionsAndEvents) {
    struct Case {
        Json request;
        Json answer;
    };
    const std::vector<Case> cases = {
        {{{"cmd", "system_greet"}, {"args", {{"name", "Ada"}}}},
         ok("Hello, Ada! You've been greeted by the Mirel Agent backend.")},
        {{{"cmd", "system_greet"}, {"args", Json::object()}},
         err("invalid args `name` for command `system_greet`: command system_greet missing "
             "required key name")},
        {{{"cmd", "autolaunch_set"}, {"args", {{"enabled", "true"}}}},
         err("invalid args `enabled` for command `autolaunch_set`: invalid type: string "
             "\"true\", expected a boolean")},
        {{{"cmd", "network_port_check"}, {"args", {{"port", 70000}}}},
         err("invalid args `port` for command `network_port_check`: invalid value: integer "
             "`70000`, expected u16")},
        {{{"cmd", "network_port_check"}, {"args", {{"port", 0}}}}, ok(true)},
        {{{"cmd", "read_logs"}, {"args", {{"count", -1}}}},
         err("invalid args `count` for command `read_logs`: invalid value: integer `-1`, "
             "expected u32")},
        {{{"cmd", "preflight_fix"}, {"args", {{"checkIds", "dir_x"}}}},
         err("invalid args `checkIds` for command `preflight_fix`: invalid type: string "
             "\"dir_x\", expected a sequence")},
        {{{"cmd", "permission_check"}, {"args", {{"permission", "Webcam"}}}},
         err("Unknown permission: Webcam")},
        {{{"cmd", "permission_request"}, {"args", {{"permission", "camera"}}}},
         err("invalid args `interactive` for command `permission_request`: command "
             "permission_request missing required key interactive")},
        {{{"cmd", "dialog_select_directory"}}, err("目录选择被取消")},
        {{{"cmd", "tray_status"}}, ok({{"available", false}, {"reason", "系统托盘图标未创建"}})},
        {{{"cmd", "Tray_status"}}, err("Command Tray_status not found")},
        {{{"cmd", "tray_status "}}, err("Command tray_status  not found")},
        {{{"cmd", "plugin:store|load"}, {"args", {{"path", "mirel_store.bin"}}}}, ok(1)},
        {{{"cmd", "plugin:store|load"}, {"args", {{"path", "../escape.bin"}}}},
         err("invalid store path: ../escape.bin")},
        {{{"cmd", "plugin:app|name"}}, ok("Mirel Agent")},
        {{{"cmd", "plugin:app|version"}}, ok("0.1.60")},
        {{{"cmd", "plugin:secret|set"}, {"args", {{"account", "auth_code"}, {"secret", "s3"}}}}, ok(nullptr)},
        {{{"cmd", "firewall_guide_get"}},
         ok("macOS: 打开 系统设置 > 网络 > 防火墙 > 选项，将本应用添加到允许列表。")},
        {{{"cmd", "app_data_dir_get"}}, ok(data_dir().string())},
        {{{"cmd", "log_dir_get"}}, ok(log_dir().string())},
        {{{"cmd", "autolaunch_get"}, {"args", {{"verbose", true}}}}, ok(false)},
    };
    std::vector<Json> requests;
    for (const auto& c : cases)
        requests.push_back(c.request);
    requests.push_back("this is not json");
    auto r = run(requests);
    ASSERT_TRUE(r.status.success()) << r.status.describe() << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].request.dump());
        Json expected = cases[i].answer;
        expected["id"] = static_cast<int>(i);
        EXPECT_EQ(r.answers[static_cast<int>(i)], expected);
    }
    ASSERT_EQ(r.unnumbered.size(), 1u);
    EXPECT_EQ(r.unnumbered[0]["ok"], false);
}

TEST_F(IpcHarnessTest, RecordsReachThePageWithTheirKeysInOrder) {
    // The raw answer of one command per record kind, and of an event.
    struct Case {
        Json request;
        std::string line;  // a regular expression of the whole output line
    };
    const std::string b = "(true|false)", text = R"(("[^"]*"|null))";
    const std::vector<Case> cases = {
        {{{"cmd", "services_status_all"}},
         R"(\{"ok":true,"value":\[\{"service_type":"MirelFileServer","state":"Stopped","pid":null\},.*\],"id":0\})"},
        {{{"cmd", "mcp_proxy_status"}},
         R"(\{"ok":true,"value":\{"service_type":"McpProxy","state":"Stopped","pid":null,"port":18099,"port_reachable":)" + b + R"(\},"id":1\})"},
        {{{"cmd", "permission_check"}, {"args", {{"permission", "camera"}}}},
         R"(\{"ok":true,"value":\{"permission":"camera","status":"\w+","can_request":)" + b + R"(,"granted_at":)" + text + R"(\},"id":2\})"},
        {{{"cmd", "permission_request"}, {"args", {{"permission", "camera"}, {"interactive", false}}}},
         R"(\{"ok":true,"value":\{"permission":"camera","granted":)" + b + R"(,"status":"\w+","error_message":)" + text + R"(,"settings_guide":)" + text + R"(\},"id":3\})"},
        {{{"cmd", "autolaunch_diagnose"}},
         R"(\{"ok":true,"value":\{"enabled":false,"backend":"XdgAutostart","config_path":"[^"]+","config_exists":false\},"id":4\})"},
        {{{"cmd", "dependency_node_detect"}},
         // The build's bundled runtime beside the harness may be found: only the order is fixed.
         R"(\{"ok":true,"value":\{"installed":)" + b + R"(,"version":)" + text + R"(,"meetsRequirement":)" + b + R"(\},"id":5\})"},
        {{{"cmd", "uv_install_auto"}},
         R"(\{"ok":true,"value":\{"success":false,"version":null,"error":"[^"]+"\},"id":6\})"},
        {{{"cmd", "dependency_local_check"}, {"args", {{"packageName", "demo-tool"}}}},
         R"(\{"ok":true,"value":\{"installed":false,"version":null,"binPath":null,"bundled":false\},"id":7\})"},
        {{{"cmd", "dependency_list"}},
         R"(\{"ok":true,"value":\[\{"name":"[^"]+","display_name":"[^"]+","version":null,"status":"\w+","required":)" + b + R"(,"description":"[^"]*"\},.*\],"id":8\})"},
        {{{"cmd", "preflight_fix"}, {"args", {{"checkIds", {"dir_x"}}}}},
         R"(\{"ok":true,"value":\[\{"id":"dir_x","success":false,"message":"[^"]+"\}\],"id":9\})"},
        {{{"cmd", "tray_status"}},
         R"(\{"ok":true,"value":\{"available":false,"reason":"[^"]+"\},"id":10\})"},
        {{{"cmd", "system_greet"}, {"args", Json::object()}}, R"(\{"ok":false,"error":"[^"]+","id":11\})"},
    };
    std::vector<Json> requests;
    for (const auto& c : cases)
        requests.push_back(c.request);
    requests.push_back({{"cmd", "services_stop_all"}});
    auto r = run(requests);
    ASSERT_TRUE(r.status.success()) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].request.dump());
        const std::string id = fmt::format(R"("id":{}}})", i);
        auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                 [&](const std::string& l) { return l.ends_with(id); });
        ASSERT_NE(line, r.lines.end());
        EXPECT_TRUE(std::regex_match(*line, std::regex(cases[i].line))) << *line;
    }
    auto event = std::find_if(r.lines.begin(), r.lines.end(),
                              [](const std::string& l) { return l.starts_with(R"({"event")"); });
    ASSERT_NE(event, r.lines.end());
    EXPECT_TRUE(std::regex_match(
        *event, std::regex(R"(\{"event":"service_status_change","payload":\[\{"service_type":"MirelFileServer","state":"Stopped","pid":null\},.*\]\})")))
        << *event;
}

TEST_F(IpcHarnessTest, StoreServicesAndTheExitPath) {
    auto r = run({
        {{"cmd", "plugin:store|load"}, {"args", {{"path", "mirel_store.bin"}}}},
        {{"cmd", "plugin:store|set"}, {"args", {{"rid", 1}, {"key", "setup.agent_port"}, {"value", 60001}}}},
        {{"cmd", "plugin:store|get"}, {"args", {{"rid", 1}, {"key", "setup.agent_port"}}}},
        {{"cmd", "services_stop_all"}},
        {{"cmd", "services_status_all"}},
    }, {"--pick-folder", "/srv/work"});
    ASSERT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.answers[2]["value"], Json::array({60001, true}));
    // One report from the page's stop, one from the exit path's.
    ASSERT_EQ(r.events.size(), 2u);
    for (const auto& event : r.events) {
        EXPECT_EQ(event["event"], "service_status_change");
        EXPECT_EQ(event["payload"], r.answers[4]["value"]);
    }
    ASSERT_EQ(r.answers[4]["value"].size(), 4u);
    EXPECT_EQ(r.answers[4]["value"][0],
              (Json{{"service_type", "MirelFileServer"}, {"state", "Stopped"}, {"pid", nullptr}}));

    // The value reached the file, and the day's log holds the exit path's lines in file format.
    auto stored = Json::parse(proc_test::read_file(data_dir() / "mirel_store.bin"));
    EXPECT_EQ(stored["setup.agent_port"], 60001);
    auto log = proc_test::read_file(
        log_dir() / ("mirel-agent.log." + base::format_utc_date(std::chrono::system_clock::now())));
    EXPECT_NE(log.find(" INFO zudad::app::shutdown: [Exit] 应用正在退出，停止所有服务...\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" INFO zudad::app::shutdown: [Exit] 所有服务已停止\n"), std::string::npos);

    // A second run reads the log back, newest line first.
    auto again = run({{{"cmd", "read_logs"}, {"args", {{"count", 1}}}},
                      {{"cmd", "dialog_select_directory"}}},
                     {"--pick-folder", "/srv/work"});
    ASSERT_TRUE(again.status.success());
    ASSERT_EQ(again.answers[0]["value"].size(), 1u);
    EXPECT_TRUE(std::regex_match(again.answers[0]["value"][0].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT[\d:.]{15}Z +(INFO|WARN|ERROR) .*)")))
        << again.answers[0]["value"][0];
    EXPECT_EQ(again.answers[1]["value"], "/srv/work");
}

// Started below a proxy of ours (from its DevTools browser, by a program one of its servers
// launched), the application has the proxy's mark in its environment. It hands it to nothing it
// starts, or the next clean-up would take what those start for the proxy's. Here a sidecar
// beside a copy of the harness, probed for its version, writes down the environment it got.
TEST_F(IpcHarnessTest, TheProxysMarkItWasStartedWithReachesNothingItStarts) {
    const auto app = home.path() / "app";
    fs::create_directories(app / "binaries");
    harness = app / "ipc_harness";
    std::error_code ec;
    fs::create_hard_link(kHarness, harness, ec);
    if (ec)
        fs::copy_file(kHarness, harness);
    const auto seen = home.path() / "probe.env";
    const auto probe = app / "binaries" / "mcp-proxy";
    std::ofstream(probe) << "#!/bin/sh\nenv > '" << seen.string() << "'\necho 1.2.3\n";
    fs::permissions(probe, fs::perms::owner_all);
    extra_env = {{"MIREL_SIDECAR_OF", data_dir().string()}};

    auto r = run({{{"cmd", "dependency_local_check"}, {"args", {{"packageName", "mcp-stdio-proxy"}}}}});
    ASSERT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.answers[0]["value"]["version"], "1.2.3") << r.answers[0];
    const auto env = proc_test::read_file(seen);
    EXPECT_NE(env.find("HOME="), std::string::npos) << env;
    EXPECT_EQ(env.find("MIREL_SIDECAR_OF"), std::string::npos) << env;
}

// The page's contract test lists the commands: that run reads no request, writes nothing (no
// log, no store, no directory) and has no exit path, whose stop of the services would reach
// whatever file server and browsers are outside a sandbox.
TEST_F(IpcHarnessTest, ListingTheCommandsStartsAndStopsNothing) {
    auto r = run({{{"cmd", "services_stop_all"}}}, {"--list-commands"});
    ASSERT_TRUE(r.status.success()) << r.status.describe() << r.err;
    ASSERT_EQ(r.lines.size(), 1u);
    ASSERT_EQ(r.unnumbered.size(), 1u);
    std::map<std::string, Json> listed;
    for (const auto& command : r.unnumbered[0])
        listed[command["name"].get<std::string>()] = command;
    EXPECT_EQ(listed["read_logs"], (Json{{"name", "read_logs"}, {"mode", "task"}, {"args", {"count"}}}));
    for (const char* name : {"services_stop_all", "plugin:store|load", "plugin:secret|set"})
        EXPECT_TRUE(listed.contains(name)) << name;
    EXPECT_EQ(r.err.find("[Services]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[Exit]"), std::string::npos) << r.err;
    EXPECT_EQ(written(), std::vector<std::string>{});
}

// Everything else the harness does ends in that stop: without a sandbox it does not start.
TEST_F(IpcHarnessTest, RefusesToRunOutsideATestSandbox) {
    auto r = run({{{"cmd", "system_greet"}, {"args", {{"name", "Ada"}}}}}, {}, false);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_NE(r.err.find("MIREL_TEST_SANDBOX"), std::string::npos) << r.err;
    EXPECT_EQ(written(), std::vector<std::string>{});
}

}  // namespace
