// Chats end to end against the scripted ACP agent (tests/peers) launched as the project's agent,
// with the test's own RunnerContext: launch and reuse, the busy answer during a
// turn, a prompt that fails at once, a client that goes away, and the progress a client gets.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_abstraction/session/session_manager.hpp"
#include "agent_runner/agent_runtime/agent_runtime.hpp"
#include "agent_runner/proxy_agent/acp_agent.hpp"
#include "agent_runner/service/chat_handler.hpp"
#include "agent_runner/service/registry_session_store.hpp"
#include "agent_runner/service/request_context.hpp"
#include "agent_runner/service/session_notifier.hpp"
#include "agent_runner/service/state_aware_notifier.hpp"
#include "agent_runner/tests/service_test_support.hpp"
#include "base/async/time.hpp"
#include "base/log/capture.hpp"
#include "base/tests/process_test_support.hpp"
#include "base/tests/test_support.hpp"

namespace agent_runner {
namespace {

using namespace service_test;
namespace fs = std::filesystem;
using shared_types::SessionMessageType;
using shared_types::SessionNotifyMessage;

const fs::path kScriptedAgent = fs::path(MIREL_SOURCE_DIR) / "tests/peers/scripted-agent.mjs";
constexpr std::string_view kLaunchTarget = "agent_abstraction::launcher::claude_code_sacp";
constexpr std::string_view kLaunchedPrefix = "[SACP] Claude Code ACP 子进程已启动，PID: ";

// An HTTP server on 127.0.0.1 that holds every request until released: an attachment fetched
// from it keeps a prompt task waiting before the agent gets the prompt.
class HoldServer {
  public:
    HoldServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("hold server");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldServer() {
        release();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/held.txt", port_); }
    int requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::unique_lock lock(mu_);
                ++requests_;
                cv_.wait(lock, [&] { return released_; });
            }
            const std::string body = "attached notes";
            const std::string answer = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                body.size(), body);
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    int requests_ = 0;
};

// The project's stored session as the registry gives it out, with the stop endpoint's removal
// run right after the prompt task's worker took it to queue the prompt: a stop that comes
// between the launch and the prompt task's registration.
class StopWhileQueueing final : public agent_abstraction::session::SessionStore {
  public:
    using Record = agent_abstraction::session::SessionRecord;
    explicit StopWhileQueueing(std::shared_ptr<AgentRegistry> registry)
        : inner_(std::move(registry)) {}
    std::optional<Record> get_by_project(const std::string& project_id) const override {
        auto record = inner_.get_by_project(project_id);
        if (record && !record->placeholder)
            inner_.registry()->remove_by_project(project_id);
        return record;
    }
    std::optional<Record> get_by_session(const std::string& session_id) const override {
        return inner_.get_by_session(session_id);
    }
    agent_abstraction::session::StoreResult store_new_session(
        Record record,
        const std::optional<agent_abstraction::session::ReplaceableEntry>& replaceable) override {
        return inner_.store_new_session(std::move(record), replaceable);
    }
    bool remove_if_session(const std::string& project_id, const std::string& session_id) override {
        return inner_.remove_if_session(project_id, session_id);
    }
    agent_abstraction::session::HandOver hand_over_prompt(
        const std::string& project_id, const std::string& session_id, std::uint64_t admission,
        shared_types::acp::PromptRequest& prompt) override {
        return inner_.hand_over_prompt(project_id, session_id, admission, prompt);
    }

  private:
    RegistrySessionStore inner_;
};

// One runtime for the whole binary, never destroyed, as in the application: agents' connection
// tasks and the session cache's workers live on it across tests.
base::Runtime& shared_runtime() {
    static auto* rt = new base::Runtime(2);
    return *rt;
}


class ChatFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.unset("IS_SANDBOX");
        env.unset("MIREL_APP_RUNTIME_PATH");
        const auto script = dir.path() / "agent.sh";
        std::ofstream(script) << "#!/bin/sh\nexec node '" << kScriptedAgent.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);

        RuntimeOptions options;
        options.content.workspace_root = dir.path();
        auto [handle, rx] = AgentRuntime::create(rt, context, options);
        runtime = handle;
        run(rt, AgentRuntime::start_worker(runtime, std::move(rx)));
    }

    void TearDown() override {
        // Removing the entries releases the agents' lifecycle guards, which stop them.
        for (const auto& project : projects)
            context->registry->remove_by_project(project);
        for (pid_t pid : launched_pids())
            EXPECT_TRUE(eventually([&] { return !proc_test::alive(pid); })) << "agent " << pid;
    }

    std::string project(const std::string& name) {
        std::string id = "flow-" + name;
        projects.push_back(id);
        return id;
    }

    ChatCoreRequest request(const std::string& project_id, std::string prompt,
                            std::optional<std::string> session = std::nullopt) {
        ChatCoreRequest r;
        r.project_id = project_id;
        r.project_path = dir.path() / "u1" / project_id;
        r.prompt = std::move(prompt);
        r.request_id = fmt::format("req-{}", ++request_count);
        r.session_id = std::move(session);
        r.service_type = RunnerServiceType::ComputerAgentRunner;
        r.unlimited_slots = true;
        shared_types::ChatAgentServerConfig server;
        server.command = (dir.path() / "agent.sh").string();
        server.env = shared_types::StringMap{
            {"SCRIPTED_AGENT_LOG", (dir.path() / (project_id + ".log")).string()}};
        r.agent_config.emplace();
        r.agent_config->agent_server = std::move(server);
        return r;
    }

    ChatHandler handler() { return ChatHandler(context, runtime); }

    ChatCoreResult chat(ChatCoreRequest r) {
        return run(rt, handler().handle_chat_core(std::move(r)), 60s);
    }

    std::optional<AgentStatus> status(const std::string& project_id) {
        auto info = context->registry->get_by_project(project_id);
        return info ? std::optional(info->status) : std::nullopt;
    }

    bool becomes_idle(const std::string& project_id) {
        return eventually([&] { return status(project_id) == AgentStatus::Idle; }, 20s);
    }

    std::vector<pid_t> launched_pids() const {
        std::vector<pid_t> pids;
        for (const auto& r : capture.records()) {
            if (r.target == kLaunchTarget && r.message.starts_with(kLaunchedPrefix))
                pids.push_back(std::stoi(r.message.substr(kLaunchedPrefix.size())));
        }
        return pids;
    }

    // The project's agent after a first chat ("echo:first") has ended its turn, and its process
    // group (-1 when no single agent was launched).
    std::pair<ChatCoreResult, pid_t> idle_agent(const std::string& project_id) {
        auto first = chat(request(project_id, "echo:first"));
        EXPECT_TRUE(first.success) << first.error.value_or("");
        EXPECT_TRUE(becomes_idle(project_id));
        const auto pids = launched_pids();
        const pid_t group = pids.size() == 1 ? ::getpgid(pids[0]) : -1;
        return {std::move(first), group};
    }

    // Prompt texts the project's agent received, in order.
    std::vector<std::string> prompts_received(const std::string& project_id) const {
        std::vector<std::string> out;
        std::ifstream in(dir.path() / (project_id + ".log"));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("method", "") == "session/prompt")
                out.push_back(j["params"]["prompt"][0].value("text", ""));
        }
        return out;
    }

    // Messages of one turn as a client attached now receives them, up to the prompt end.
    std::vector<SessionNotifyMessage> attach_and_read_turn(const std::string& session_id) {
        auto data = context->cache->get_or_create(session_id);
        auto connection = data->create_new_connection();
        std::vector<SessionNotifyMessage> got;
        for (;;) {
            auto msg = run(rt, base::with_timeout(connection.receiver.recv(), 20s));
            if (!msg || !*msg)
                break;
            got.push_back(std::move(**msg));
            if (got.back().message_type == SessionMessageType::SessionPromptEnd)
                break;
        }
        // Nothing further belongs to the turn.
        auto extra = run(rt, base::with_timeout(connection.receiver.recv(), 300ms));
        EXPECT_FALSE(extra && *extra) << "message after the prompt end";
        return got;
    }

    base::test::ScopedEnv env;
    base::log::ScopedCapture capture;
    proc_test::TempDir dir;
    base::Runtime& rt = shared_runtime();
    std::shared_ptr<RunnerContext> context = RunnerContext::create();
    std::shared_ptr<AgentRuntime> runtime;
    std::vector<std::string> projects;
    int request_count = 0;
};

TEST_F(ChatFlowTest, FirstChatLaunchesOneAgentAndLaterChatsReuseIt) {
    const auto p = project("reuse");
    auto first = chat(request(p, "echo:first turn"));
    ASSERT_TRUE(first.success) << first.error.value_or("");
    EXPECT_EQ(first.code, std::nullopt);
    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(first.project_id, p);
    ASSERT_FALSE(first.session_id.empty());
    EXPECT_EQ(launched_pids().size(), 1u);
    // The handler made the missing project directory, private to the user.
    EXPECT_EQ(fs::status(dir.path() / "u1" / p).permissions() & fs::perms::all,
              fs::perms::owner_all);
    auto info = context->registry->get_by_project(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session(), first.session_id);
    EXPECT_EQ(context->registry->project_of_session(first.session_id), p);
    ASSERT_TRUE(becomes_idle(p));

    // By session, then by project only.
    auto second = chat(request(p, "echo:second turn", first.session_id));
    ASSERT_TRUE(second.success) << second.error.value_or("");
    EXPECT_EQ(second.session_id, first.session_id);
    ASSERT_TRUE(becomes_idle(p));
    auto third = chat(request(p, "echo:third turn"));
    ASSERT_TRUE(third.success) << third.error.value_or("");
    EXPECT_EQ(third.session_id, first.session_id);
    ASSERT_TRUE(becomes_idle(p));

    EXPECT_EQ(launched_pids().size(), 1u);
    EXPECT_TRUE(proc_test::alive(launched_pids().at(0)));
    EXPECT_EQ(prompts_received(p),
              (std::vector<std::string>{"echo:first turn", "echo:second turn", "echo:third turn"}));
    EXPECT_EQ(context->request_context->get(p), "req-3");
    EXPECT_TRUE(capture.contains(
        fmt::format("INFO agent_runner::proxy_agent::acp_agent: 🔵 [SACP] 复用会话：请求处理完成 - "
                    "project_id={}, session_id={}",
                    p, first.session_id)));
}

TEST_F(ChatFlowTest, ChatDuringATurnGets9010AndIsAcceptedAfterIt) {
    const auto p = project("busy");
    auto first = chat(request(p, "slow:15"));
    ASSERT_TRUE(first.success) << first.error.value_or("");
    for (auto session : {std::optional<std::string>(), std::optional(first.session_id)}) {
        auto refused = chat(request(p, "echo:too early", session));
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.code, "9010");
        EXPECT_EQ(refused.error, "Agent 正在执行任务，请等待当前任务完成后再发送新请求");
    }
    ASSERT_TRUE(becomes_idle(p));
    auto later = chat(request(p, "echo:now", first.session_id));
    EXPECT_TRUE(later.success) << later.error.value_or("");
    EXPECT_EQ(later.session_id, first.session_id);
    ASSERT_TRUE(becomes_idle(p));
    EXPECT_EQ(prompts_received(p), (std::vector<std::string>{"slow:15", "echo:now"}));
}

// The prompt fails before the prompt task may even have registered the agent: the project must
// end Idle (not stay Active forever) and take the next chat.
// A stop between the agent's launch and its registration stands: the prompt task registers
// nothing, tells the chat, and the agent does not run on after "Agent stopped successfully".
TEST_F(ChatFlowTest, StopBeforeRegistrationIsNotUndone) {
    namespace session = agent_abstraction::session;
    const auto p = project("stop-race");
    auto manager = std::make_shared<session::SessionManager>(
        rt, std::make_shared<StopWhileQueueing>(context->registry),
        std::make_shared<StateAwareNotifier>(std::make_shared<SessionNotifier>(context->cache)));
    auto worker = std::make_shared<session::AcpAgentWorker>(manager, context->session_files);

    auto core = request(p, "echo:hello");
    auto admitted = PendingGuard::acquire(context->registry, p, "u1");
    ASSERT_TRUE(admitted.has_value());
    auto [reply_tx, reply_rx] = base::oneshot<ChatPromptResponse>();
    RuntimeRequest item;
    item.message = to_prompt_message(ChatPrompt{std::move(core.agent_config),
                                                p,
                                                core.project_path,
                                                core.prompt,
                                                {},
                                                {},
                                                std::nullopt,
                                                core.request_id,
                                                std::nullopt,
                                                std::nullopt,
                                                std::nullopt,
                                                core.service_type,
                                                nullptr});
    item.reply = std::move(reply_tx);
    item.unlimited_slots = true;
    item.user_id = "u1";
    item.admission = std::make_unique<PendingGuard>(std::move(*admitted));
    RuntimeOptions options;
    options.content.workspace_root = dir.path();
    rt.spawn(run_prompt_task(rt, std::move(item), worker, context, options));

    auto receipt = run(rt, base::with_timeout(reply_rx.recv(), 60s));
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ((*receipt)->code, "AGENT_ERROR");
    EXPECT_EQ((*receipt)->error, "处理失败: Agent 已被停止");
    EXPECT_FALSE(context->registry->contains_project(p));
    const auto pids = launched_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(eventually([&] { return !proc_test::alive(pids[0]); }, 20s)) << "agent still running";
    EXPECT_FALSE(context->registry->contains_project(p));
}

TEST_F(ChatFlowTest, PromptThatFailsAtOnceLeavesTheProjectIdle) {
    const auto p = project("fail");
    auto first = chat(request(p, "fail:-32603:boom"));
    ASSERT_TRUE(first.success) << first.error.value_or("");
    ASSERT_TRUE(becomes_idle(p));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status(p), AgentStatus::Idle);
    auto next = chat(request(p, "fail:-32000:again"));
    EXPECT_TRUE(next.success) << next.error.value_or("");
    ASSERT_TRUE(becomes_idle(p));
    auto last = chat(request(p, "echo:fine"));
    EXPECT_TRUE(last.success) << last.error.value_or("");
    ASSERT_TRUE(becomes_idle(p));
    EXPECT_EQ(launched_pids().size(), 1u);
}

// The HTTP client goes away while its request waits for the receipt (here the prompt task is held
// in the attachment fetch): the request still runs, the project stays busy meanwhile, and the
// agent, new or reused, keeps running.
TEST_F(ChatFlowTest, ClientThatGoesAwayNeverKillsAWorkingAgent) {
    // The chat's caller gives up while the prompt task is held in the attachment fetch; the
    // project must stay busy meanwhile (a chat in between gets "9010"), and the prompt must reach
    // the agent once the fetch is answered.
    auto abandon_held_chat = [&](const std::string& project_id, const std::string& prompt,
                                 std::size_t prompts_after) {
        HoldServer server;
        auto r = request(project_id, prompt);
        shared_types::TextAttachment text;
        text.id = "att-1";
        text.source.value = shared_types::AttachmentSource::Url{server.url()};
        r.attachments.push_back(shared_types::Attachment{text});
        auto abandoned = run(rt, base::with_timeout(handler().handle_chat_core(std::move(r)), 2s));
        EXPECT_FALSE(abandoned);
        EXPECT_TRUE(eventually([&] { return server.requests() == 1; }));
        EXPECT_EQ(status(project_id), AgentStatus::Pending);
        EXPECT_EQ(chat(request(project_id, "echo:in between")).code, "9010");
        server.release();
        EXPECT_TRUE(
            eventually([&] { return prompts_received(project_id).size() == prompts_after; }, 30s));
    };

    // Reused session.
    const auto p = project("gone");
    auto first = chat(request(p, "echo:one"));
    ASSERT_TRUE(first.success) << first.error.value_or("");
    ASSERT_TRUE(becomes_idle(p));
    ASSERT_EQ(launched_pids().size(), 1u);
    const pid_t agent_pid = launched_pids().at(0);
    abandon_held_chat(p, "echo:two", 2);
    ASSERT_TRUE(becomes_idle(p));
    EXPECT_EQ(prompts_received(p), (std::vector<std::string>{"echo:one", "echo:two"}));
    EXPECT_TRUE(proc_test::alive(agent_pid));
    EXPECT_EQ(context->registry->get_by_project(p)->session(), first.session_id);

    // New session: the caller is gone before the agent even exists.
    const auto q = project("gone-new");
    abandon_held_chat(q, "echo:fresh", 1);
    ASSERT_TRUE(becomes_idle(q));
    ASSERT_EQ(launched_pids().size(), 2u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(proc_test::alive(launched_pids().at(1)));
    EXPECT_TRUE(proc_test::alive(agent_pid));
    auto next = chat(request(q, "echo:still here"));
    EXPECT_TRUE(next.success) << next.error.value_or("");
    ASSERT_TRUE(becomes_idle(q));
    EXPECT_EQ(launched_pids().size(), 2u);
}

// A client that attaches after the chat answer gets the whole turn, in order, once; on the next
// turn a newly attached client gets only that turn.
TEST_F(ChatFlowTest, ProgressClientAttachedAfterTheAnswerGetsTheTurnInOrderOnce) {
    const auto p = project("progress");
    std::string session;
    for (int turn = 0; turn < 2; ++turn) {
        auto r = chat(request(p, "chunks:5", turn ? std::optional(session) : std::nullopt));
        ASSERT_TRUE(r.success) << r.error.value_or("");
        session = r.session_id;
        auto got = attach_and_read_turn(session);
        ASSERT_GE(got.size(), 7u);
        EXPECT_EQ(got.front().message_type, SessionMessageType::SessionPromptStart);
        EXPECT_EQ(got.back().message_type, SessionMessageType::SessionPromptEnd);
        EXPECT_EQ(got.back().sub_type, "end_turn");
        std::vector<std::string> chunks;
        std::set<std::string> seen;
        for (const auto& m : got) {
            EXPECT_EQ(m.session_id, session);
            EXPECT_TRUE(seen.insert(m.data_text() + m.sub_type).second)
                << "twice: " << m.data_text();
            if (m.sub_type == "agent_message_chunk")
                chunks.push_back(m.data_text());
        }
        ASSERT_EQ(chunks.size(), 5u) << "turn " << turn;
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(chunks[i].find(fmt::format("chunk {}", i + 1)), std::string::npos)
                << chunks[i];
        ASSERT_TRUE(becomes_idle(p));
    }
    EXPECT_EQ(launched_pids().size(), 1u);
}

// A stop while the agent is still starting stands: the launch is abandoned with its agent, the
// chat answers that the agent was stopped, and a chat admitted after the stop launches its own
// agent (the first launch never takes that chat's mark).
TEST_F(ChatFlowTest, StopDuringTheAgentsStartIsNotUndone) {
    const auto p = project("stop-start");
    auto slow_start = [&](std::string prompt) {
        auto r = request(p, std::move(prompt));
        (*r.agent_config->agent_server->env)["SCRIPTED_AGENT_NEW_SESSION_DELAY_MS"] = "1500";
        return r;
    };
    auto first = std::async(std::launch::async, [&, r = slow_start("echo:one")]() mutable {
        return chat(std::move(r));
    });
    ASSERT_TRUE(eventually([&] { return launched_pids().size() == 1; }, 30s));
    context->registry->remove_by_project(p);  // what the stop endpoint does
    auto second = std::async(std::launch::async, [&, r = slow_start("echo:two")]() mutable {
        return chat(std::move(r));
    });

    const ChatCoreResult one = first.get();
    EXPECT_FALSE(one.success);
    EXPECT_EQ(one.code, "AGENT_ERROR");
    EXPECT_EQ(one.error, "处理失败: Agent 已被停止");
    const ChatCoreResult two = second.get();
    ASSERT_TRUE(two.success) << two.error.value_or("");
    const auto pids = launched_pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(eventually([&] { return !proc_test::alive(pids[0]); }, 20s))
        << "stopped agent runs";
    ASSERT_TRUE(becomes_idle(p));
    EXPECT_TRUE(proc_test::alive(pids[1]));
    EXPECT_EQ(context->registry->get_by_project(p)->session(), two.session_id);
    EXPECT_EQ(prompts_received(p), std::vector<std::string>{"echo:two"});
}

// The project's agent ends by itself, and the next chat is admitted onto its Idle entry before the
// first chat's prompt task (held on the control loop) clears that entry: the chat gets a new agent,
// not the answer of a stop nobody made.
TEST_F(ChatFlowTest, ChatAdmittedOntoAnAgentThatJustEndedGetsANewOne) {
    const auto p = project("ended");
    const auto [first, group] = idle_agent(p);
    ASSERT_GT(group, 0);

    base::test::LoopHold control(rt.executor());
    ASSERT_EQ(::kill(-group, SIGKILL), 0);
    ASSERT_TRUE(eventually(
        [&] {
            auto info = context->registry->get_by_project(p);
            return info && info->lifecycle_handle &&
                   info->lifecycle_handle->cancel_token().is_cancelled();
        },
        20s));

    // The platform's next chat, handled on a loop of its own while the control loop is held.
    base::Runtime platform{1};
    auto r = request(p, "echo:second");
    r.project_dir_ready = true;
    auto second = std::async(std::launch::async, [&, r = std::move(r)]() mutable {
        return run(platform, handler().handle_chat_core(std::move(r)), 60s);
    });
    const bool admitted = eventually([&] { return status(p) == AgentStatus::Pending; }, 20s);
    control.release();
    ASSERT_TRUE(admitted);

    const ChatCoreResult two = second.get();
    ASSERT_TRUE(two.success) << two.error.value_or("");
    EXPECT_NE(two.session_id, first.session_id);
    ASSERT_TRUE(becomes_idle(p));
    EXPECT_EQ(launched_pids().size(), 2u);
    EXPECT_EQ(context->registry->get_by_project(p)->session(), two.session_id);
    EXPECT_EQ(prompts_received(p), (std::vector<std::string>{"echo:first", "echo:second"}));
}

// The next chat's prompt is queued on the project's agent and the chat answered; the agent then
// ends before its session loop (its loop held) took the prompt, and the prompt task clears the
// ended agent's entry before that loop can report anything. The lost chat's progress client gets
// an error for its turn, never the end of a turn that did not run, and the project takes the chat
// after it.
TEST_F(ChatFlowTest, ChatWhoseAgentEndsBeforeItsTurnGetsAnErrorAndLeavesTheProjectFree) {
    const auto p = project("lost-turn");
    const auto [first, group] = idle_agent(p);
    ASSERT_GT(group, 0);

    base::test::LoopHold agent_loop(rt.place(p).executor());
    auto second_request = request(p, "echo:second", first.session_id);
    const std::string lost_request = second_request.request_id;
    auto second = chat(std::move(second_request));
    ASSERT_TRUE(second.success) << second.error.value_or("");
    ASSERT_EQ(second.session_id, first.session_id);
    // As the progress endpoint attaches the chat's client to its busy session.
    ASSERT_EQ(status(p), AgentStatus::Pending);
    auto client = context->cache->get_or_create(first.session_id)
                      ->create_new_connection(kClientChannelSize, context->request_context->get(p));

    // The agent dies; its reaper waits on the held loop, so the token is fired here in its place.
    ASSERT_EQ(::kill(-group, SIGKILL), 0);
    auto info = context->registry->get_by_project(p);
    ASSERT_TRUE(info && info->lifecycle_handle);
    const base::CancellationToken ended = info->lifecycle_handle->cancel_token();
    info.reset();
    ended.cancel();
    ASSERT_TRUE(eventually(
        [&] {
            return capture.contains(fmt::format(
                "INFO agent_runner::proxy_agent::acp_agent: 🛑 [SACP] Agent 生命周期结束，已清理 "
                "Registry - project_id={}, session_id={}",
                p, first.session_id));
        },
        20s));
    agent_loop.release();

    auto got = run(rt, base::with_timeout(client.receiver.recv(), 20s));
    ASSERT_TRUE(got && *got) << "no report for the lost turn";
    const SessionNotifyMessage& report = **got;
    EXPECT_EQ(report.message_type, SessionMessageType::SessionPromptEnd) << report.data_text();
    EXPECT_EQ(report.sub_type, "error") << report.data_text();
    EXPECT_EQ(report.data.value("request_id", ""), lost_request) << report.data_text();
    auto extra = run(rt, base::with_timeout(client.receiver.recv(), 300ms));
    EXPECT_FALSE(extra && *extra) << "after the error: " << (*extra)->data_text();

    auto third = chat(request(p, "echo:third"));
    ASSERT_TRUE(third.success) << third.code.value_or("") << " " << third.error.value_or("");
    EXPECT_NE(third.session_id, first.session_id);
    ASSERT_TRUE(becomes_idle(p));
    EXPECT_EQ(launched_pids().size(), 2u);
    EXPECT_EQ(prompts_received(p), (std::vector<std::string>{"echo:first", "echo:third"}));
}

// A client that attaches while the next chat is still being admitted (its attachment download
// held) gets that chat's turn first, not what is left of the turn before.
TEST_F(ChatFlowTest, ClientAttachingWhileTheNextChatIsPendingGetsTheNewTurn) {
    const auto p = project("attach-pending");
    auto first = chat(request(p, "chunks:3"));
    ASSERT_TRUE(first.success) << first.error.value_or("");
    ASSERT_TRUE(becomes_idle(p));

    HoldServer server;
    auto r = request(p, "echo:second turn", first.session_id);
    const std::string second_request = r.request_id;
    shared_types::TextAttachment text;
    text.id = "att-held";
    text.source.value = shared_types::AttachmentSource::Url{server.url()};
    r.attachments.push_back(shared_types::Attachment{text});
    auto second = std::async(std::launch::async,
                             [&, r = std::move(r)]() mutable { return chat(std::move(r)); });
    ASSERT_TRUE(eventually([&] { return server.requests() == 1; }));
    ASSERT_EQ(status(p), AgentStatus::Pending);
    // As the progress endpoint attaches a client to a busy session.
    auto connection =
        context->cache->get_or_create(first.session_id)
            ->create_new_connection(kClientChannelSize, context->request_context->get(p));
    server.release();
    ASSERT_TRUE(second.get().success);
    auto got = run(rt, base::with_timeout(connection.receiver.recv(), 20s));
    ASSERT_TRUE(got && *got);
    const SessionNotifyMessage& m = **got;
    EXPECT_EQ(m.message_type, SessionMessageType::SessionPromptStart) << m.data_text();
    EXPECT_EQ(m.data.value("request_id", ""), second_request) << m.data_text();
    ASSERT_TRUE(becomes_idle(p));
}

// A file attachment is read only from the chat's own project directory: a path that leaves it
// (parent steps, an absolute path, a symlink out) names another project's file in vain.
TEST_F(ChatFlowTest, AFileOfAnotherProjectNeverReachesTheAgent) {
    const auto p = project("mine");
    const fs::path mine = dir.path() / "u1" / p;
    const fs::path theirs = dir.path() / "u2" / "theirs";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    std::ofstream(theirs / "secret.txt") << "THE-OTHER-SECRET";
    std::ofstream(mine / "notes.txt") << "my own notes";
    fs::create_symlink(theirs / "secret.txt", mine / "link.txt");

    auto r = request(p, "echo:with files");
    int n = 0;
    for (const std::string& path :
         {std::string("../../u2/theirs/secret.txt"), (theirs / "secret.txt").string(),
          std::string("link.txt"), std::string("notes.txt")}) {
        shared_types::TextAttachment text;
        text.id = fmt::format("att-{}", ++n);
        text.source.value = shared_types::AttachmentSource::FilePath{path};
        r.attachments.push_back(shared_types::Attachment{text});
    }
    auto answer = chat(std::move(r));
    ASSERT_TRUE(answer.success) << answer.error.value_or("");
    ASSERT_TRUE(becomes_idle(p));
    std::ifstream in(dir.path() / (p + ".log"));
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(seen.find("my own notes"), std::string::npos);
    EXPECT_EQ(seen.find("THE-OTHER-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace agent_runner
