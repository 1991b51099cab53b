// The Linux manager over a scripted probe (every mapping), and one honest run on this machine.
#include "system-permissions/linux_manager.hpp"

#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/process/env.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/test_support.hpp"

namespace system_permissions {
namespace {

using S = PermissionStatus;
using K = PermissionKind;

// Answers each probe call from a plain field that the test sets. The defaults describe a bare
// system: no display, no devices, no session bus, no home directory and no settings program.
struct ScriptedProbe final : SystemProbe {
    DisplayServer display = DisplayServer::None;
    DeviceAccess cam = DeviceAccess::Absent;
    DeviceAccess mic = DeviceAccess::Absent;
    std::optional<bool> notifications;
    std::optional<bool> home_read, home_write;
    base::Result<> settings = base::fail("no desktop settings program is installed");
    std::vector<PermissionKind> opened;

    DisplayServer display_server() override { return display; }
    DeviceAccess camera() override { return cam; }
    DeviceAccess microphone() override { return mic; }
    std::function<void()> on_notifications;  // runs inside the probe call (e.g. blocks)
    std::optional<bool> notification_service_owned() override {
        // Calling an empty std::function throws, so the hook runs only when a test has set one.
        if (on_notifications)
            on_notifications();
        return notifications;
    }
    std::optional<bool> home_accessible(bool write) override { return write ? home_write : home_read; }
    base::Result<> open_settings(PermissionKind kind) override {
        // Recorded before the result is returned, so attempts that fail are listed too.
        opened.push_back(kind);
        return settings;
    }
};

// Drives the manager's coroutines to their end from the test thread. The fixture and the manager
// share one probe, so a test can change the probe's fields between calls. The manager keeps a
// pointer to `rt` and is therefore declared after it, which also destroys it first.
class LinuxManagerTest : public ::testing::Test {
  protected:
    PermissionState check(K kind) { return base::test::run_on(rt, manager.check(kind)); }
    // Asks interactively, the option under which a system prompt would be allowed.
    RequestResult request(K kind) {
        RequestOptions options;
        options.interactive = true;
        return base::test::run_on(rt, manager.request(kind, options));
    }

    base::Runtime rt{2};
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    LinuxPermissionManager manager{probe, rt};
};

// Each row sets up one probe answer and names the status and can_request expected from it. In
// these rows can_request is true only together with NotDetermined: an answer that is already
// settled leaves nothing to ask.
TEST_F(LinuxManagerTest, ProbeTableGivesOnlyWhatTheSystemEnforces) {
    struct Case {
        const char* what;
        std::function<void(ScriptedProbe&)> set;
        K kind;
        S status;
        bool can_request;
    };
    const Case cases[] = {
        {"x11 accessibility", [](auto& p) { p.display = DisplayServer::X11; }, K::accessibility, S::Authorized, false},
        {"x11 screen", [](auto& p) { p.display = DisplayServer::X11; }, K::screen_recording, S::Authorized, false},
        {"wayland screen", [](auto& p) { p.display = DisplayServer::Wayland; }, K::screen_recording, S::NotDetermined, true},
        {"no display", [](auto& p) { p.display = DisplayServer::None; }, K::accessibility, S::Unavailable, false},
        {"camera opens", [](auto& p) { p.cam = DeviceAccess::Accessible; }, K::camera, S::Authorized, false},
        {"camera EACCES", [](auto& p) { p.cam = DeviceAccess::Denied; }, K::camera, S::Denied, false},
        {"no camera", [](auto& p) { p.cam = DeviceAccess::Absent; }, K::camera, S::Unavailable, false},
        {"camera odd error", [](auto& p) { p.cam = DeviceAccess::Unknown; }, K::camera, S::NotDetermined, true},
        {"microphone EACCES", [](auto& p) { p.mic = DeviceAccess::Denied; }, K::microphone, S::Denied, false},
        {"notifications owned", [](auto& p) { p.notifications = true; }, K::notifications, S::Authorized, false},
        {"notifications unowned", [](auto& p) { p.notifications = false; }, K::notifications, S::Unavailable, false},
        {"no session bus", [](auto& p) { p.notifications.reset(); }, K::notifications, S::Unavailable, false},
        {"home readable", [](auto& p) { p.home_read = true; }, K::file_system_read, S::Authorized, false},
        {"home not writable", [](auto& p) { p.home_write = false; }, K::file_system_write, S::Denied, false},
        {"no home", [](auto& p) { p.home_read.reset(); }, K::file_system_read, S::Unavailable, false},
        {"speech", [](auto&) {}, K::speech_recognition, S::Unavailable, false},
        {"location", [](auto&) {}, K::location, S::Unavailable, false},
        {"apple script", [](auto&) {}, K::apple_script, S::Unavailable, false},
        {"network", [](auto&) {}, K::network, S::NotDetermined, true},
        {"clipboard", [](auto&) {}, K::clipboard, S::NotDetermined, true},
    };
    // The probe is reset by assigning to the object, not by replacing the pointer, since the
    // manager holds that same object. Without the reset a row would inherit the fields set by the
    // rows before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *probe = ScriptedProbe{};
        c.set(*probe);
        auto st = check(c.kind);
        EXPECT_EQ(st.permission, c.kind);
        EXPECT_EQ(st.status, c.status);
        EXPECT_EQ(st.can_request, c.can_request);
        // Checks both directions: a time is present for Authorized and absent for every other
        // status.
        EXPECT_EQ(st.granted_at.has_value(), c.status == S::Authorized);
    }
}

// Follows one manager while the probe's answers change, and checks which texts go with each
// outcome.
TEST_F(LinuxManagerTest, RequestsRecheckAndExplain) {
    probe->cam = DeviceAccess::Accessible;
    auto granted = request(K::camera);
    EXPECT_TRUE(granted.granted);
    EXPECT_EQ(granted.status, S::Authorized);
    EXPECT_FALSE(granted.error_message);
    EXPECT_FALSE(granted.settings_guide);

    // The same manager was granted the camera just before; a result kept from that request would
    // make the next one fail the test.
    probe->cam = DeviceAccess::Denied;
    auto denied = request(K::camera);
    EXPECT_FALSE(denied.granted);
    EXPECT_EQ(denied.status, S::Denied);
    EXPECT_EQ(denied.error_message, "Denied");
    // A denial comes with a guide to the settings, while the unavailable kind below has none, as
    // no setting could provide it.
    EXPECT_TRUE(denied.settings_guide);

    auto unavailable = request(K::location);
    EXPECT_EQ(unavailable.status, S::Unavailable);
    EXPECT_EQ(unavailable.error_message, "Not available on this system");
    EXPECT_FALSE(unavailable.settings_guide);

    // The camera is asked for twice to show that duplicates are kept: three kinds in, three
    // results out, in the given order.
    auto many = base::test::run_on(
        rt, manager.request_many({K::camera, K::camera, K::location}, RequestOptions{}));
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[1].permission, K::camera);
    EXPECT_EQ(many[2].permission, K::location);
    // An empty list is valid input and gives an empty result, not an error.
    EXPECT_TRUE(base::test::run_on(rt, manager.check_many({})).empty());
}

// The probe's reason must reach the caller inside the SettingsOpenFailed text, and a later success
// must not be affected by the earlier failure.
TEST_F(LinuxManagerTest, OpenSettingsFailsWithAnHonestText) {
    auto failed = base::test::run_on(rt, manager.open_settings(K::clipboard));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Failed to open settings: no desktop settings program is installed");
    // An empty Result means success, so the next opening goes through.
    probe->settings = {};
    EXPECT_TRUE(base::test::run_on(rt, manager.open_settings(K::camera)));
    // Both attempts reached the probe, each once and with its own kind, the failed one included.
    EXPECT_EQ(probe->opened, (std::vector<K>{K::clipboard, K::camera}));
}

// A probe that waits for the test: a session bus that answers slowly.
struct SlowBusProbe final : SystemProbe {
    std::atomic<bool> entered{false};
    std::promise<void> release;
    // Initialised from `release`, so it must be declared after it. The probe waits on this future
    // until the test fulfils the promise.
    std::shared_future<void> released = release.get_future().share();

    DisplayServer display_server() override { return DisplayServer::None; }
    DeviceAccess camera() override { return DeviceAccess::Absent; }
    DeviceAccess microphone() override { return DeviceAccess::Absent; }
    std::optional<bool> notification_service_owned() override {
        // Set before the wait, so that the test can tell when the call is really blocked inside
        // the probe.
        entered = true;
        released.wait();
        return true;
    }
    std::optional<bool> home_accessible(bool) override { return true; }
    base::Result<> open_settings(PermissionKind) override { return {}; }
};

// Needs nothing but a turn on the event thread, so its completion shows that the thread is free.
boost::asio::awaitable<int> answer_at_once() {
    co_return 42;
}

// With a single event thread, a probe running on it would leave no thread for the second
// coroutine. That one must finish while the first is still blocked in the probe, which shows that
// the probe runs elsewhere.
TEST(LinuxManagerThreads, ASlowProbeNeverHoldsTheEventThread) {
    // One event thread, which the runner's relay shares in the application.
    base::Runtime rt(1);
    auto probe = std::make_shared<SlowBusProbe>();
    LinuxPermissionManager manager(probe, rt);
    auto checked = boost::asio::co_spawn(rt.make_strand(), manager.check(K::notifications),
                                         boost::asio::use_future);
    // Waits until the probe is blocked. If the second coroutine started earlier, it could finish
    // before the probe call and prove nothing.
    ASSERT_TRUE(base::test::eventually([&] { return probe->entered.load(); }));
    auto other = boost::asio::co_spawn(rt.make_strand(), answer_at_once(), boost::asio::use_future);
    // EXPECT and not ASSERT: on failure the test must go on to release the probe, or its thread
    // would stay blocked.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the event thread waits for the probe";
    probe->release.set_value();
    ASSERT_EQ(checked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The slow answer still arrives: the probe reports the service as owned, which maps to
    // Authorized.
    EXPECT_EQ(checked.get().status, S::Authorized);
    EXPECT_EQ(other.get(), 42);
}

// This machine runs the tests without a display: the live manager must say so, and must read the
// home directory's real access.
TEST(LinuxManagerLive, AnswersHonestlyOnThisMachine) {
    // Removed before the manager exists, so the result does not depend on a display in the
    // environment of whoever runs the tests.
    base::process_env().unset("DISPLAY");
    base::process_env().unset("WAYLAND_DISPLAY");
    base::Runtime rt(2);
    auto manager = new_permission_manager(rt);
    auto states = base::test::run_on(rt, manager->check_many(manager->supported_permissions()));
    // Pins the number of kinds the Linux manager supports; adding one to its list means changing
    // this 7 as well.
    ASSERT_EQ(states.size(), 7u);
    for (const auto& st : states) {
        SCOPED_TRACE(std::string(kind_name(st.permission)));
        switch (st.permission) {
            case K::accessibility:
            case K::screen_recording:
                EXPECT_EQ(st.status, S::Unavailable);
                break;
            case K::file_system_read: {
                auto home = base::process_env().get("HOME");
                // Without a usable HOME the directory comes from the account record, so the test
                // has no path to compare and leaves the status unchecked.
                if (home && !home->empty()) {
                    EXPECT_EQ(st.status,
                              ::access(home->c_str(), R_OK) == 0 ? S::Authorized : S::Denied);
                }
                break;
            }
            default:
                // Devices, the session bus and the like differ between machines, so the test only
                // rules out Restricted, a status that the Linux mapping does not use.
                EXPECT_NE(st.status, S::Restricted);
                break;
        }
    }
}

}  // namespace
}  // namespace system_permissions
