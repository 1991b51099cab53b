// The polling monitor against a scripted manager: one message per status change, fresh
// baselines after a restart, and the waits are on observed passes, never on time.
#include "system-permissions/monitor.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/tests/async_test_util.hpp"
#include "system-permissions/tests/scripted_manager.hpp"

namespace system_permissions {
namespace {

using namespace std::chrono_literals;
using K = PermissionKind;
using S = PermissionStatus;
using test::ScriptedManager;

class MonitorTest : public ::testing::Test {
  protected:
    void start() { ASSERT_TRUE(base::test::run_on(rt, monitor.start())); }
    void stop() { base::test::run_on(rt, monitor.stop()); }
    // Every change queued on `rx` right now.
    std::vector<PermissionChange> drain(base::BroadcastReceiver<PermissionChange>& rx) {
        std::vector<PermissionChange> out;
        while (auto m = rx.try_recv())
            out.push_back(*m);
        return out;
    }

    base::Runtime rt{2};
    std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
    PollingPermissionMonitor monitor{rt.executor(), manager, 20ms};
};

TEST_F(MonitorTest, OneMessagePerChangeAcrossStartStopStart) {
    auto rx = monitor.subscribe();
    start();
    start();  // a second start adds no second poller
    manager->wait_passes(2);
    EXPECT_TRUE(drain(rx).empty());

    manager->set(K::camera, S::Authorized);
    manager->wait_passes(3);
    auto changes = drain(rx);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, K::camera);
    EXPECT_EQ(changes[0].second.status, S::Authorized);
    EXPECT_TRUE(changes[0].second.granted_at);

    stop();
    EXPECT_FALSE(monitor.running());
    int after_stop = manager->passes();
    manager->set(K::camera, S::Denied);  // changed while stopped: the new baseline absorbs it
    start();
    manager->wait_passes(3);
    EXPECT_GT(manager->passes(), after_stop);
    EXPECT_TRUE(drain(rx).empty());

    manager->set(K::microphone, S::Denied);
    manager->wait_passes(3);
    changes = drain(rx);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, K::microphone);
    EXPECT_EQ(changes[0].second.status, S::Denied);
    stop();
}

TEST_F(MonitorTest, StopWaitsForThePollerAndLateSubscribersMissEarlierChanges) {
    start();
    manager->wait_passes(1);
    manager->set(K::camera, S::Authorized);
    manager->wait_passes(3);
    auto late = monitor.subscribe();
    stop();
    int passes = manager->passes();
    // The poller has ended: no pass can follow a returned stop().
    auto statuses = base::test::run_on(rt, monitor.current_statuses());
    EXPECT_EQ(manager->passes(), passes + 1);  // only the fresh check above
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].status, S::Authorized);
    EXPECT_TRUE(drain(late).empty());
    stop();  // stopping a stopped monitor is harmless
}

}  // namespace
}  // namespace system_permissions
