/*
 * Keeps one agent record per project, the mappings between project and session ids in both
 * directions, and the count of occupied slots. A request is admitted by a Pending mark with its
 * own owner number; the prompt is handed over only while that mark stands, and status events or a
 * release move the record on. A check and the change that depends on it run inside one table call,
 * so no other task gets between them. The three tables are changed one after another, so stale
 * mappings are removed only if they still hold the expected value. A record with `holds_slot`
 * stands for one counted slot, given back when the record is removed or replaced.
 */
#include "agent_runner/service/agent_registry.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "shared_types/json/text_forms.hpp"

namespace agent_runner {

// The switch has no default, so a compiler can warn about a new enumerator; the last return only
// serves a value outside the enumeration.
std::string_view to_string(AgentStatus status) {
    switch (status) {
        case AgentStatus::Pending:
            return "Pending";
        case AgentStatus::Active:
            return "Active";
        case AgentStatus::Idle:
            return "Idle";
        case AgentStatus::Terminating:
            return "Terminating";
    }
    return "Unknown";
}

// Builds the record that holds a project's place before it has an agent. The caller fills in the
// owner and the user; there is no slot and no session mapping behind it.
AgentInfo make_placeholder(std::string project_id, base::SystemTime now) {
    AgentInfo info;
    info.project_id = std::move(project_id);
    info.session_id = std::make_shared<const std::string>(kPendingSessionId);
    info.status = AgentStatus::Pending;
    // Receivers dropped at once: any send fails as closed.
    info.prompt_tx = base::channel<shared_types::acp::PromptRequest>(
                         agent_abstraction::session::kRequestChannelCapacity)
                         .first;
    info.cancel_tx = base::channel<agent_abstraction::session::SessionCancelRequest>(
                         agent_abstraction::session::kRequestChannelCapacity)
                         .first;
    info.created_at = now;
    info.last_activity = now;
    // This flag, not the session id, is what the other methods test to tell a placeholder from a
    // real agent.
    info.placeholder = true;
    return info;
}

AgentRegistry::AgentRegistry(RegistryClock clock) : clock_(std::move(clock)) {}

// An empty clock falls back to the system clock; a given one decides all the stamps made here.
base::SystemTime AgentRegistry::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Returns a copy with its own shares of the agent's handles. Keeping it for long can keep the
// agent alive after its record was removed.
std::optional<AgentInfo> AgentRegistry::get_by_project(const std::string& project_id) const {
    return agents_.get(project_id);
}

// Two separate lookups: the project can change sessions between them, so a caller that depends on
// the exact session compares the id in the result.
std::optional<AgentInfo> AgentRegistry::get_by_session(const std::string& session_id) const {
    auto project = session_to_project_.get(session_id);
    if (!project)
        return std::nullopt;
    return agents_.get(*project);
}

bool AgentRegistry::contains_project(const std::string& project_id) const {
    return agents_.contains(project_id);
}

std::optional<std::string> AgentRegistry::session_of_project(const std::string& project_id) const {
    return project_to_session_.get(project_id);
}

std::optional<std::string> AgentRegistry::project_of_session(const std::string& session_id) const {
    return session_to_project_.get(session_id);
}

std::size_t AgentRegistry::agent_count() const {
    return agents_.size();
}

// Records first, then project-to-session mappings. The two can differ, for example because
// admitting a new project creates a record but no mapping.
std::pair<std::size_t, std::size_t> AgentRegistry::registry_counts() const {
    return {agents_.size(), project_to_session_.size()};
}

std::vector<std::pair<std::string, AgentInfo>> AgentRegistry::snapshot() const {
    return agents_.snapshot();
}

// Puts `info` in place of `entry` and returns the old record, carrying over what must survive. It
// runs inside the table call, so a slot to be returned is only reported through `give_back_slot`,
// and the caller releases it afterwards. `info` must have a session id whenever the old entry has
// one.
AgentInfo AgentRegistry::merge_into(AgentInfo& entry, AgentInfo info, bool for_registration,
                                     bool& give_back_slot) {
    const bool same_session =
        entry.session_id && *entry.session_id == *info.session_id && !entry.placeholder;
    // Events can overtake the registration: if the turn already went Active and then Idle, writing
    // the registration's Active would leave the project busy with no event to come.
    if (same_session && entry.status_from_events && for_registration) {
        // The prompt already started (or even ended): its events know better.
        info.status = entry.status;
        info.last_activity = entry.last_activity;
        info.status_from_events = true;
    }
    // Keeps one counted slot per record. Same session, old record with a slot and new one without:
    // the slot moves over and the count stays. If both hold one, two were counted for one agent,
    // so one goes back, say from 5 to 4. If the session differs, the old agent's slot goes back.
    if (entry.holds_slot) {
        if (same_session && !info.holds_slot) {
            info.holds_slot = true;  // carried over, not given back
        } else {
            give_back_slot = true;
        }
    }
    if (info.user_id.empty())
        info.user_id = entry.user_id;  // the project stays its owner's
    return std::exchange(entry, std::move(info));
}

std::optional<AgentInfo> AgentRegistry::replace_info(AgentInfo info, bool for_registration) {
    std::optional<AgentInfo> replaced;
    bool give_back_slot = false;
    bool created = false;
    const std::string project = info.project_id;
    // The table runs the second function on a record it has just created too. Without the
    // `created` flag, the new record would be merged with the already moved-from `info`.
    agents_.upsert(
        project,
        [&] {
            created = true;
            return std::move(info);
        },
        [&](AgentInfo& entry) {
            if (created)
                return;
            replaced.emplace(merge_into(entry, std::move(info), for_registration, give_back_slot));
        });
    if (give_back_slot)
        release_slot();
    return replaced;  // dropped by the caller, outside the lock
}

// Registers only over a record of the same session. If the project has no record, a placeholder or
// another session, nothing changes and false is returned; a slot noted in `info` then remains the
// caller's to release.
bool AgentRegistry::register_if_stored(AgentInfo info) {
    const std::string project = info.project_id;
    const std::string session = info.session();
    // Also serves as the success mark: it is filled only if the lambda found the expected session.
    std::optional<AgentInfo> replaced;
    bool give_back_slot = false;
    agents_.with(project, [&](AgentInfo& entry) {
        if (entry.placeholder || entry.session() != session)
            return;
        replaced.emplace(merge_into(entry, std::move(info), true, give_back_slot));
    });
    if (give_back_slot)
        release_slot();
    if (!replaced) {
        MLOG_WARN(
            kRegistryLog,
            "⚠️ [Registry] 会话已不在 Registry 中，不再注册: project={}, session={}",
            project, session);
        return false;
    }
    // Destroys the old record here, outside the table call, since it may hold the last shares of
    // some handles.
    replaced.reset();
    project_to_session_.insert(project, session);
    session_to_project_.insert(session, project);
    MLOG_INFO(kRegistryLog, "✅ [Registry] 注册 Agent: project={}, session={}", project, session);
    return true;
}

// Registers whatever the project had before. Both mappings are written first, then the record, and
// last the reverse mapping of the previous session is cleared: when p moves from s1 to s2, the
// entry s1 → p goes, unless s1 names another project by then.
void AgentRegistry::register_agent(AgentInfo info) {
    const std::string project = info.project_id;
    const std::string session = info.session();

    std::optional<std::string> old_session = project_to_session_.insert(project, session);
    session_to_project_.insert(session, project);
    auto replaced = replace_info(std::move(info), true);
    if (old_session && *old_session != session) {
        // Only while the old id still names this project (it may have been reused meanwhile).
        session_to_project_.remove_if(*old_session,
                                      [&](const std::string& p) { return p == project; });
        MLOG_DEBUG(kRegistryLog, "🔄 [Registry] 清理旧 session 映射: project={}, old_session={}",
                   project, *old_session);
    }
    MLOG_INFO(kRegistryLog, "✅ [Registry] 注册 Agent: project={}, session={}", project, session);
    replaced.reset();
}

// Unlike a registration, this takes status and activity time from `info` even if events had set
// them, and leaves the mappings alone. The slot rules still apply, and the caller drops the
// returned record.
std::optional<AgentInfo> AgentRegistry::put_agent(AgentInfo info) {
    return replace_info(std::move(info), false);
}

// Points the project at a session and keeps both directions in step. Repeating the current id is a
// no-op that leaves the reverse mapping untouched.
void AgentRegistry::update_session_mapping(const std::string& project_id,
                                           const std::string& session_id) {
    bool unchanged = false;
    std::optional<std::string> previous;
    project_to_session_.upsert(
        project_id, [&] { return std::string(); },
        [&](std::string& current) {
            if (current == session_id) {
                unchanged = true;
            } else {
                // An empty string is what the create function has just put in, so there was no
                // earlier session to clean up.
                if (!current.empty())
                    previous = current;
                current = session_id;
            }
        });
    if (unchanged)
        return;
    session_to_project_.insert(session_id, project_id);
    if (previous) {
        session_to_project_.remove_if(*previous,
                                      [&](const std::string& p) { return p == project_id; });
        MLOG_INFO(kRegistryLog, "🔄 [Registry] Session 更新: project={}, {} → {}", project_id,
                  *previous, session_id);
    } else {
        MLOG_INFO(kRegistryLog, "🆕 [Registry] Session 新建: project={}, session={}", project_id,
                  session_id);
    }
}

// Returns true only if the status really changed. A missing record, another session, an unchanged
// status or a request still being admitted all give false.
bool AgentRegistry::update_agent_status(const std::string& project_id, AgentStatus status,
                                        const std::optional<std::string>& expected_session) {
    enum class Outcome { Changed, Same, OtherSession, Admitting };
    // Read before the table call, so the clock does not run inside it.
    const auto stamp = now();
    AgentStatus old = status;
    auto outcome = agents_.with(project_id, [&](AgentInfo& entry) {
        if (expected_session && (entry.placeholder || entry.session() != *expected_session))
            return Outcome::OtherSession;
        // No turn of the agent has ended for a request that has not handed its prompt over.
        if (status == AgentStatus::Idle && entry.pending_owner != 0 && !entry.prompt_handed_over)
            return Outcome::Admitting;
        // Set even if the status stays the same, because `merge_into` relies on it to know that
        // events have been seen for this session.
        entry.status_from_events = true;
        if (entry.status == status)
            return Outcome::Same;
        old = entry.status;
        entry.status = status;
        entry.last_activity = stamp;
        // A real change uses up the admission mark; a later release by the same owner then finds
        // nothing to undo.
        entry.pending_owner = 0;
        entry.prompt_handed_over = false;
        return Outcome::Changed;
    });
    if (!outcome) {
        MLOG_DEBUG(kRegistryLog, "[Registry] agent_info 不存在，无法更新: project={}", project_id);
        return false;
    }
    if (*outcome != Outcome::Changed) {
        MLOG_DEBUG(kRegistryLog, "[Registry] agent_info 无需更新（条件不满足）: project={}",
                   project_id);
        return false;
    }
    MLOG_DEBUG(kRegistryLog, "🔄 [原子状态] 项目[{}]状态: {} -> {}", project_id, to_string(old),
               to_string(status));
    MLOG_DEBUG(kRegistryLog, "[Registry] 原子性更新 agent_info 成功: project={}", project_id);
    return true;
}

// Removes the project's record whatever its session or status. The returned record still holds the
// agent's handles, so the agent is not let go until the caller drops it.
std::optional<AgentInfo> AgentRegistry::remove_by_project(const std::string& project_id) {
    MLOG_INFO(kRegistryLog, "🔍 [Registry] remove_by_project 开始: project_id={}", project_id);
    MLOG_INFO(kRegistryLog, "🔍 [Registry] 移除 project_to_session 映射");
    std::optional<std::string> session = project_to_session_.remove(project_id);
    MLOG_INFO(kRegistryLog, "🔍 [Registry] project_to_session 移除完成");
    if (session) {
        MLOG_INFO(kRegistryLog, "🔍 [Registry] 移除 session_to_project 映射");
        session_to_project_.remove_if(*session,
                                      [&](const std::string& p) { return p == project_id; });
        MLOG_INFO(kRegistryLog, "🔍 [Registry] session_to_project 移除完成");
    }
    MLOG_INFO(kRegistryLog, "🔍 [Registry] 准备移除 agent_info_map, project_id={}, 当前 map 长度={}",
              project_id, agent_count());
    MLOG_INFO(kRegistryLog, "🔍 [Registry] agent_info_map key 存在检查: project_id={}, exists={}",
              project_id, contains_project(project_id));
    MLOG_INFO(kRegistryLog, "🔍 [Registry] 开始执行 agent_info_map.remove()...");
    std::optional<AgentInfo> removed = agents_.remove(project_id);
    MLOG_INFO(kRegistryLog, "🔍 [Registry] agent_info_map.remove() 完成, removed={}, 剩余长度={}",
              removed.has_value(), agent_count());
    if (removed) {
        MLOG_INFO(kRegistryLog, "🗑️ [Registry] 移除 Agent: project={}, session={}",
                  project_id, shared_types::json::quote_optional(session));
        // The slot is tied to the record and not to the mappings, so it is released only if a
        // record was really taken out.
        if (removed->holds_slot) {
            release_slot();
            MLOG_INFO(kRegistryLog, "✅ [Registry] 已释放槽位: project_id={}", project_id);
        }
    }
    MLOG_INFO(kRegistryLog, "🔍 [Registry] remove_by_project 完成: project_id={}", project_id);
    return removed;
}

// Second half of the conditional removals; the record must already be out of the table. A newer
// session may have registered since, so a mapping goes only if it still names the removed session
// or project.
void AgentRegistry::finish_conditional_removal(const AgentInfo& removed) {
    const std::string& project = removed.project_id;
    // Placeholders share one fixed session id and have no mappings of their own.
    if (!removed.placeholder) {
        const std::string& session = removed.session();
        project_to_session_.remove_if(project, [&](const std::string& s) { return s == session; });
        session_to_project_.remove_if(session, [&](const std::string& p) { return p == project; });
    }
    MLOG_INFO(kRegistryLog, "🗑️ [Registry] 移除 Agent: project={}, session={}", project,
              shared_types::json::quote_optional(removed.session()));
    if (removed.holds_slot) {
        release_slot();
        MLOG_INFO(kRegistryLog, "✅ [Registry] 已释放槽位: project_id={}", project);
    }
}

// Removes the record only if it still belongs to the given session. If p has moved on to s2 and
// the call names s1, the record and p → s2 stay, and only a leftover s1 → p is cleared.
std::optional<AgentInfo> AgentRegistry::remove_if_session(const std::string& project_id,
                                                          const std::string& session_id) {
    auto removed = agents_.remove_if(project_id, [&](const AgentInfo& entry) {
        return !entry.placeholder && entry.session() == session_id;
    });
    if (removed) {
        finish_conditional_removal(*removed);
    } else {
        // The agent's record is gone or belongs to a newer session; only stale mappings go.
        session_to_project_.remove_if(session_id,
                                      [&](const std::string& p) { return p == project_id; });
        project_to_session_.remove_if(project_id,
                                      [&](const std::string& s) { return s == session_id; });
    }
    return removed;
}

// Removes the record of an agent that has ended, but saves the mark of a request admitted onto it
// whose prompt was not handed over yet. That request can then launch a new agent under the same
// mark.
std::optional<AgentInfo> AgentRegistry::remove_ended_agent(const std::string& project_id,
                                                           const std::string& session_id) {
    // Prepared outside the table call, although it is used only if a mark has to be kept.
    AgentInfo mark = make_placeholder(project_id, now());
    std::optional<AgentInfo> ended;
    bool kept_mark = false;
    // The function's result decides: true erases the record, false leaves in the table whatever
    // the entry holds by then.
    agents_.with_or_erase(project_id, [&](AgentInfo& entry) {
        if (entry.placeholder || entry.session() != session_id)
            return false;
        // Example: request 7 was admitted onto the idle agent, which then ended. The record is
        // swapped for a placeholder with owner 7, so the handover for 7 reports AgentEnded and not
        // Stopped, and the guard of 7 can still release its mark.
        if (entry.status == AgentStatus::Pending && entry.pending_owner != 0 &&
            !entry.prompt_handed_over) {
            mark.pending_owner = entry.pending_owner;
            mark.user_id = entry.user_id;
            ended.emplace(std::exchange(entry, std::move(mark)));
            kept_mark = true;
            return false;
        }
        ended.emplace(std::move(entry));
        return true;
    });
    if (!ended) {
        // Gone already, or a newer session's: only stale mappings go.
        return remove_if_session(project_id, session_id);
    }
    // The swapped-out record is a real one, so its mappings and slot are given back even if a
    // placeholder stays behind.
    finish_conditional_removal(*ended);
    if (kept_mark) {
        MLOG_INFO(kRegistryLog,
                  "📌 [Registry] Agent 已结束，保留请求的 Pending 占位: project_id={}, session={}",
                  project_id, session_id);
    }
    return ended;
}

// Sends the prompt only while the request's own mark stands, with check and send in one table
// call, so a stop cannot slip in between. `prompt` is used up only on Sent; on any other result
// the caller still has it.
agent_abstraction::session::HandOver AgentRegistry::hand_over_prompt(
    const std::string& project_id, const std::string& session_id, std::uint64_t owner,
    shared_types::acp::PromptRequest& prompt) {
    using agent_abstraction::session::HandOver;
    auto outcome = agents_.with(project_id, [&](AgentInfo& entry) {
        // Ownership is checked before the placeholder test, so only the request that still holds
        // the mark is told that the agent ended; others get Stopped.
        if (entry.status != AgentStatus::Pending || entry.pending_owner != owner ||
            entry.prompt_handed_over)
            return HandOver::Stopped;
        if (entry.placeholder)
            return HandOver::AgentEnded;
        if (entry.session() != session_id)
            return HandOver::Stopped;
        // Never waits: an admitted request has the agent to itself, so its channel has room.
        auto sent = entry.prompt_tx.try_send(std::move(prompt));
        // A failed send returns the prompt inside its error; it is moved back so that the caller
        // can offer it to another agent.
        if (!sent) {
            const bool full = sent.error().reason == base::SendFailure::Full;
            prompt = std::move(sent.error().value);
            return full ? HandOver::Full : HandOver::AgentEnded;
        }
        // From here on an Idle event is accepted as the end of this turn, a second handover is
        // refused, and the agent's end removes the record without keeping the mark.
        entry.prompt_handed_over = true;
        return HandOver::Sent;
    });
    if (outcome == HandOver::Sent) {
        MLOG_DEBUG(kRegistryLog, "📌 [Registry] Prompt 已交付，Pending 标记已提交: project_id={}",
                   project_id);
    }
    // No record for the project means that it was removed in the meantime, which counts as a stop.
    return outcome.value_or(HandOver::Stopped);
}

// `last_activity` is the stamp the caller saw when it judged the agent idle. The exact comparison
// keeps an agent that has worked since, even if it is Idle again.
std::optional<AgentInfo> AgentRegistry::remove_if_idle_since(const std::string& project_id,
                                                             base::SystemTime last_activity) {
    auto removed = agents_.remove_if(project_id, [&](const AgentInfo& entry) {
        return entry.status == AgentStatus::Idle && entry.last_activity == last_activity;
    });
    if (removed)
        finish_conditional_removal(*removed);
    return removed;
}

// Returns the new count, or nothing when the limit is reached. A failed exchange loads the current
// count into `value`, and the limit is tested again: if two callers race for the last slot, the
// loser sees the full count and gets nothing.
std::optional<std::size_t> AgentRegistry::try_acquire_slot() {
    std::size_t value = active_slots_.load();
    for (;;) {
        if (value >= MAX_AGENT_SLOTS)
            return std::nullopt;
        if (active_slots_.compare_exchange_weak(value, value + 1))
            break;
    }
    MLOG_DEBUG(kRegistryLog, "🎯 [原子槽位] 成功获取槽位: {}/{}", value + 1, MAX_AGENT_SLOTS);
    return value + 1;
}

void AgentRegistry::release_slot() {
    std::size_t value = active_slots_.load();
    for (;;) {
        // The count is unsigned, so going below 0 would wrap to a huge value and every later
        // acquire would be refused.
        if (value == 0) {
            MLOG_WARN(kRegistryLog,
                      "⚠️ [原子槽位] 尝试释放槽位但计数器已为 "
                      "0，跳过操作（防止溢出）");
            return;
        }
        if (active_slots_.compare_exchange_weak(value, value - 1))
            break;
    }
    MLOG_DEBUG(kRegistryLog, "🔓 [原子槽位] 释放槽位: {} → {}", value, value - 1);
}

void AgentRegistry::clear_pending_placeholder(const std::string& project_id) {
    release_pending(project_id, std::nullopt);
}

// Undoes a Pending mark, either that of one owner or, without an owner, whichever is there. A
// placeholder is removed, while a real agent goes back to Idle.
void AgentRegistry::release_pending(const std::string& project_id,
                                    std::optional<std::uint64_t> owner) {
    const auto marked = [&](const AgentInfo& entry) {
        return entry.status == AgentStatus::Pending && (!owner || entry.pending_owner == *owner);
    };
    // A placeholder has neither slot nor mappings, so taking out the record is enough.
    auto removed = agents_.remove_if(
        project_id, [&](const AgentInfo& entry) { return entry.placeholder && marked(entry); });
    if (removed) {
        MLOG_INFO(kRegistryLog, "🗑️ [Registry] 清理 Pending 占位: project_id={}",
                  project_id);
        return;
    }
    auto restored = agents_.with(project_id, [&](AgentInfo& entry) {
        if (entry.placeholder || !marked(entry))
            return false;
        entry.status = AgentStatus::Idle;
        // Puts back the activity time saved by `admit`, so a request that came to nothing does not
        // prolong the idle time: last active 10:00, admitted 10:05, released, and the record says
        // 10:00 again. A mark without an owner saved no time, so the stamp stays.
        if (entry.pending_owner != 0)
            entry.last_activity = entry.pending_restore_activity;
        entry.pending_owner = 0;
        entry.prompt_handed_over = false;
        return true;
    });
    if (restored.value_or(false))
        MLOG_DEBUG(kRegistryLog, "📌 [Registry] 项目 {} 状态: Pending → Idle", project_id);
}

// Decides in one table call whether a request may proceed. It returns the owner number of the new
// mark, 0 if the request may go on without a mark, or a copy of the record that stands in the way.
std::expected<std::uint64_t, AgentInfo> AgentRegistry::admit(const std::string& project_id,
                                                             const std::string& user_id) {
    const auto stamp = now();
    // Drawn on each call, even if no mark results, so two requests never share a number and a
    // release cannot hit another's mark.
    const std::uint64_t owner = next_owner_.fetch_add(1);
    enum class Outcome { Placeholder, FromIdle, Unmarked, Busy };
    Outcome outcome = Outcome::Busy;
    std::optional<AgentInfo> busy;
    bool created = false;
    agents_.upsert(
        project_id,
        [&] {
            created = true;
            auto info = make_placeholder(project_id, stamp);
            info.pending_owner = owner;
            info.user_id = user_id;
            return info;
        },
        [&](AgentInfo& entry) {
            // The record was made a moment ago by the function above and already carries this
            // owner; without this test its own Pending status would make it look busy.
            if (created) {
                outcome = Outcome::Placeholder;
            } else if (is_busy(entry.status) || owned_by_other_user(entry, user_id)) {
                busy = entry;
            } else if (entry.status == AgentStatus::Idle) {
                // Saved before the stamp is overwritten, for `release_pending` to restore.
                entry.pending_restore_activity = entry.last_activity;
                entry.status = AgentStatus::Pending;
                entry.last_activity = stamp;
                entry.pending_owner = owner;
                outcome = Outcome::FromIdle;
            } else {
                outcome = Outcome::Unmarked;  // Terminating: left as it is
            }
        });
    switch (outcome) {
        case Outcome::Busy:
            return std::unexpected(std::move(*busy));
        case Outcome::Placeholder:
            MLOG_INFO(kRegistryLog, "📌 [Registry] 创建 Pending 占位: project_id={}", project_id);
            break;
        case Outcome::FromIdle:
            MLOG_DEBUG(kRegistryLog, "📌 [Registry] 项目 {} 状态: Idle → Pending", project_id);
            break;
        case Outcome::Unmarked:
            // No mark was set, and the guard reads 0 as nothing to release.
            return 0;
    }
    return owner;
}

// A refusal passes on the record that blocks the project. On success the guard is bound to the
// owner number, which may be 0.
std::expected<PendingGuard, AgentInfo> PendingGuard::acquire(
    std::shared_ptr<AgentRegistry> registry, std::string project_id, const std::string& user_id) {
    auto owner = registry->admit(project_id, user_id);
    if (!owner)
        return std::unexpected(std::move(owner.error()));
    MLOG_DEBUG(kRegistryLog, "🛡️ [PendingGuard] 创建并设置 Pending 状态: project_id={}",
               project_id);
    return PendingGuard(std::move(registry), std::move(project_id), *owner);
}

// The moved-from guard is left without a registry, so its destructor does nothing and the mark is
// released at most once.
PendingGuard::PendingGuard(PendingGuard&& other) noexcept
    : project_id_(std::move(other.project_id_)),
      registry_(std::move(other.registry_)),
      owner_(other.owner_),
      committed_(other.committed_) {
    other.registry_.reset();
}

PendingGuard::~PendingGuard() {
    if (!registry_ || committed_)
        return;
    MLOG_DEBUG(kRegistryLog,
               "🛡️ [PendingGuard] Drop 时自动清理 Pending 状态: project_id={}",
               project_id_);
    // Owner 0 must not get through: it would match Pending records without an owner, which this
    // guard did not mark.
    if (owner_ != 0)
        registry_->release_pending(project_id_, owner_);
}

}  // namespace agent_runner
