// The permission commands and the permission_change event over scripted managers.
#include "zudad-ozizu-zavavu/system/permission_commands.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/tests/async_test_util.hpp"
#include "system-permissions/tests/scripted_manager.hpp"

namespace zudad {
namespace {

namespace sp = system_permissions;
// Records in their key order, as the page receives them.
using PlainJson = nlohmann::ordered_json;
using K = sp::PermissionKind;
using S = sp::PermissionStatus;

// A fixed answer per kind, so the DTOs can be checked exactly.
class FixedManager final : public sp::PermissionManager {
  public:
    // Two kinds only, in this order. permission_list must return them in the same order, while
    // permission_requirements is expected to name kinds that are not in this list.
    std::vector<K> supported_permissions() const override { return {K::screen_recording, K::file_system_read}; }
    boost::asio::awaitable<sp::PermissionState> check(K kind) override {
        // The answer for every other kind: not decided yet, may still be asked, no grant time. The
        // missing time must come out as a JSON null, not as an absent key.
        sp::PermissionState st{kind, S::NotDetermined, true, std::nullopt};
        if (kind == K::file_system_read) {
            // 1'781'000'000 seconds after the epoch is 2026-06-09 10:13:20 UTC, which is the exact
            // granted_at text expected below.
            st = {kind, S::Authorized, false,
                  std::chrono::system_clock::time_point(std::chrono::seconds(1'781'000'000))};
        }
        co_return st;
    }
    // The error text depends on o.interactive alone, so the result shows whether the command's
    // bool argument reached the manager: false must give a null error_message.
    boost::asio::awaitable<sp::RequestResult> request(K kind, sp::RequestOptions o) override {
        co_return sp::RequestResult{kind, false, S::Denied,
                                    o.interactive ? std::optional<std::string>("Denied") : std::nullopt,
                                    std::nullopt};
    }
    boost::asio::awaitable<std::expected<void, sp::PermissionError>> open_settings(K) override {
        co_return std::unexpected(sp::PermissionError{sp::PermissionError::SettingsOpenFailed{"nothing to run"}});
    }
};

class PermissionCommandsTest : public ::testing::Test {
  protected:
    PermissionCommandsTest() {
        // Counts each creation, so the test can tell one shared manager from a new one per
        // command. The counter is atomic because the commands run on the runtime's threads while
        // the test thread reads it.
        state.factory = [this] {
            ++managers_created;
            return std::make_shared<FixedManager>();
        };
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return base::test::run_on(rt, std::move(op));
    }
    base::Runtime rt{2};
    PermissionsState state;
    std::atomic<int> managers_created{0};
};

TEST_F(PermissionCommandsTest, AnswersAndRejections) {
    // Upper case in the name is accepted and the answer carries the lower-case form. "file_access"
    // must map to file_system_read, since that is the one kind for which FixedManager answers
    // Authorized.
    EXPECT_EQ(*run(permission_check(state, "File_Access")),
              (PlainJson{{"permission", "file_access"},
                    {"status", "Authorized"},
                    {"can_request", false},
                    {"granted_at", "2026-06-09T10:13:20+00:00"}}));
    EXPECT_EQ(*run(permission_check(state, "Screen_Recording")),
              (PlainJson{{"permission", "screen_recording"},
                    {"status", "NotDetermined"},
                    {"can_request", true},
                    {"granted_at", nullptr}}));
    // Names are not trimmed: the leading space makes " Camera" unknown, and the message repeats
    // the input unchanged, hence the two spaces after the colon.
    EXPECT_EQ(run(permission_check(state, " Camera")).error().message, "Unknown permission:  Camera");
    EXPECT_EQ(*run(permission_request(state, "CAMERA", false)),
              (PlainJson{{"permission", "camera"},
                    {"granted", false},
                    {"status", "Denied"},
                    {"error_message", nullptr},
                    {"settings_guide", nullptr}}));
    // The known name gets through to the manager, whose "nothing to run" is put behind the
    // command's own prefix. The unknown name below is refused with a different message.
    EXPECT_EQ(run(permission_open_settings(state, "camera")).error().message,
              "Failed to open settings: nothing to run");
    EXPECT_EQ(run(permission_open_settings(state, "Webcam")).error().message,
              "Unknown permission: Webcam");

    auto list = run(permission_list(state));
    ASSERT_EQ(list.size(), 2u);
    // The list uses readable labels with spaces, whereas the check, request and requirements
    // answers use identifiers with underscores. A client cannot compare the two forms directly.
    EXPECT_EQ(list[0]["permission"], "screen recording");
    EXPECT_EQ(list[1]["permission"], "file system (read)");
    auto req = run(permission_requirements(state));
    ASSERT_EQ(req.size(), 3u);
    EXPECT_EQ(req[0]["permission"], "screen_recording");
    EXPECT_EQ(req[1]["permission"], "accessibility");
    EXPECT_EQ(req[2]["permission"], "microphone");
    EXPECT_EQ(managers_created, 1);  // one shared manager for all commands
}

// Runs the monitor against a manager whose statuses the test changes by hand. The events arrive on
// runtime threads and are collected in seen, which is read and written only under mu.
class MonitorCommandsTest : public ::testing::Test {
  protected:
    MonitorCommandsTest() {
        monitor.interval = std::chrono::milliseconds(20);
        // Every start gets the same manager object, so the test's changes reach whichever monitor
        // run is active, and statuses survive a stop.
        monitor.factory = [this] { return manager; };
    }
    void start() {
        // A failing ASSERT leaves only this helper, not the calling test, so the test would go on
        // to its next step.
        ASSERT_TRUE(base::test::run_on(rt, permission_monitor_start(monitor, rt.executor(), emit)));
    }
    void stop() { base::test::run_on(rt, permission_monitor_stop(monitor)); }
    // Returns a copy, so the caller can inspect it without holding the lock while further events
    // arrive.
    std::vector<PlainJson> events() {
        std::lock_guard lock(mu);
        return seen;
    }
    // Waits until `n` events arrived in total.
    void wait_events(std::size_t n) {
        std::unique_lock lock(mu);
        // Waits for at least n events, so it cannot notice one too many. The tests therefore let
        // more passes go by and then compare the exact count.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= n; }));
    }

    base::Runtime rt{2};
    std::shared_ptr<sp::test::ScriptedManager> manager = std::make_shared<sp::test::ScriptedManager>();
    MonitorState monitor;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<PlainJson> seen;
    EventEmitter emit = [this](std::string_view name, const PlainJson& payload) {
        std::lock_guard lock(mu);
        seen.push_back(PlainJson{{"event", name}, {"payload", payload}});
        cv.notify_all();
    };
};

TEST_F(MonitorCommandsTest, ExactlyOneEventPerChangeAcrossStartStopStart) {
    stop();  // before any start: nothing happens
    start();
    start();  // the second forwarder replaces the first
    // Lets the monitor look at the starting statuses first. A change made before that would become
    // part of the baseline and raise no event.
    manager->wait_passes(2);
    manager->set(K::camera, S::Authorized);
    wait_events(1);
    // Gives a duplicate time to show up: if the forwarder from the first start were still running,
    // the camera change would be reported twice and the count would be 2.
    manager->wait_passes(3);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0], (PlainJson{{"event", "permission_change"},
                                 {"payload", {{"permission", "camera"},
                                              {"status", "Authorized"},
                                              {"can_request", true}}}}));

    stop();
    manager->set(K::camera, S::Denied);  // while stopped: absorbed by the next baseline
    start();
    manager->wait_passes(3);
    // Still the one event from before the stop. The new run compares against the statuses it finds
    // at its start, so Denied for the camera is not news to it.
    EXPECT_EQ(events().size(), 1u);
    manager->set(K::microphone, S::Denied);
    wait_events(2);
    manager->wait_passes(3);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1]["payload"]["permission"], "microphone");
    EXPECT_EQ(events()[1]["payload"]["status"], "Denied");
    // emit refers to members of this fixture, and rt, declared first, is destroyed after them. The
    // monitor has to be stopped before they go away.
    stop();
}

}  // namespace
}  // namespace zudad
