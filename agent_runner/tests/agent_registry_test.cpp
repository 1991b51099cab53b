/*
 * Exercises the agent registry: its slot count, its project and session mappings, its status
 * rules, and the Pending mark a PendingGuard holds on a project while a chat is being admitted.
 * Tests build records with agent(), put them through registry calls in a chosen order and read the
 * entry back. Where ownership matters, the records share a LifecycleLog whose release count shows
 * when a record's handle was let go. Two tests race threads from a barrier; the others replay
 * orders of events on one thread, often from a table of cases.
 */
#include "agent_runner/service/agent_registry.hpp"

#include <barrier>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runner/service/registry_session_store.hpp"
#include "agent_runner/tests/service_test_support.hpp"
#include "base/log/capture.hpp"

namespace agent_runner {
namespace {

using namespace std::chrono_literals;
using service_test::agent;
using service_test::LifecycleLog;

using service_test::kT0;

// Makes 32 threads compete for ten slots, 500 tries each, and checks the limit in two independent
// ways: by the registry's own counter and by a count of holders the test keeps itself.
TEST(AgentSlots, ThirtyTwoThreadsNeverHoldMoreThanTen) {
    AgentRegistry registry;
    std::atomic<int> holders{0};
    std::atomic<int> max_holders{0};
    std::atomic<int> acquired_total{0};
    std::atomic<bool> counter_over{false};
    // Without the barrier the first threads could finish their loops before the last ones exist,
    // and there would be little contention.
    std::barrier start(32);
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 500; ++i) {
                auto got = registry.try_acquire_slot();
                // Read after failed attempts too: the counter must not pass the limit even
                // briefly, as it would if a refused attempt first added one and then took it back.
                if (registry.active_slots() > MAX_AGENT_SLOTS)
                    counter_over = true;
                if (!got)
                    continue;
                EXPECT_LE(*got, MAX_AGENT_SLOTS);
                // Counted after the slot is taken and, below, uncounted before it is released. The
                // count can therefore lag behind the slots really held but never exceed them, so a
                // value of 11 would prove that an eleventh slot was given out.
                int now = ++holders;
                int seen = max_holders.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, so the loop
                // ends once this value is stored or a larger one is found: with now 7 and seen 5,
                // if another thread stores 8 first, seen becomes 8 and the loop stops.
                while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
                }
                ++acquired_total;
                // Yielding while the slot is held gives other threads a chance to overlap with
                // this holder.
                std::this_thread::yield();
                --holders;
                registry.release_slot();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(counter_over);
    EXPECT_LE(max_holders.load(), 10);
    // Keeps the test from passing when no thread ever got a slot.
    EXPECT_GT(acquired_total.load(), 0);
    EXPECT_EQ(registry.active_slots(), 0u);

    // With all slots back, the acquires return 1 to 10 in turn: the value is the number of slots
    // in use, counting the new one.
    for (std::size_t i = 1; i <= MAX_AGENT_SLOTS; ++i)
        EXPECT_EQ(registry.try_acquire_slot(), i);
    // The eleventh attempt is refused and leaves the counter at ten.
    EXPECT_EQ(registry.try_acquire_slot(), std::nullopt);
    EXPECT_EQ(registry.active_slots(), 10u);
}

// Follows two slots taken by hand. Removing p2 and the p3 placeholder leaves the count at 2,
// removing p1 brings it to 1, and p4 then takes over the slot still counted and returns it when
// its session changes, which gives 0.
TEST(AgentSlots, OnlyRecordsHoldingASlotGiveOneBack) {
    base::log::ScopedCapture capture;
    AgentRegistry registry;
    ASSERT_TRUE(registry.try_acquire_slot());
    ASSERT_TRUE(registry.try_acquire_slot());

    auto with_slot = agent("p1", "s1", AgentStatus::Active, kT0);
    with_slot.holds_slot = true;
    registry.register_agent(with_slot);
    registry.register_agent(agent("p2", "s2", AgentStatus::Active, kT0));  // unlimited: no slot
    {
        // The registry lives on the stack, so the shared_ptr gets a deleter that does nothing. The
        // guard must not outlive the registry, which the enclosing block ensures.
        auto guard =
            PendingGuard::acquire(std::shared_ptr<AgentRegistry>(&registry, [](auto*) {}), "p3");
        ASSERT_TRUE(guard);
        // Without the commit the guard's drop would remove the placeholder, and the removal below
        // would find nothing to test.
        guard->commit();
    }

    registry.remove_by_project("p2");
    registry.remove_by_project("p3");  // the placeholder
    EXPECT_EQ(registry.active_slots(), 2u);
    registry.remove_by_project("p1");
    EXPECT_EQ(registry.active_slots(), 1u);
    // A release with the counter at zero logs this warning. Had p2 and p3 each given a slot back,
    // the count would have been 0 before p1 was removed, and p1 would have triggered it.
    EXPECT_FALSE(
        capture.contains("WARN agent_runner::service::agent_registry: ⚠️ [原子槽位] "
                         "尝试释放槽位但计数器已为 0，跳过操作（防止溢出）"));

    // A record replaced by another session of the project gives its slot back at once; one
    // re-registered for the same session keeps it.
    auto a = agent("p4", "s4", AgentStatus::Active, kT0);
    // Claims the second slot acquired at the top; no new one is taken.
    a.holds_slot = true;
    registry.register_agent(a);
    // This record does not claim the slot itself, so the registry has to carry the flag over from
    // the entry it replaces. Otherwise the slot would stay counted with no record left to return
    // it.
    registry.register_agent(agent("p4", "s4", AgentStatus::Active, kT0));
    EXPECT_EQ(registry.active_slots(), 1u);
    EXPECT_TRUE(registry.get_by_project("p4")->holds_slot);
    registry.register_agent(agent("p4", "s5", AgentStatus::Active, kT0));
    EXPECT_EQ(registry.active_slots(), 0u);
}

TEST(AgentRegistry, RegisterRemapsSessionsAndRemoveLogsEachStep) {
    base::log::ScopedCapture capture(base::log::LevelFilter::Trace, std::string(kRegistryLog));
    AgentRegistry registry;
    registry.register_agent(agent("p", "old", AgentStatus::Active, kT0));
    // A second session for the same project must replace the mapping in both directions, or the
    // old session id would still lead to the project.
    registry.register_agent(agent("p", "new", AgentStatus::Active, kT0));
    EXPECT_EQ(registry.session_of_project("p"), "new");
    EXPECT_EQ(registry.project_of_session("new"), "p");
    EXPECT_EQ(registry.project_of_session("old"), std::nullopt);
    EXPECT_EQ(registry.get_by_session("new")->session(), "new");
    EXPECT_EQ(registry.get_by_session("old"), std::nullopt);

    // The first call repeats the current mapping and the second moves it, which must also drop the
    // reverse entry for "new".
    registry.update_session_mapping("p", "new");
    registry.update_session_mapping("p", "newer");
    EXPECT_EQ(registry.project_of_session("new"), std::nullopt);
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::service::agent_registry: 🔄 [Registry] Session 更新: project=p, new "
        "→ newer"));

    // Cleared so that the list below holds the messages of this one removal. A missing project
    // still goes through every step, and the map length stays 1 because "p" is registered.
    capture.clear();
    EXPECT_FALSE(registry.remove_by_project("missing"));
    std::vector<std::string> expected = {
        "🔍 [Registry] remove_by_project 开始: project_id=missing",
        "🔍 [Registry] 移除 project_to_session 映射",
        "🔍 [Registry] project_to_session 移除完成",
        "🔍 [Registry] 准备移除 agent_info_map, project_id=missing, 当前 map 长度=1",
        "🔍 [Registry] agent_info_map key 存在检查: project_id=missing, exists=false",
        "🔍 [Registry] 开始执行 agent_info_map.remove()...",
        "🔍 [Registry] agent_info_map.remove() 完成, removed=false, 剩余长度=1",
        "🔍 [Registry] remove_by_project 完成: project_id=missing",
    };
    std::vector<std::string> got;
    for (auto& r : capture.records())
        got.push_back(r.message);
    // The whole list is compared, so a message added, dropped or reordered in remove_by_project
    // fails the test.
    EXPECT_EQ(got, expected);

    capture.clear();
    EXPECT_TRUE(registry.remove_by_project("p"));
    EXPECT_TRUE(capture.contains(
        "INFO agent_runner::service::agent_registry: 🗑️ [Registry] 移除 Agent: project=p, "
        "session=Some(\"newer\")"));
    EXPECT_EQ(registry.registry_counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(AgentRegistry, RegistrationKeepsTheStatusSessionEventsSet) {
    AgentRegistry registry;
    // The session manager stores the new session Idle; the prompt runs to its end before the
    // prompt task gets to register it.
    registry.put_agent(agent("p", "s", AgentStatus::Idle, kT0));
    // Naming the session makes these count as that session's own events, which the registration
    // below must respect.
    EXPECT_TRUE(registry.update_agent_status("p", AgentStatus::Active, std::string("s")));
    EXPECT_TRUE(registry.update_agent_status("p", AgentStatus::Idle, std::string("s")));
    auto ended_at = registry.get_by_project("p")->last_activity;
    // If registration wrote its Active here, the turn's end would already be past and no later
    // event would bring the entry back to Idle, so the project would go on refusing chats.
    registry.register_agent(agent("p", "s", AgentStatus::Active, kT0));
    EXPECT_EQ(registry.get_by_project("p")->status, AgentStatus::Idle);
    // The incoming record carries kT0, so its time must not replace the one set by the end event.
    EXPECT_EQ(registry.get_by_project("p")->last_activity, ended_at);

    // Without events yet, registration makes it Active.
    registry.put_agent(agent("q", "t", AgentStatus::Idle, kT0));
    // The same two calls as for "p", without events in between, give Active. The registry must
    // therefore tell an Idle that was merely stored from an Idle that an event set.
    registry.register_agent(agent("q", "t", AgentStatus::Active, kT0));
    EXPECT_EQ(registry.get_by_project("q")->status, AgentStatus::Active);

    // Same status again changes nothing, last_activity included; an old session's events never
    // move the newer entry.
    auto before = registry.get_by_project("q")->last_activity;
    // Without a session id the call applies to whatever session the entry has. False reports that
    // nothing changed.
    EXPECT_FALSE(registry.update_agent_status("q", AgentStatus::Active));
    EXPECT_EQ(registry.get_by_project("q")->last_activity, before);
    EXPECT_FALSE(registry.update_agent_status("q", AgentStatus::Idle, std::string("old")));
    EXPECT_EQ(registry.get_by_project("q")->status, AgentStatus::Active);
}

TEST(AgentRegistry, LifecycleEndOfAnOldAgentLeavesItsSuccessor) {
    auto log = std::make_shared<LifecycleLog>();
    AgentRegistry registry;
    registry.register_agent(agent("p", "s1", AgentStatus::Active, kT0, log));
    registry.register_agent(agent("p", "s2", AgentStatus::Active, kT0, log));
    EXPECT_EQ(log->releases, 1);  // the replaced s1 record went with its handle

    // Stands for the late end of s1 after s2 took the project. The session does not match, so the
    // record, both mappings and the handle of s2 must survive.
    EXPECT_FALSE(registry.remove_if_session("p", "s1"));
    ASSERT_TRUE(registry.get_by_project("p"));
    EXPECT_EQ(registry.get_by_project("p")->session(), "s2");
    EXPECT_EQ(registry.session_of_project("p"), "s2");
    EXPECT_EQ(registry.project_of_session("s2"), "p");
    EXPECT_EQ(log->releases, 1);

    // The removed record is handed to the caller, so its handle lives on after the entry is gone.
    // The release count reaches 2 only when the result is reset.
    auto removed = registry.remove_if_session("p", "s2");
    ASSERT_TRUE(removed);
    removed.reset();
    EXPECT_EQ(log->releases, 2);
    EXPECT_EQ(registry.registry_counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_EQ(registry.project_of_session("s2"), std::nullopt);
}

// A chat admitted onto the Idle entry of an agent that then ends by itself rebuilds the agent;
// the ended agent's removal may come before or after the rebuild is stored. Either way the chat's
// agent takes the entry, and only a stop in between ends the chat.
TEST(AgentRegistry, AgentEndingUnderAnAdmittedChatLeavesTheChatItsEntry) {
    namespace session = agent_abstraction::session;
    struct Case {
        const char* name;
        bool ended_first;
        bool stopped;
        session::StoreOutcome outcome;
    };
    for (const Case& c : {Case{"end, then rebuild", true, false, session::StoreOutcome::Replaced},
                          Case{"rebuild, then end", false, false, session::StoreOutcome::Replaced},
                          Case{"end, stop, rebuild", true, true, session::StoreOutcome::Gone}}) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<LifecycleLog>();
        auto registry = std::make_shared<AgentRegistry>();
        auto ended = agent("p", "old", AgentStatus::Idle, kT0, log);
        ended.user_id = "u1";
        registry->register_agent(std::move(ended));
        // Admission turns the Idle entry Pending and gives the mark an owner, which later
        // identifies this chat to the store.
        auto admitted = PendingGuard::acquire(registry, "p", "u1");
        ASSERT_TRUE(admitted);
        if (c.ended_first) {
            // The ended agent's handle and session mapping go, but the project stays Pending for
            // the admitted chat. If the whole entry went, another chat could slip in before the
            // rebuild is stored.
            EXPECT_TRUE(registry->remove_ended_agent("p", "old"));
            EXPECT_EQ(log->releases, 1);
            ASSERT_EQ(registry->get_by_project("p").has_value(), true);
            EXPECT_EQ(registry->get_by_project("p")->status, AgentStatus::Pending);
            EXPECT_EQ(registry->project_of_session("old"), std::nullopt);
        }
        if (c.stopped)
            registry->remove_by_project("p");

        RegistrySessionStore store(registry);
        auto rebuilt = to_session_record(agent("p", "new", AgentStatus::Pending, kT0, log));
        rebuilt.pending = true;
        // When the end came first, "old" no longer maps to the project, and the owner is what ties
        // the entry to this chat. After a stop the chat's mark is gone as well, and the store must
        // answer Gone rather than bring back a stopped project.
        auto stored = store.store_new_session(
            rebuilt, session::ReplaceableEntry{false, "old", admitted->owner()});
        EXPECT_EQ(stored.outcome, c.outcome);
        if (!c.ended_first) {
            // The entry now belongs to "new", so the late removal for "old" must report false and
            // leave it.
            EXPECT_FALSE(registry->remove_ended_agent("p", "old"));
        }
        if (c.outcome == session::StoreOutcome::Gone) {
            EXPECT_FALSE(registry->get_by_project("p"));
            // The guard is dropped uncommitted here, with no entry left to undo.
            continue;
        }
        // Committed before the checks, so the guard's later drop does not undo the entry the chat
        // now owns.
        admitted->commit();
        auto entry = registry->get_by_project("p");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->session(), "new");
        // The rebuilt record is given no user here, so this value has to come from the admitted
        // entry.
        EXPECT_EQ(entry->user_id, "u1");
        EXPECT_EQ(registry->session_of_project("p"), "new");
        EXPECT_EQ(registry->project_of_session("old"), std::nullopt);
    }
}

// Every order of what can meet a chat admitted onto an Idle agent: the hand-over of its prompt,
// the agent's end (its entry removed), the session's end report (Idle), a turn's start, a stop,
// the agent's prompt channel closing, and the launch that takes the mark of a chat whose prompt
// could not be handed over. Whatever the order, the mark never outlives the chat: once the chat
// has its answer, the project either takes the next chat or belongs to the agent launched for it.
TEST(AgentRegistry, AnAdmittedChatsMarkNeverOutlivesTheChat) {
    namespace session = agent_abstraction::session;
    using session::HandOver;
    enum class Step { Hand, End, Report, Start, Stop, Close, Rebuild };
    using enum Step;
    // An empty handed means the order has no hand-over step. Each order is followed by the same
    // ending: commit if the chat was accepted, then drop the guard.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<HandOver> handed;
        std::optional<std::string> after;  // the entry's session; nullopt: the project is free
    };
    // Take "agent ends before the hand-over": End removes the agent but keeps the chat's mark,
    // Hand finds no agent and answers AgentEnded, Rebuild stores s2 under the mark, and the late
    // Report for "s" does not touch s2.
    const std::vector<Case> cases = {
        {"handed over, agent ends, end reported", {Hand, End, Report}, HandOver::Sent, {}},
        {"handed over, end reported, agent ends", {Hand, Report, End}, HandOver::Sent, {}},
        {"handed over, turn starts, agent ends", {Hand, Start, End, Report}, HandOver::Sent, {}},
        {"end reported before the hand-over", {Report, Hand, End}, HandOver::Sent, {}},
        {"agent ends before the hand-over", {End, Hand, Rebuild, Report},
         HandOver::AgentEnded, "s2"},
        {"channel closed before the hand-over", {Close, Hand, End, Report, Rebuild},
         HandOver::AgentEnded, "s2"},
        {"agent ends, chat fails before its hand-over", {End, Report}, std::nullopt, {}},
        {"stopped before the hand-over", {Stop, Hand}, HandOver::Stopped, {}},
        {"agent ends, stopped, then the hand-over", {End, Stop, Hand}, HandOver::Stopped, {}},
        {"stopped after the hand-over", {Hand, Stop, End, Report}, HandOver::Sent, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<LifecycleLog>();
        auto registry = std::make_shared<AgentRegistry>();
        // The test keeps the receiving end, so it can close it and count the prompts that were
        // really queued.
        auto [prompt_tx, prompt_rx] =
            base::channel<shared_types::acp::PromptRequest>(session::kRequestChannelCapacity);
        auto idle = agent("p", "s", AgentStatus::Idle, kT0, log);
        idle.user_id = "u1";
        idle.prompt_tx = prompt_tx;
        registry->register_agent(std::move(idle));
        auto admitted = PendingGuard::acquire(registry, "p", "u1");
        ASSERT_TRUE(admitted);
        // Held in an optional so the drop can happen at an exact point below, before the entry is
        // examined.
        std::optional<PendingGuard> chat(std::move(*admitted));
        const std::uint64_t owner = chat->owner();

        std::optional<HandOver> handed;
        bool rebuilt = false;
        shared_types::acp::PromptRequest prompt;
        prompt.session_id = "s";
        for (const Step step : c.steps) {
            switch (step) {
                case Hand:
                    // The owner goes along so that the registry can tell this chat's mark from a
                    // later one for the same project. After a Stop there is no such mark, and the
                    // answer is Stopped.
                    handed = registry->hand_over_prompt("p", "s", owner, prompt);
                    break;
                case End:
                    // The result is not checked because it depends on the order: after a Stop
                    // there is nothing to remove.
                    registry->remove_ended_agent("p", "s");
                    break;
                case Report:
                    registry->update_agent_status("p", AgentStatus::Idle, std::string("s"));
                    break;
                case Start:
                    registry->update_agent_status("p", AgentStatus::Active, std::string("s"));
                    break;
                case Stop:
                    registry->remove_by_project("p");
                    break;
                case Close:
                    // The entry still exists, but its channel can take no prompt. The hand-over
                    // must answer AgentEnded, as if the entry had gone, so that an agent is
                    // launched for the chat.
                    prompt_rx.close();
                    break;
                case Rebuild: {
                    RegistrySessionStore store(registry);
                    auto stored = store.store_new_session(
                        to_session_record(agent("p", "s2", AgentStatus::Pending, kT0, log)),
                        session::ReplaceableEntry{false, "s", owner});
                    EXPECT_EQ(stored.outcome, session::StoreOutcome::Replaced);
                    rebuilt = true;
                    break;
                }
            }
        }
        EXPECT_EQ(handed, c.handed);
        // The prompt is queued exactly when the answer is Sent. If it were queued under another
        // answer, a launch could follow and the same prompt might run twice.
        EXPECT_EQ(prompt_rx.size(), handed == HandOver::Sent ? 1u : 0u) << "queued";
        // The chat's answer: accepted once an agent has its prompt or was launched for it.
        if (handed == HandOver::Sent || rebuilt)
            chat->commit();
        // In the order where the chat fails before its hand-over, nothing was committed, so this
        // drop has to clear the mark that End left behind.
        chat.reset();

        auto entry = registry->get_by_project("p");
        if (c.after) {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->session(), *c.after);
            EXPECT_EQ(registry->session_of_project("p"), *c.after);
        } else {
            EXPECT_FALSE(entry) << "left " << to_string(entry->status) << " in "
                                << entry->session();
            // Freedom is proved by a real admission. Its guard is a temporary, dropped uncommitted
            // at once, so it leaves no entry.
            EXPECT_TRUE(PendingGuard::acquire(registry, "p", "u1")) << "the next chat is refused";
        }
    }
}

TEST(PendingGuard, ConcurrentAdmissionsForOneProjectAdmitExactlyOne) {
    auto registry = std::make_shared<AgentRegistry>();
    auto log = std::make_shared<LifecycleLog>();
    // Both passes use one registry. The first leaves no entry for "p", so the second can register
    // its Idle agent on clean ground.
    for (bool existing_idle_agent : {false, true}) {
        SCOPED_TRACE(existing_idle_agent ? "idle agent" : "no entry");
        if (existing_idle_agent)
            registry->register_agent(agent("p", "s", AgentStatus::Idle, kT0, log));
        // Each round depends on the undo of the one before: a Pending mark left over would refuse
        // all 16 threads in the next round.
        for (int round = 0; round < 20; ++round) {
            std::barrier start(16);
            std::atomic<int> admitted{0};
            std::atomic<int> refused{0};
            // Keeps the winner's guard alive until all threads have joined. If it were dropped
            // inside the thread, the mark would be undone and a second thread could be admitted in
            // the same round. Each thread writes only its own element, so no lock is needed.
            std::vector<std::optional<PendingGuard>> guards(16);
            std::vector<std::thread> threads;
            for (int t = 0; t < 16; ++t) {
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    auto g = PendingGuard::acquire(registry, "p");
                    if (g) {
                        ++admitted;
                        guards[t].emplace(std::move(*g));
                    } else {
                        // The losers receive the state that blocked them, and that is always the
                        // winner's Pending mark, since the entry was Idle or absent before.
                        EXPECT_EQ(g.error().status, AgentStatus::Pending);
                        ++refused;
                    }
                });
            }
            for (auto& t : threads)
                t.join();
            ASSERT_EQ(admitted, 1);
            EXPECT_EQ(refused, 15);
            guards.clear();  // uncommitted: undone
            if (existing_idle_agent) {
                ASSERT_TRUE(registry->get_by_project("p"));
                EXPECT_EQ(registry->get_by_project("p")->status, AgentStatus::Idle);
                // The undo restores the time of last activity along with the status, so a failed
                // admission does not make an idle agent look recently used.
                EXPECT_EQ(registry->get_by_project("p")->last_activity, kT0);
            } else {
                EXPECT_FALSE(registry->contains_project("p"));
            }
        }
    }
    EXPECT_EQ(log->stops, 0);
    EXPECT_EQ(log->releases, 0);
}

// What an uncommitted guard's drop leaves behind, after what happened while it was held.
TEST(PendingGuard, DropUndoesOnlyItsOwnMark) {
    // The optional passed to meanwhile lets a case park a second request's guard, which then
    // outlives the guard under test.
    struct Case {
        const char* name;
        std::function<void(AgentRegistry&, std::shared_ptr<LifecycleLog>)> before;
        std::function<void(AgentRegistry&, std::shared_ptr<LifecycleLog>,
                           std::optional<PendingGuard>&)>
            meanwhile;
        bool commit;
        std::optional<AgentStatus> after;  // nullopt: no entry
        std::string after_session;
    };
    const auto idle_agent = [](AgentRegistry& r, std::shared_ptr<LifecycleLog> log) {
        r.register_agent(agent("p", "s", AgentStatus::Idle, kT0, log));
    };
    const auto nothing = [](AgentRegistry&, std::shared_ptr<LifecycleLog>) {};
    const auto no_change = [](AgentRegistry&, std::shared_ptr<LifecycleLog>,
                              std::optional<PendingGuard>&) {};
    std::vector<Case> cases = {
        {"own placeholder", nothing, no_change, false, std::nullopt, ""},
        {"own Idle->Pending", idle_agent, no_change, false, AgentStatus::Idle, "s"},
        {"committed placeholder", nothing, no_change, true, AgentStatus::Pending, "pending"},
        {"committed agent", idle_agent, no_change, true, AgentStatus::Pending, "s"},
        {"placeholder replaced by a new session", nothing,
         [](AgentRegistry& r, auto log, auto&) {
             r.put_agent(agent("p", "new", AgentStatus::Idle, kT0, log));
         },
         false, AgentStatus::Idle, "new"},
        {"placeholder registered Active", nothing,
         [](AgentRegistry& r, auto log, auto&) {
             r.register_agent(agent("p", "new", AgentStatus::Active, kT0, log));
         },
         false, AgentStatus::Active, "new"},
        {"agent's prompt started", idle_agent,
         [](AgentRegistry& r, auto, auto&) { r.update_agent_status("p", AgentStatus::Active); },
         false, AgentStatus::Active, "s"},
        {"another request's Pending mark", idle_agent,
         [](AgentRegistry& r, auto, std::optional<PendingGuard>& other) {
             // Going Active and back to Idle uses up the first guard's mark, and the second
             // admission then sets Pending again. The entry looks just as the first guard left it,
             // so comparing the status is not enough: its drop must check whose mark it is.
             r.update_agent_status("p", AgentStatus::Active);
             r.update_agent_status("p", AgentStatus::Idle);
             auto g = PendingGuard::acquire(std::shared_ptr<AgentRegistry>(&r, [](auto*) {}), "p");
             ASSERT_TRUE(g);
             g->commit();
             other.emplace(std::move(*g));
         },
         false, AgentStatus::Pending, "s"},
        {"another request's placeholder", nothing,
         [](AgentRegistry& r, auto, std::optional<PendingGuard>& other) {
             // A stop removes the first placeholder and another request puts in its own. Both show
             // Pending and the session "pending", so again only the owner tells them apart.
             r.remove_by_project("p");
             auto g = PendingGuard::acquire(std::shared_ptr<AgentRegistry>(&r, [](auto*) {}), "p");
             ASSERT_TRUE(g);
             g->commit();
             other.emplace(std::move(*g));
         },
         false, AgentStatus::Pending, "pending"},
        {"Terminating left alone",
         [](AgentRegistry& r, auto log) {
             // Admission is granted on a Terminating entry too, but the status must still be
             // Terminating after the guard is dropped.
             r.register_agent(agent("p", "s", AgentStatus::Terminating, kT0, log));
         },
         no_change, false, AgentStatus::Terminating, "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<AgentRegistry>();
        auto log = std::make_shared<LifecycleLog>();
        c.before(*registry, log);
        std::optional<PendingGuard> other;
        {
            // The block ends the guard's life before the entry is read, while a parked second
            // guard is still held.
            auto guard = PendingGuard::acquire(registry, "p");
            ASSERT_TRUE(guard);
            c.meanwhile(*registry, log, other);
            if (c.commit)
                guard->commit();
        }
        auto entry = registry->get_by_project("p");
        // Asserted, because the checks below dereference the expected status whenever an entry
        // exists.
        ASSERT_EQ(entry.has_value(), c.after.has_value());
        if (entry) {
            EXPECT_EQ(entry->status, *c.after);
            EXPECT_EQ(entry->session(), c.after_session);
        }
        EXPECT_EQ(log->stops, 0);
        EXPECT_EQ(log->releases, 0) << "a healthy agent was dropped";
    }
}

TEST(PendingGuard, BusyEntryRefusesWithACopyAndClearNeverDropsAnAgent) {
    auto registry = std::make_shared<AgentRegistry>();
    auto log = std::make_shared<LifecycleLog>();
    registry->register_agent(agent("p", "s", AgentStatus::Active, kT0, log));
    auto refused = PendingGuard::acquire(registry, "p");
    ASSERT_FALSE(refused);
    // A refusal carries the blocking entry, so the caller can see which session is busy without a
    // second lookup that might find a newer state.
    EXPECT_EQ(refused.error().session(), "s");
    EXPECT_EQ(refused.error().status, AgentStatus::Active);

    // A placeholder's channels are closed from the start.
    {
        auto guard = PendingGuard::acquire(registry, "q");
        ASSERT_TRUE(guard);
        auto placeholder = registry->get_by_project("q");
        // With no agent behind a placeholder, a closed channel makes a send fail at once instead
        // of queueing a prompt nobody will read.
        EXPECT_TRUE(placeholder->prompt_tx.is_closed());
        EXPECT_TRUE(placeholder->cancel_tx.is_closed());
        EXPECT_EQ(placeholder->session(), "pending");
        guard->commit();
    }
    // Commit has ended the guard's duty, so the placeholder has to be removed explicitly.
    registry->clear_pending_placeholder("q");
    EXPECT_FALSE(registry->contains_project("q"));

    registry->update_agent_status("p", AgentStatus::Idle);
    {
        auto guard = PendingGuard::acquire(registry, "p");
        ASSERT_TRUE(guard);
        guard->commit();
    }
    // The same call on a real agent's entry only takes the Pending mark back to Idle. Removing the
    // entry would release a running agent's handle, which the count below rules out.
    registry->clear_pending_placeholder("p");
    ASSERT_TRUE(registry->get_by_project("p"));
    EXPECT_EQ(registry->get_by_project("p")->status, AgentStatus::Idle);
    EXPECT_EQ(log->releases, 0);
}

}  // namespace
}  // namespace agent_runner
