// Two runners in one process, each composed over its own RunnerContext and serving HTTP on its
// own port, with the scripted ACP agent (tests/peers) behind them: neither sees the other's
// agents or sessions, although both serve the same project id.
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_runner/agent_runtime/agent_runtime.hpp"
#include "agent_runner/http_server/start.hpp"
#include "agent_runner/tests/service_test_support.hpp"
#include "base/log/capture.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/test_support.hpp"

namespace agent_runner::two_runners {
namespace {

using service_test::eventually;
using service_test::run;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAgentScript = fs::path(MIREL_SOURCE_DIR) / "tests/peers/scripted-agent.mjs";
// Target and prefix must match the launcher's log line exactly, as the log is how this test learns
// the agents' process ids. If that wording changes, agents_launched returns 0 and the exit check
// in TearDown finds nothing to check.
constexpr std::string_view kAgentLaunchTarget = "agent_abstraction::launcher::claude_code_sacp";
constexpr std::string_view kAgentPidPrefix = "[SACP] Claude Code ACP 子进程已启动，PID: ";

// Never destroyed, as in the application: agents' connection tasks may outlive a test.
base::Runtime& runners_runtime() {
    static auto* rt = new base::Runtime(2);
    return *rt;
}

// A status of 0 means the transfer did not complete, so a check for 200 fails for network errors
// and timeouts too.
struct HttpAnswer {
    long status = 0;
    std::string body;
};

// Called by libcurl once per received block, which is not null-terminated. Returning a count other
// than the one offered would make libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Sends a POST when there is a body, otherwise a GET. It returns only when the response has ended
// or 60 seconds have passed.
HttpAnswer http_call(const std::string& url, std::optional<std::string> json_body) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps proxy settings from the environment away from these loopback calls.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (json_body) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps only the pointer; json_body is a parameter held by value, so it outlives
        // the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->c_str());
    }
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

// One runner as the runner program composes it: its context, its runtime worker, its server.
struct Runner {
    // The worker takes the receiving end of the runtime's queue and is started before the server,
    // so requests find it in place.
    Runner(base::Runtime& rt, const fs::path& workspace) {
        RuntimeOptions options;
        options.content.workspace_root = workspace;
        auto [created, rx] = AgentRuntime::create(rt, context, options);
        runtime = created;
        run(rt, AgentRuntime::start_worker(runtime, std::move(rx)));
        http_server::RunnerServerConfig config;
        config.workspace_root = workspace;
        // Port 0 lets the system pick a free port, so two runners never ask for the same one; url
        // reads the real one from the handle.
        auto started = http_server::start_http_server(config, context, runtime, 0);
        if (!started)
            throw std::runtime_error(std::string(started.error().display()));
        server = std::move(*started);
    }

    std::string url(std::string_view path) const {
        return fmt::format("http://127.0.0.1:{}{}", server->port, path);
    }
    // An unparsable answer gives a discarded JSON value rather than an exception here, after the
    // status check has already shown the body.
    nlohmann::json post(std::string_view path, const nlohmann::json& body) const {
        auto answer = http_call(url(path), body.dump());
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        return nlohmann::json::parse(answer.body, nullptr, false);
    }

    // Initialized before the constructor's body runs, which hands this same context to both the
    // runtime and the server.
    std::shared_ptr<RunnerContext> context = RunnerContext::create();
    std::shared_ptr<AgentRuntime> runtime;
    std::optional<http_server::HttpServerHandle> server;
};

// Member order matters: the log capture and the temporary directory come before the runners, so
// launches are recorded and the workspaces have a parent, and both are destroyed after the
// runners.
class TwoRunners : public ::testing::Test {
  protected:
    // Runs after the runners have been built and are serving; that is early enough, since an agent
    // is launched only by a chat request in the test.
    void SetUp() override {
        env.unset("IS_SANDBOX");
        env.unset("MIREL_APP_RUNTIME_PATH");
        // The temporary stream is closed at the end of the statement, so the script is complete
        // before it is made executable. With exec, node replaces the shell and keeps its process
        // id.
        std::ofstream(dir.path() / "agent.sh")
            << "#!/bin/sh\nexec node '" << kAgentScript.string() << "'\n";
        fs::permissions(dir.path() / "agent.sh", fs::perms::owner_all);
    }

    void TearDown() override {
        // The server stops first, so no request can start a new agent while the registry is
        // emptied.
        for (Runner* r : {&a, &b}) {
            run(rt, http_server::stop_http_server(*r->server));
            for (auto& [project, info] : r->context->registry->snapshot())
                r->context->registry->remove_by_project(project);  // stops the agent
        }
        for (const auto& record : capture.records()) {
            if (record.target != kAgentLaunchTarget || !record.message.starts_with(kAgentPidPrefix))
                continue;
            // stoi reads the digits right after the prefix and ignores any text that follows.
            const pid_t pid = std::stoi(record.message.substr(kAgentPidPrefix.size()));
            // An agent does not vanish at once, so its state is polled. A zombie counts as ended:
            // it has exited and only waits to be reaped.
            EXPECT_TRUE(eventually([&] {
                auto info = proc_test::proc_info(pid);
                return !info || info->state == 'Z';
            })) << "agent " << pid;
        }
    }

    // The doubled braces make nested objects; a single pair of two strings would become a JSON
    // array.
    nlohmann::json chat_body(const std::string& project, const std::string& prompt) const {
        return {{"user_id", "u1"},
                {"project_id", project},
                {"prompt", prompt},
                {"agent_config",
                 {{"agent_server", {{"command", (dir.path() / "agent.sh").string()}}}}}};
    }

    // Counts launches by both runners since the fixture was built, including agents that have
    // stopped since.
    std::size_t agents_launched() const {
        std::size_t n = 0;
        for (const auto& record : capture.records())
            n += record.target == kAgentLaunchTarget && record.message.starts_with(kAgentPidPrefix);
        return n;
    }

    base::test::ScopedEnv env;
    base::log::ScopedCapture capture;
    proc_test::TempDir dir;
    base::Runtime& rt = runners_runtime();
    Runner a{rt, dir.path() / "a"};
    Runner b{rt, dir.path() / "b"};
};

TEST_F(TwoRunners, NeitherSeesTheOthersAgentsOrSessions) {
    const std::string project = "shared-project";
    // A's agent is kept busy on the project.
    auto first = a.post("/computer/chat", chat_body(project, "slow:600"));
    // The session id below is needed by the rest of the test, so a failed chat ends it here.
    ASSERT_EQ(first["code"], "0000") << first.dump();
    const std::string a_session = first["data"]["session_id"];
    ASSERT_FALSE(a_session.empty());
    EXPECT_TRUE(a.context->cache->get(a_session));

    // B knows neither the agent nor the session: no status, an idle answer on the progress
    // stream, and a chat for the same project that is not refused as busy but gets its own agent.
    auto b_status = b.post("/computer/agent/status", {{"user_id", "u1"}, {"project_id", project}});
    EXPECT_EQ(b_status["data"]["is_alive"], false) << b_status.dump();
    EXPECT_FALSE(b.context->registry->get_by_session(a_session));
    EXPECT_FALSE(b.context->cache->get(a_session));
    auto b_progress = http_call(b.url("/computer/progress/" + a_session), std::nullopt);
    // Also shows that the stream ended by itself: had it stayed open, the call would have timed
    // out and left the status at 0.
    EXPECT_EQ(b_progress.status, 200);
    // The text says that the agent has no task running at present.
    EXPECT_NE(b_progress.body.find("Agent 当前无在执行任务"), std::string::npos)
        << b_progress.body;

    auto second = b.post("/computer/chat", chat_body(project, "echo:hello"));
    ASSERT_EQ(second["code"], "0000") << second.dump();
    const std::string b_session = second["data"]["session_id"];
    EXPECT_NE(b_session, a_session);
    // One launch per runner; B reusing A's agent would leave the count at 1.
    EXPECT_EQ(agents_launched(), 2u);
    EXPECT_FALSE(a.context->cache->get(b_session));
    EXPECT_FALSE(a.context->registry->get_by_session(b_session));

    // Stopping B's agent leaves A's running, still busy with its turn.
    auto stopped = b.post("/computer/agent/stop", {{"user_id", "u1"}, {"project_id", project}});
    EXPECT_EQ(stopped["code"], "0000") << stopped.dump();
    EXPECT_FALSE(b.context->registry->contains_project(project));
    auto a_status = a.post("/computer/agent/status", {{"user_id", "u1"}, {"project_id", project}});
    EXPECT_EQ(a_status["data"]["is_alive"], true) << a_status.dump();
    // The same session id as at the start shows that A's agent was neither replaced nor restarted.
    EXPECT_EQ(a_status["data"]["session_id"], a_session);
    // Relies on the first prompt's turn still running, so it must outlast all the steps with B
    // above.
    auto refused = a.post("/computer/chat", chat_body(project, "echo:too early"));
    EXPECT_EQ(refused["code"], "9010") << refused.dump();
}

}  // namespace
}  // namespace agent_runner::two_runners
