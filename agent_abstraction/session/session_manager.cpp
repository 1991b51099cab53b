/*
 * Finds or launches the agent session of a project and puts prompts on its channel. A request
 * first looks for a session to reuse in the store; failing that, it launches an agent with no lock
 * held and then offers the finished record to the store, which settles races with other creators
 * and with stops. The decision made before the launch travels along as a CreateKind and is turned
 * into the one entry the store may replace. Records are copies that share ownership of their
 * agent, so dropping the last one ends it; a losing launch is undone that way. Prompts go out
 * either by waiting for room in the channel or, for admitted requests, through a hand-over that
 * the store does in one step.
 */
#include "agent_abstraction/session/session_manager.hpp"

#include <chrono>
#include <utility>

#include "agent_abstraction/launcher/claude_code_sacp.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace agent_abstraction::session {

namespace asio = boost::asio;
namespace acp = shared_types::acp;

namespace {

// Why a session is being launched; decides which entry it may take over and the log lines.
enum class CreateKind { New, Placeholder, Rebuild };

// Turns the decision made before the launch into the condition the store checks after it. Nullopt
// means that no existing entry may be replaced, only an empty place filled. With an admission, the
// store also refuses to fill an empty place, which is how a stop during the launch is noticed.
std::optional<ReplaceableEntry> replaceable_for(CreateKind kind, const std::string& stale,
                                                std::uint64_t admission) {
    switch (kind) {
        // Example: with admission 7 and no entry found, the result is {true, "", 7}; if there is
        // still no entry when the launch is done, the store answers Gone. With admission 0 the
        // result is nullopt and the new session is simply inserted.
        case CreateKind::New:
            // With an admission the empty entry means its mark is gone already.
            if (admission != 0)
                return ReplaceableEntry{true, {}, admission};
            return std::nullopt;
        case CreateKind::Placeholder:
            return ReplaceableEntry{true, {}, admission};
        // The stale session id limits the replacement to the entry that was judged dead or
        // outdated. If that was s1 and another request has stored s2 meanwhile, the ids differ and
        // s2 stays.
        case CreateKind::Rebuild:
            return ReplaceableEntry{false, stale, admission};
    }
    // Reached only by a value outside the enum; replacing nothing is the careful answer.
    return std::nullopt;
}

// Called only when the new session was stored, so the outcome is Inserted or Replaced and
// `stored.current` is the new session; the caller returns earlier on Gone and KeptExisting.
void log_stored(CreateKind kind, const StoreResult& stored, const std::string& project_id) {
    const std::string& sid = stored.current.session();
    if (stored.outcome == StoreOutcome::Replaced) {
        if (kind == CreateKind::Placeholder) {
            MLOG_INFO(kSessionManagerLog, "✅ [SESSION] 替换 pending 占位符: project_id={}, {} → {}",
                      project_id, stored.replaced_session.value_or(""), sid);
        } else {
            MLOG_INFO(kSessionManagerLog, "✅ 已重建会话，项目 ID: {}, 新 session_id: {}",
                      project_id, sid);
            MLOG_INFO(kSessionManagerLog,
                      "🔄 [SESSION] 旧会话已被替换: project_id={}, 旧 session_id: {}", project_id,
                      stored.replaced_session.value_or(""));
        }
        return;
    }
    // Inserted from here on. For Placeholder and Rebuild this means that the entry seen before the
    // launch had disappeared by the time the new session was stored.
    switch (kind) {
        case CreateKind::New:
            MLOG_INFO(kSessionManagerLog, "✅ 新会话创建完成，项目 ID: {}, session_id: {}",
                      project_id, sid);
            break;
        case CreateKind::Placeholder:
            MLOG_INFO(kSessionManagerLog,
                      "✅ [SESSION] 插入新会话替换 pending: project_id={}, session_id={}",
                      project_id, sid);
            break;
        case CreateKind::Rebuild:
            MLOG_INFO(kSessionManagerLog, "✅ 已重建会话，项目 ID: {}, 新 session_id: {}",
                      project_id, sid);
            break;
    }
}

// Copies what the launcher needs and leaves `options` intact. The admission is left out on purpose
// of this config: it matters to the store alone, after the agent has started.
agent_config::AgentStartConfig start_config(const SessionOptions& options) {
    agent_config::AgentStartConfig cfg;
    cfg.agent_server = options.agent_server_override;
    cfg.mcp_servers = options.mcp_servers;
    cfg.use_computer_config = uses_computer_config(options.service_type);
    cfg.system_prompt_append = options.system_prompt;
    cfg.resume_session_id = options.resume_session_id;
    cfg.extra_meta = options.meta;
    cfg.new_session_timeout_secs = options.new_session_timeout_secs;
    return cfg;
}

// Keeps the project on its loop until its agent ends.
asio::awaitable<void> hold_loop(base::LoopLease loop, base::CancellationToken agent_ended) {
    // The lease is a by-value parameter and so lives in the coroutine frame. Waiting here for the
    // agent's end is all that keeps it held.
    co_await agent_ended.cancelled();
    (void)loop;
}

}  // namespace

// Only presence and `id` count: none against "a" is a change, "a" against "b" is a change, and two
// configs with id "a" are equal even if their other fields differ. Two absent configs are equal
// too.
bool model_changed(const std::optional<shared_types::ModelProviderConfig>& requested,
                   const std::optional<shared_types::ModelProviderConfig>& current) {
    if (requested.has_value() != current.has_value())
        return true;
    // Both are present or both absent here, so testing `requested` is enough before `current` is
    // dereferenced.
    return requested && requested->id != current->id;
}

SessionManager::SessionManager(base::Runtime& rt, std::shared_ptr<SessionStore> store,
                               std::shared_ptr<SessionNotifier> notifier, AcpTimings timings)
    : rt_(rt), store_(std::move(store)), notifier_(std::move(notifier)), timings_(timings) {
    // A pool chosen by the caller is kept; otherwise the runtime's blocking pool parses the
    // agent's very long lines, away from the session loop.
    if (!timings_.parse_pool)
        timings_.parse_pool = rt_.blocking_executor();
}

// Tries the hinted session, then the project's entry, and launches only when neither can be
// reused. The state may change while the launch is awaited, so the decision is checked again by
// the store, whose answer decides whether the new agent is kept, dropped in favour of another, or
// given up because of a stop. Failures of the launch leave the store untouched.
asio::awaitable<base::Result<SessionLease>> SessionManager::get_or_create_session(
    SessionOptions options, std::filesystem::path project_path,
    std::optional<std::string> session_id_hint,
    std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::string> service_uuid, std::string project_id) {
    // The hint is only a shortcut. One that is unknown, belongs to another project, is closed or
    // has another model is logged and ignored, and the lookup by project below decides instead.
    // The project check keeps a request from being served by another project's agent.
    if (session_id_hint) {
        const std::string& hint = *session_id_hint;
        auto found = store_->get_by_session(hint);
        if (!found) {
            MLOG_INFO(kSessionManagerLog,
                      "🔍 [SESSION] session_id_hint 不存在于 registry: session_id={}", hint);
        } else if (found->project_id != project_id) {
            MLOG_INFO(kSessionManagerLog,
                      "⚠️ [SESSION] session_id_hint 属于不同的 project: hint_project={}, "
                      "current_project={}, session_id={}",
                      found->project_id, project_id, hint);
        } else if (!found->is_open()) {
            MLOG_INFO(kSessionManagerLog,
                      "⚠️ [SESSION] session_id_hint 对应的会话 channel "
                      "已关闭，需要重建: "
                      "project_id={}, session_id={}",
                      project_id, hint);
        } else if (model_changed(model_provider, found->model_provider)) {
            MLOG_INFO(kSessionManagerLog,
                      "🔄 [SESSION] session_id_hint 对应的会话模型配置变化，需要重建: "
                      "project_id={}, session_id={}",
                      project_id, hint);
        } else {
            MLOG_INFO(kSessionManagerLog,
                      "🔄 [SESSION] 通过 session_id_hint 复用现有会话: project_id={}, "
                      "session_id={}",
                      project_id, hint);
            co_return SessionLease{std::move(*found), false};
        }
    }

    // Decide on a copy; nothing is held across the launch.
    CreateKind kind = CreateKind::New;
    std::string stale_session;
    // The order of the tests matters: a placeholder has closed channels, so it must be recognised
    // before is_open(), or it would be taken for a dead agent and rebuilt by session id.
    if (auto entry = store_->get_by_project(project_id); !entry) {
        MLOG_INFO(kSessionManagerLog, "会话不存在，创建新会话，项目 ID: {}", project_id);
    } else if (entry->placeholder) {
        MLOG_INFO(kSessionManagerLog, "🔄 [SESSION] 检测到 Pending 占位符，准备替换: project_id={}",
                  project_id);
        kind = CreateKind::Placeholder;
    } else if (!entry->is_open()) {
        MLOG_INFO(kSessionManagerLog,
                  "⚠️ 检测到会话 channel 已关闭（Agent 进程已退出），重建会话，项目 "
                  "ID: "
                  "{}, "
                  "旧 "
                  "session_id: {}",
                  project_id, entry->session());
        kind = CreateKind::Rebuild;
        stale_session = entry->session();
    } else if (model_changed(model_provider, entry->model_provider)) {
        MLOG_INFO(kSessionManagerLog,
                  "检测到模型配置变化，重启 Agent 会话，项目 ID: {}, 旧 session_id: {}", project_id,
                  entry->session());
        // The outdated agent stays in the store during the launch. If the launch fails, its entry
        // is still there.
        kind = CreateKind::Rebuild;
        stale_session = entry->session();
    } else {
        // Also a live agent that the admission marked Pending: replacing it would throw away a
        // working conversation.
        MLOG_INFO(kSessionManagerLog, "复用现有 Agent 会话，项目 ID: {}", project_id);
        co_return SessionLease{std::move(*entry), false};
    }

    // Read before `options` is moved into create_session; the store needs it after the launch.
    const std::uint64_t admission = options.admission;
    auto created =
        co_await create_session(std::move(options), std::move(project_path),
                                std::move(model_provider), std::move(service_uuid), project_id);
    if (!created)
        co_return std::unexpected(std::move(created.error()));
    const std::string new_session = created->session();

    // The store gets a copy and `created` keeps its own reference to the agent. Whatever the
    // outcome, the agent therefore lives until this function has decided about it.
    StoreResult stored =
        store_->store_new_session(*created, replaceable_for(kind, stale_session, admission));
    // Only a launch without an admission may take over such a mark. The second attempt can also
    // end in KeptExisting, when a real session has arrived in between; the branch for concurrent
    // creation below then handles it.
    if (admission == 0 && stored.outcome == StoreOutcome::KeptExisting &&
        stored.current.placeholder) {
        // An admission slipped in after we saw no entry: its placeholder has no agent behind it.
        stored = store_->store_new_session(*created, ReplaceableEntry{true, {}, 0});
    }
    // Admitted requests are exclusive per project: any entry but our own mark means a stop
    // removed it while the agent started, and the stop stands.
    if (stored.outcome == StoreOutcome::Gone ||
        (admission != 0 && stored.outcome == StoreOutcome::KeptExisting)) {
        MLOG_WARN(
            kSessionManagerLog,
            "🛑 [SESSION] Agent 启动期间项目已被停止，放弃新会话: project_id={}, "
            "session_id={}",
            project_id, new_session);
        // Our record holds the new agent's last guard: releasing it stops the group.
        created.value() = SessionRecord{};
        co_return base::fail("{}", kAgentStoppedError);
    }
    // Only launches without an admission get here. The request goes on with the session that was
    // stored first, and `is_new` is false because this call's own agent is discarded.
    if (stored.outcome == StoreOutcome::KeptExisting) {
        if (kind == CreateKind::Placeholder) {
            MLOG_INFO(kSessionManagerLog,
                      "🔄 [SESSION] 检测到并发创建（其他线程已创建真实会话）: project_id={}, 丢弃 "
                      "session_id={}, 使用 session_id={}",
                      project_id, new_session, stored.current.session());
        } else {
            MLOG_INFO(kSessionManagerLog,
                      "🔄 [SESSION] 检测到并发创建，使用其他线程创建的会话: project_id={}, 丢弃 "
                      "session_id={}, 使用 session_id={}",
                      project_id, new_session, stored.current.session());
        }
        // Our record is the last holder of the new agent's guard: releasing it stops the group.
        created.value() = SessionRecord{};
        co_return SessionLease{std::move(stored.current), false};
    }
    log_stored(kind, stored, project_id);
    co_return SessionLease{std::move(stored.current), true};
}

// Launches the agent on the project's loop and builds the record from the handles it returns. The
// caller must store the record or drop it: until then no other request can find this agent.
asio::awaitable<base::Result<SessionRecord>> SessionManager::create_session(
    SessionOptions options, std::filesystem::path project_path,
    std::optional<shared_types::ModelProviderConfig> model_provider,
    std::optional<std::string> service_uuid, std::string project_id) {
    MLOG_INFO(kSessionManagerLog, "开始创建新的 Agent 会话，项目 ID: {}", project_id);
    if (options.resume_session_id) {
        MLOG_INFO(kSessionManagerLog, "📌 使用 resume 启动 Agent: session_id={}",
                  *options.resume_session_id);
    }
    // The agent's pipes, its session loop and its progress stream share the project's loop.
    base::LoopLease loop = rt_.place(project_id);
    // `project_id` and `model_provider` are passed as copies because the record below still needs
    // them.
    auto started = co_await launcher::start_claude_code_agent(
        loop.executor(), start_config(options), project_id, std::move(project_path),
        model_provider, std::move(service_uuid), notifier_, timings_);
    // Returning here also releases the loop lease, as nothing has been spawned to hold it.
    if (!started)
        co_return base::fail(started.error().display());
    MLOG_INFO(kSessionManagerLog, "✅ Agent 会话创建成功，会话 ID: {}", *started->session_id);
    if (started->lifecycle) {
        // The executor is taken first because the next line moves the lease away, and the order in
        // which call arguments are evaluated is not fixed. The token likewise has to be fetched
        // before `lifecycle` is moved into the record.
        const asio::any_io_executor on = loop.executor();
        base::spawn(on, hold_loop(std::move(loop), started->lifecycle->cancel_token()));
    }

    SessionRecord record;
    record.project_id = std::move(project_id);
    record.session_id = std::move(started->session_id);
    // Busy until its first prompt has run: no other request may take the project meanwhile.
    record.pending = true;
    record.model_provider = std::move(model_provider);
    record.prompt_tx = std::move(started->prompt_tx);
    record.cancel_tx = std::move(started->cancel_tx);
    record.lifecycle = std::move(started->lifecycle);
    record.created_at = std::chrono::system_clock::now();
    co_return record;
}

// Works on a copy of the entry, so no store lock is held while waiting for room in the channel.
asio::awaitable<base::Result<>> SessionManager::send_prompt(std::string project_id,
                                                            acp::PromptRequest request) {
    auto entry = store_->get_by_project(project_id);
    // An entry of another session (replaced meanwhile) would only answer "Session not found".
    if (!entry || (!entry->placeholder && entry->session() != request.session_id))
        co_return base::fail("Session not found: {}", project_id);
    // A placeholder passes the check above but fails here, since its channels are closed; the
    // caller then gets the send error instead of "Session not found".
    auto sent = co_await entry->prompt_tx.send(std::move(request));
    if (!sent) {
        const std::string text = fmt::format("发送 Prompt 请求失败: {}", sent.error().display());
        MLOG_ERROR(kSessionManagerLog, "{}", text);
        // A placeholder is left alone, although its channel is closed too: it is the mark of an
        // admission and not a dead agent.
        if (!entry->placeholder && entry->prompt_tx.is_closed()) {
            // The agent is gone (e.g. it exited right after session/new): an entry left behind
            // would stay Pending, and the project busy, for good.
            const std::string dead_session = entry->session();
            // Gives up this copy's hold on the agent before the entry is removed. The session id
            // was copied first, since the record may own the last reference to that string.
            entry.reset();
            if (store_->remove_if_session(project_id, dead_session)) {
                MLOG_WARN(kSessionManagerLog,
                          "🗑️ [SESSION] Agent 已退出，移除会话: project_id={}, "
                          "session_id={}",
                          project_id, dead_session);
            }
        }
        co_return base::fail(text);
    }
    MLOG_INFO(kSessionManagerLog, "✅ Prompt 请求已发送，项目 ID: {}", project_id);
    co_return base::Result<>{};
}

// Does not wait, unlike send_prompt: a full channel is reported as Full at once. The outcome is
// logged and returned, and the caller has to act on it, for example by launching a new agent after
// AgentEnded.
HandOver SessionManager::hand_over_prompt(const std::string& project_id, std::uint64_t admission,
                                          acp::PromptRequest& request) {
    // A copy, because the store receives the id by reference together with `request`, which it
    // moves from when the prompt is sent.
    const std::string session_id = request.session_id;
    const HandOver outcome = store_->hand_over_prompt(project_id, session_id, admission, request);
    switch (outcome) {
        case HandOver::Sent:
            MLOG_INFO(kSessionManagerLog, "✅ Prompt 请求已发送，项目 ID: {}", project_id);
            break;
        case HandOver::AgentEnded:
            MLOG_WARN(kSessionManagerLog,
                      "⚠️ [SESSION] Agent 已结束，Prompt 未送达，将重建会话: project_id={}, "
                      "session_id={}",
                      project_id, session_id);
            break;
        case HandOver::Stopped:
            MLOG_WARN(kSessionManagerLog,
                      "🛑 [SESSION] 请求的 Pending 标记已被移除，不再发送 Prompt: project_id={}",
                      project_id);
            break;
        case HandOver::Full:
            MLOG_ERROR(kSessionManagerLog, "发送 Prompt 请求失败: channel full");
            break;
    }
    return outcome;
}

}  // namespace agent_abstraction::session
