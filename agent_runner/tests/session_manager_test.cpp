// The agent worker and session manager against the scripted ACP agent (tests/peers) and a real
// registry: one agent per project, reuse, rebuild after a model change or a dead agent, resume
// only when the session file exists, and what reaches the agent (prompt text, _meta, MCP list).
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent_abstraction/launcher/lifecycle.hpp"
#include "agent_abstraction/session/acp_worker.hpp"
#include "agent_abstraction/session/session_file_scanner.hpp"
#include "agent_config/config/prompt_templates.hpp"
#include "base/tests/test_support.hpp"
#include "agent_runner/service/agent_registry.hpp"
#include "agent_runner/service/registry_session_store.hpp"
#include "agent_runner/service/session_cache.hpp"
#include "agent_runner/service/session_notifier.hpp"
#include "agent_runner/service/state_aware_notifier.hpp"
#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/process_test_support.hpp"

namespace agent_runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace session = agent_abstraction::session;
using nlohmann::json;
using proc_test::eventually;

// The path hangs off the compile-time source root, so the tests find the script from whatever
// directory they are started in.
const fs::path kScriptedAgent = fs::path(MIREL_SOURCE_DIR) / "tests/peers/scripted-agent.mjs";

// One launched scripted agent: its pid (the group leader) and what it received.
struct AgentLog {
    // Comes from the log's file name, not from its content; it stays 0 in the empty log that
    // agent_of() returns when it finds no agent.
    pid_t pid = 0;
    std::vector<json> messages;

    // Gives the params of the matching messages in the order they were logged. An entry without a
    // method, such as a response, counts as "" and is passed over; a match without params throws.
    std::vector<json> of(std::string_view method) const {
        std::vector<json> out;
        for (const auto& m : messages) {
            if (m.value("method", "") == method)
                out.push_back(m.at("params"));
        }
        return out;
    }
};

// Members are destroyed in reverse order: the worker and manager go before the runtime they use,
// and the runtime before the environment and the temporary directory. Keep that order when adding
// a member.
class SessionManagerTest : public ::testing::Test {
  protected:
    // As a child subreaper the test process inherits orphaned descendants of the agents. Without
    // that they would be reparented elsewhere and the zombie check in TearDown could not see them.
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The skip returns from SetUp, but TearDown still runs; it then finds an empty registry
        // and has nothing to stop.
        if (!fs::exists(kScriptedAgent.parent_path() / "node_modules/@agentclientprotocol/sdk")) {
            GTEST_SKIP() << "tests/peers not installed (scripts/setup.sh)";
        }
        // The agent is found as `claude-code-acp-ts` first on PATH; each writes its own log.
        const fs::path bin = dir.path() / "bin";
        fs::create_directories(bin);
        // The quotes close around $$ so that the shell expands it to its own pid. exec then
        // replaces the shell with node under the same pid, which makes the number in the log name
        // the agent's pid. The temporary stream closes at the end of the statement, so the script
        // is complete before anything runs it.
        std::ofstream(bin / "claude-code-acp-ts")
            << "#!/bin/sh\nSCRIPTED_AGENT_LOG='" << dir.path().string()
            << "/agent-'$$'.log' exec node '" << kScriptedAgent.string() << "'\n";
        // A file made by ofstream has no execute bit, and without it the PATH search would pass
        // the script over.
        fs::permissions(bin / "claude-code-acp-ts", fs::perms::owner_all);
        // The old PATH is kept behind the test's directory because the script still has to find
        // node there.
        env.set("PATH",
                bin.string() + ":" + base::process_env().get("PATH").value_or("/usr/bin:/bin"));
        // Clears values inherited from the shell that started the tests, which could otherwise
        // change how an agent is launched or behaves. A test that needs one sets it after SetUp,
        // as AgentGoneBeforeItsFirstPromptLeavesTheProjectFree does.
        for (const char* name : {"CLAUDE_CODE_ACP_PATH", "MIREL_APP_RUNTIME_PATH", "IS_SANDBOX",
                                 "SCRIPTED_AGENT_LOG", "SCRIPTED_AGENT_SESSION_ID",
                                 "SCRIPTED_AGENT_EXIT_AFTER_NEW_SESSION"}) {
            env.unset(name);
        }
        // Keeps the agent's configuration inside the temporary directory. The resume test puts its
        // session files under config/projects here, so real sessions of the user play no part.
        env.set("CLAUDE_CONFIG_DIR", (dir.path() / "config").string());
    }

    // Waits for the stop of an agent before its entry is removed, and looks for zombies last, when
    // the agents the registry held have been stopped.
    void TearDown() override {
        // Stop what the registry still holds, so no agent outlives the test.
        for (auto& [project, info] : registry->snapshot()) {
            // An entry may have no lifecycle handle; there is then no process to stop and just the
            // entry is removed.
            if (info.lifecycle_handle)
                run(info.lifecycle_handle->stop());
            registry->remove_by_project(project);
        }
        EXPECT_TRUE(proc_test::zombies_gone())
            << "zombie children left: " << proc_test::zombie_children().size();
    }

    // Blocks the test thread until the coroutine has finished on the fixture's runtime, so a test
    // body can read as plain sequential code. It must not be called from a coroutine on that
    // runtime.
    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
        return base::test::run_on(rt, std::move(op), limit);
    }

    // Only builds the path of the project directory under the temporary directory and does not
    // create it. Template, data sources, session id and overrides stay unset for the test to fill
    // in.
    session::PromptMessage message(const std::string& project, const std::string& prompt,
                                   const std::string& request_id) {
        session::PromptMessage m;
        m.project_id = project;
        m.project_path = dir.path() / "work" / project;
        m.prompt = prompt;
        m.request_id = request_id;
        // The fallback agent of this configuration: no installation step, no MCP servers.
        m.service_type = session::RunnerServiceType::ComputerAgentRunner;
        return m;
    }

    // Id and key are the parts a test can vary. Name and address are fixed, so two configurations
    // differ just where the test wants them to, as in the model change test.
    static std::optional<shared_types::ModelProviderConfig> provider(const std::string& id,
                                                                     const std::string& key = "k") {
        shared_types::ModelProviderConfig p;
        p.id = id;
        p.name = "anthropic";
        p.api_key = key;
        p.base_url = "http://127.0.0.1:9";
        return p;
    }

    // Calls the worker without taking an admission mark. chat() goes through here after it has
    // taken one.
    base::Result<session::WorkerResult> process(
        session::PromptMessage m,
        std::optional<shared_types::ModelProviderConfig> model_provider = provider("p1")) {
        return run(worker->process_message(std::move(m), std::move(model_provider), std::nullopt,
                                           std::nullopt));
    }

    // The chat path: admission mark, worker call with the mark's owner, commit.
    base::Result<session::WorkerResult> chat(
        session::PromptMessage m,
        std::optional<shared_types::ModelProviderConfig> model_provider = provider("p1")) {
        auto guard = PendingGuard::acquire(registry, m.project_id);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // return a result. The code below therefore checks the guard again before using it.
        EXPECT_TRUE(guard.has_value()) << "project busy";
        if (guard)
            m.admission = guard->owner();
        auto result = process(std::move(m), std::move(model_provider));
        // The mark is held across the whole worker call and committed once it has returned,
        // whatever the result. What a guard dropped without commit leaves behind is checked in
        // AgentGoneBeforeItsFirstPromptLeavesTheProjectFree.
        if (guard)
            guard->commit();
        return result;
    }

    // The worker returns its receipt before the turn is over, so tests poll here for the end of
    // the turn. Session and status are compared in the same snapshot: Idle under another session
    // id does not count.
    bool idle(const std::string& project, const std::string& session_id) {
        return eventually(
            [&] {
                auto info = registry->get_by_project(project);
                return info && info->session() == session_id && info->status == AgentStatus::Idle;
            },
            20s);
    }

    // Reads the log files anew on each call, so a later call sees messages that arrived in
    // between. The order of the result is that of the directory listing, not the order of launch.
    std::vector<AgentLog> agents() const {
        std::vector<AgentLog> out;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            // The directory also holds bin, config and work; the name pattern leaves just the
            // agents' logs.
            if (!name.starts_with("agent-") || !name.ends_with(".log"))
                continue;
            AgentLog log;
            // Drops the six characters of "agent-", and stoi stops at the dot: "agent-4321.log"
            // becomes "4321.log" and then 4321.
            log.pid = std::stoi(name.substr(6));
            std::ifstream in(entry.path());
            // The log holds one JSON document per line. Empty lines are skipped because
            // json::parse throws on empty input.
            for (std::string line; std::getline(in, line);) {
                if (!line.empty())
                    log.messages.push_back(json::parse(line));
            }
            out.push_back(std::move(log));
        }
        return out;
    }

    // The log of the agent that serves `session_id`.
    AgentLog agent_of(const std::string& session_id) const {
        // Matches on the prompts, which carry the session id, so an agent that has not been
        // prompted yet is not found. Without a match the result has pid 0 and no messages, and a
        // caller's at(0) on it throws.
        for (auto& log : agents()) {
            for (const auto& p : log.of("session/prompt")) {
                if (p.at("sessionId") == session_id)
                    return log;
            }
        }
        return {};
    }

    // Compares the whole message text, not a part of it, so a test has to build the exact line
    // including its ids.
    bool logged(std::string_view message) const {
        for (const auto& r : capture.records()) {
            if (r.message == message)
                return true;
        }
        return false;
    }

    // Works only on a result that carries handles, since value() throws on an empty optional; a
    // reused session has none. A lifecycle of another type gives 0, which is no usable group id.
    static pid_t pgid_of(const session::WorkerResult& r) {
        auto* guard = dynamic_cast<agent_abstraction::launcher::AgentLifecycleGuard*>(
            r.handles.value().lifecycle.get());
        return guard ? guard->pgid() : 0;
    }

    // Declared first, so it is the last member destroyed and still captures what the others log
    // while they shut down.
    base::log::ScopedCapture capture;
    proc_test::TempDir dir;
    base::test::ScopedEnv env;
    base::Runtime rt{2};
    // Store, cache and tests share this one registry. That is why a test can read from it what the
    // worker registered and what the notifiers changed.
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    std::shared_ptr<RegistrySessionStore> store = std::make_shared<RegistrySessionStore>(registry);
    // The notifiers are nested: the outer one tracks the agent's status, the inner one passes
    // events to the session cache. idle() depends on this chain, because the manager's turn events
    // reach the registry through it.
    std::shared_ptr<session::SessionManager> manager = std::make_shared<session::SessionManager>(
        rt, store,
        std::make_shared<StateAwareNotifier>(
            std::make_shared<SessionNotifier>(std::make_shared<SessionCache>(registry))));
    std::shared_ptr<session::AcpAgentWorker> worker =
        std::make_shared<session::AcpAgentWorker>(manager,
                                                  std::make_shared<session::SessionFileLookup>());
};

// Sends three prompts to one project and reads the agent logs at the end. One log file with one
// session/new and three prompts proves the reuse, as a second launch would have left a second
// file.
TEST_F(SessionManagerTest, FirstPromptLaunchesOneAgentLaterPromptsReuseIt) {
    auto m = message("proj-a", "hello", "req-1");
    // The placeholder takes the prompt, so "hello" reaches the agent as "Task: hello (done)". The
    // text comparison below depends on this.
    m.user_prompt = "Task: {user_prompt} (done)";
    // One source is JSON and one is plain text, so both forms pass through the data sources block.
    m.data_source_attachments = {R"({"table":"orders"})", "plain source"};
    auto first = chat(std::move(m));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(first->is_new_session);
    ASSERT_TRUE(first->handles.has_value());
    EXPECT_EQ(first->request_id, "req-1");
    const std::string sid = first->session_id;

    // Registered (both ways) before the receipt; the notifiers take it to Idle after the turn.
    EXPECT_EQ(registry->session_of_project("proj-a"), sid);
    EXPECT_EQ(registry->project_of_session(sid), "proj-a");
    // Also needed for the next step: chat() must get an admission mark, and the project has to be
    // free again for that.
    ASSERT_TRUE(idle("proj-a", sid));

    // Second request of the chat continues the session; the third names none.
    auto second = chat(message("proj-a", "echo:again", "req-2"));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_FALSE(second->is_new_session);
    // Handles come with a newly created session; a request that joins a running one gets none and
    // so owns no part of the agent.
    EXPECT_FALSE(second->handles.has_value());
    EXPECT_EQ(second->session_id, sid);
    ASSERT_TRUE(idle("proj-a", sid));
    // This request names the session explicitly, while the one before gave just the project id.
    // Both ways must lead to the same agent.
    auto with_hint = message("proj-a", "echo:third", "req-3");
    with_hint.session_id = sid;
    auto third = chat(std::move(with_hint));
    ASSERT_TRUE(third.has_value()) << third.error().display();
    EXPECT_FALSE(third->is_new_session);
    EXPECT_EQ(third->session_id, sid);
    ASSERT_TRUE(idle("proj-a", sid));

    auto launched = agents();
    ASSERT_EQ(launched.size(), 1u);
    const auto& log = launched[0];
    EXPECT_EQ(log.of("session/new").size(), 1u);
    const auto prompts = log.of("session/prompt");
    ASSERT_EQ(prompts.size(), 3u);
    const std::vector<std::string> ids = {"req-1", "req-2", "req-3"};
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        // Compares the whole _meta object, so an additional key would fail the test as well as a
        // wrong id.
        EXPECT_EQ(prompts[i].at("_meta"), json({{"request_id", ids[i]}}));
        EXPECT_EQ(prompts[i].at("sessionId"), sid);
        EXPECT_EQ(prompts[i].at("prompt").size(), 1u);
    }
    // Template applied, then the data sources block; the request id is not in the text.
    const std::string text = prompts[0].at("prompt")[0].at("text");
    EXPECT_EQ(text, agent_config::build_data_sources_block(
                        "Task: hello (done)", {R"({"table":"orders"})", "plain source"}));
    // The check above uses the production builder for its expected value and would follow a change
    // in it. This one pins the literal start of the text, and the next the numbering of the second
    // source.
    EXPECT_TRUE(text.starts_with("Task: hello (done)\n\n<DATA_SOURCES>")) << text;
    EXPECT_NE(text.find("数据源 2:"), std::string::npos);
    // Without a template and data sources the prompt goes out unchanged.
    EXPECT_EQ(prompts[1].at("prompt")[0].at("text"), "echo:again");
    // The built-in system prompt is appended; no resume was asked for.
    const auto meta = log.of("session/new")[0].at("_meta");
    EXPECT_EQ(meta.at("systemPrompt").at("append"), agent_config::builtin_system_prompt());
    EXPECT_FALSE(meta.at("claudeCode").at("options").contains("resume"));
}

// Sends three requests: provider p1, then p1 with another key, then p2. Only the last may replace
// the agent, and the late cleanup of the old session must not take the new entry with it.
TEST_F(SessionManagerTest, ModelChangeSwapsTheAgentAndTheOldEndKeepsTheNewEntry) {
    auto first = chat(message("proj-m", "echo:one", "req-1"), provider("p1"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    const std::string old_sid = first->session_id;
    const pid_t old_pgid = pgid_of(*first);
    ASSERT_GT(old_pgid, 0);
    ASSERT_TRUE(idle("proj-m", old_sid));

    // What the old session's prompt task does: wait for the agent's end, then remove its entry.
    auto old_token = first->handles->lifecycle->cancel_token();
    // Gives up the test's share of the old agent. If it were kept, replacing the registry entry
    // would not release the last owner and the process group would live on. The cancel token has
    // to be taken first.
    first->handles.reset();
    // Holds -1 until the task has run, then 1 if it removed an entry and 0 if it did not. Shared
    // ownership keeps it valid for the detached task even if the test returns early.
    auto removed = std::make_shared<std::atomic<int>>(-1);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda, which is gone when the task
    // resumes.
    rt.spawn([](base::CancellationToken token, std::shared_ptr<RegistrySessionStore> store,
                std::string sid,
                std::shared_ptr<std::atomic<int>> out) -> boost::asio::awaitable<void> {
        co_await token.cancelled();
        *out = store->remove_if_session("proj-m", sid) ? 1 : 0;
    }(old_token, store, old_sid, removed));

    // A different key under the same provider id is no change.
    auto same = chat(message("proj-m", "echo:two", "req-2"), provider("p1", "other-key"));
    ASSERT_TRUE(same.has_value()) << same.error().display();
    EXPECT_FALSE(same->is_new_session);
    ASSERT_TRUE(idle("proj-m", old_sid));

    auto m = message("proj-m", "echo:three", "req-3");
    // Names the old session on purpose: the changed provider id must win over the request to
    // continue it.
    m.session_id = old_sid;
    auto swapped = chat(std::move(m), provider("p2"));
    ASSERT_TRUE(swapped.has_value()) << swapped.error().display();
    EXPECT_TRUE(swapped->is_new_session);
    const std::string new_sid = swapped->session_id;
    EXPECT_NE(new_sid, old_sid);

    // The replaced entry was the old agent's last owner: its group is gone, its end removed
    // nothing, and the new agent keeps the project.
    EXPECT_TRUE(eventually([&] { return proc_test::group_gone(old_pgid); }, 10s));
    // The end of the process group does not mean that the cleanup task has run, so its result is
    // awaited separately. It is 0 because the project's entry already carries the new session id.
    ASSERT_TRUE(eventually([&] { return removed->load() >= 0; }, 10s));
    EXPECT_EQ(removed->load(), 0);
    ASSERT_TRUE(idle("proj-m", new_sid));
    auto entry = registry->get_by_project("proj-m");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->model_provider->id, "p2");
    EXPECT_EQ(registry->project_of_session(new_sid), "proj-m");
    // The reverse lookup must forget the old session too, or a late request for it would still
    // lead to this project.
    EXPECT_FALSE(registry->project_of_session(old_sid).has_value());
    EXPECT_EQ(agent_of(new_sid).of("session/prompt").at(0).at("_meta").at("request_id"), "req-3");
}

TEST_F(SessionManagerTest, KilledAgentIsRebuiltOnTheNextRequest) {
    auto first = chat(message("proj-k", "echo:one", "req-1"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    const std::string old_sid = first->session_id;
    const pid_t pgid = pgid_of(*first);
    ASSERT_TRUE(idle("proj-k", old_sid));
    // Leaves the registry entry as the holder, as it would be once a real request has ended.
    first->handles.reset();

    // The negative number signals the whole process group, so children of the agent die with it.
    ASSERT_EQ(::kill(-pgid, SIGKILL), 0);
    // Waits until the registry's entry shows the closed prompt channel. The entry itself must
    // still be there, since the next request has to meet a dead agent and not an empty project.
    ASSERT_TRUE(eventually(
        [&] {
            auto info = registry->get_by_project("proj-k");
            return info && info->prompt_tx.is_closed();
        },
        10s));

    auto m = message("proj-k", "echo:after crash", "req-2");
    // Asks for the lost session. No session file was written for it, so the rebuilt one must come
    // up under a new id.
    m.session_id = old_sid;
    auto rebuilt = chat(std::move(m));
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
    EXPECT_TRUE(rebuilt->is_new_session);
    EXPECT_NE(rebuilt->session_id, old_sid);
    ASSERT_TRUE(idle("proj-k", rebuilt->session_id));
    // Each launch writes its own log: one from the killed agent, one from its replacement.
    EXPECT_EQ(agents().size(), 2u);
    EXPECT_TRUE(
        logged(fmt::format("⚠️ 检测到会话 channel 已关闭（Agent "
                           "进程已退出），重建会话，项目 "
                           "ID: "
                           "{}, 旧 session_id: {}",
                           "proj-k", old_sid)));
}

TEST_F(SessionManagerTest, AgentGoneBeforeItsFirstPromptLeavesTheProjectFree) {
    // The agent answers session/new and exits before the prompt can be queued.
    env.set("SCRIPTED_AGENT_EXIT_AFTER_NEW_SESSION", "0");
    auto m = message("proj-gone", "echo:never", "req-1");
    auto admitted = PendingGuard::acquire(registry, m.project_id);
    ASSERT_TRUE(admitted.has_value());
    // Held in an optional so that the test can drop the mark at a chosen point with reset(), while
    // the rest of the scope goes on.
    std::optional<PendingGuard> guard;
    guard.emplace(std::move(*admitted));
    fs::create_directories(m.project_path);
    auto prepared = session::prepare_prompt(m);
    // Calls the manager's two steps one by one instead of going through the worker. That opens the
    // gap between session/new and the first prompt in which the agent exits.
    auto lease = run(manager->get_or_create_session(std::move(prepared.options), m.project_path,
                                                    std::nullopt, provider("p1"), std::nullopt,
                                                    m.project_id));
    ASSERT_TRUE(lease.has_value()) << lease.error().display();
    ASSERT_TRUE(lease->is_new);
    const std::string sid = lease->record.session();
    // Without this wait the prompt could still be queued before the exit is noticed, and the test
    // would cover another case.
    ASSERT_TRUE(eventually([&] { return lease->record.prompt_tx.is_closed(); }, 20s));
    // Drops the test's copy of the record, so that it keeps no share in the dead agent while the
    // prompt is sent.
    lease->record = {};

    shared_types::acp::PromptRequest request;
    request.session_id = sid;
    request.prompt.emplace_back(shared_types::acp::TextContent{"echo:never", {}, {}});
    auto sent = run(manager->send_prompt(m.project_id, std::move(request)));
    EXPECT_FALSE(sent.has_value());
    guard.reset();  // the failed request drops its admission uncommitted

    // Nothing stays Pending: the next chat of the project is admitted.
    EXPECT_FALSE(registry->get_by_project(m.project_id).has_value());
    EXPECT_FALSE(registry->project_of_session(sid).has_value());
    // The guard acquired here is a temporary and is released at the end of the statement.
    EXPECT_TRUE(PendingGuard::acquire(registry, m.project_id).has_value());
}

TEST_F(SessionManagerTest, ResumesExactlyWhenTheAgentsSessionFileExists) {
    struct Case {
        const char* project;
        // Folder (under the projects directory) that gets "<sid>.jsonl"; empty: none.
        std::function<std::string(const std::string& path)> folder;
        bool resumed;
    };
    // The project names contain "_" and "." so that the two folder rules give different names. In
    // the third case a path ending in "/work/res_c.1" becomes a folder ending in "-work-res_c.1",
    // which the lookup must not accept.
    const Case cases[] = {
        {"res_a.1", [](const std::string& p) { return session::project_dir_name(p); }, true},
        {"res_b.1", [](const std::string&) { return std::string(); }, false},
        // "/" alone replaced: "_" and "." left as they are. The agent never names folders so.
        {"res_c.1",
         [](const std::string& p) {
             std::string name = p;
             std::replace(name.begin(), name.end(), '/', '-');
             return name;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        const std::string sid = std::string("sess-") + c.project;
        auto m = message(c.project, "echo:resume?", std::string("req-") + c.project);
        m.session_id = sid;
        // Has to be the same path that message() builds, since the folder name is derived from it.
        const std::string path = (dir.path() / "work" / c.project).string();
        ASSERT_NE(path.find('_'), std::string::npos);
        // An empty folder name means that no file is written, so the lookup has nothing to find.
        if (auto folder = c.folder(path); !folder.empty()) {
            const fs::path projects = dir.path() / "config/projects" / folder;
            fs::create_directories(projects);
            std::ofstream(projects / (sid + ".jsonl")) << "{}\n";
        }

        auto result = chat(std::move(m));
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_TRUE(result->is_new_session);
        // Checks both directions at once: the requested id is kept when the session is resumed,
        // and a different one is handed out when it is not.
        EXPECT_EQ(result->session_id == sid, c.resumed);
        ASSERT_TRUE(idle(c.project, result->session_id));
        const auto options = agent_of(result->session_id)
                                 .of("session/new")
                                 .at(0)
                                 .at("_meta")
                                 .at("claudeCode")
                                 .at("options");
        if (c.resumed) {
            EXPECT_EQ(options.at("resume"), sid);
        } else {
            EXPECT_FALSE(options.contains("resume"));
        }
    }
}

TEST_F(SessionManagerTest, RequestOverridesReachSessionNew) {
    auto m = message("proj-o", "echo:mcp", "req-1");
    m.system_prompt = "Be brief.";
    shared_types::ChatAgentConfig config;
    config.context_servers["docs"] = {"custom", true, "node", std::vector<std::string>{"srv.js"},
                                      shared_types::StringMap{{"TOKEN", "t-1"}}};
    // Differs from "docs" in its second field, false instead of true, and must therefore be
    // missing from the list the agent receives.
    config.context_servers["off"] = {"custom", false, "node", std::nullopt, std::nullopt};
    m.agent_config_override = config;
    auto result = chat(std::move(m));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_TRUE(idle("proj-o", result->session_id));

    const auto params = agent_of(result->session_id).of("session/new").at(0);
    EXPECT_EQ(params.at("_meta").at("systemPrompt").at("append"), "Be brief.");
    const auto servers = params.at("mcpServers");
    ASSERT_EQ(servers.size(), 1u) << servers.dump();
    EXPECT_EQ(servers[0].at("name"), "docs");
    EXPECT_EQ(servers[0].at("command"), "node");
    EXPECT_EQ(servers[0].at("args"), json({"srv.js"}));
    // Searches the name and value pairs for TOKEN instead of comparing the whole list, so further
    // variables in it do not fail the test.
    bool token = false;
    for (const auto& e : servers[0].at("env"))
        token = token || (e.at("name") == "TOKEN" && e.at("value") == "t-1");
    EXPECT_TRUE(token) << servers[0].dump();
}

TEST_F(SessionManagerTest, ConcurrentCreationsLeaveOneAgent) {
    // Two requests for one project with no entry at all (not the chat path, which admits one).
    auto a = worker->process_message(message("proj-c", "echo:a", "req-a"), provider("p1"),
                                     std::nullopt, std::nullopt);
    auto b = worker->process_message(message("proj-c", "echo:b", "req-b"), provider("p1"),
                                     std::nullopt, std::nullopt);
    // Each request gets its own strand, so the two can overlap on the runtime. The awaitables are
    // lazy: neither has started before its co_spawn.
    auto fa = boost::asio::co_spawn(rt.make_strand(), std::move(a), boost::asio::use_future);
    auto fb = boost::asio::co_spawn(rt.make_strand(), std::move(b), boost::asio::use_future);
    // Both waits are bounded before get() is called, because get() itself would block forever on a
    // request that hangs.
    ASSERT_EQ(fa.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(60s), std::future_status::ready);
    auto ra = fa.get();
    auto rb = fb.get();
    ASSERT_TRUE(ra.has_value()) << ra.error().display();
    ASSERT_TRUE(rb.has_value()) << rb.error().display();

    EXPECT_EQ(ra->session_id, rb->session_id);
    // Exactly one request may report a new session: the flags add up to 1 whichever of them wins.
    EXPECT_EQ(int(ra->is_new_session) + int(rb->is_new_session), 1);
    ASSERT_TRUE(idle("proj-c", ra->session_id));
    // Both prompts went to the registered agent; the other agent was released.
    EXPECT_TRUE(eventually(
        [&] { return agent_of(ra->session_id).of("session/prompt").size() == 2u; }, 10s));
    const auto launched = agents();
    // Depending on timing there may be one log or two. An agent other than the one serving the
    // session must be gone; its pid also names its process group, as it is the group leader.
    for (const auto& log : launched) {
        if (log.pid != agent_of(ra->session_id).pid) {
            EXPECT_TRUE(eventually([&] { return proc_test::group_gone(log.pid); }, 10s));
        }
    }
}

}  // namespace
}  // namespace agent_runner
