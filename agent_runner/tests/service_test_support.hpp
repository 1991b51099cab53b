#pragma once
// Shared by the request-service tests: a runtime runner, a lifecycle stand-in that records its
// release, agent records and progress messages.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_runner/service/agent_registry.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/tests/async_test_util.hpp"
#include "base/tests/test_support.hpp"
#include "shared_types/model/agent_session_notify.hpp"

namespace service_test {

using namespace std::chrono_literals;

// A fixed time far from the epoch for the records' timestamps.
inline const base::SystemTime kT0 = base::SystemTime{} + std::chrono::hours(24 * 365 * 50);

// Counts how often agents were stopped or released (the last holder dropping it).
struct LifecycleLog {
    std::atomic<int> stops{0};
    std::atomic<int> releases{0};
};

class StubLifecycle final : public agent_abstraction::launcher::AgentLifecycle {
  public:
    explicit StubLifecycle(std::shared_ptr<LifecycleLog> log) : log_(std::move(log)) {}
    ~StubLifecycle() override { ++log_->releases; }
    boost::asio::awaitable<void> stop() override {
        ++log_->stops;
        token_.cancel();
        co_return;
    }
    void send_cancel_signal() override { token_.cancel(); }
    bool is_stopped() const override { return token_.is_cancelled(); }
    const base::CancellationToken& cancel_token() const override { return token_; }

  private:
    std::shared_ptr<LifecycleLog> log_;
    base::CancellationToken token_;
};

// A registered agent's record as the prompt task builds it.
inline agent_runner::AgentInfo agent(const std::string& project, const std::string& session,
                                     agent_runner::AgentStatus status, base::SystemTime at,
                                     std::shared_ptr<LifecycleLog> log = nullptr) {
    agent_runner::AgentInfo info;
    info.project_id = project;
    info.session_id = std::make_shared<const std::string>(session);
    info.status = status;
    info.created_at = at;
    info.last_activity = at;
    if (log)
        info.lifecycle_handle = std::make_shared<StubLifecycle>(log);
    return info;
}

// An update message whose data is its number, to check order and uniqueness.
inline shared_types::SessionNotifyMessage numbered(const std::string& session, int n) {
    shared_types::SessionNotifyMessage m;
    m.session_id = session;
    m.message_type = shared_types::SessionMessageType::AgentSessionUpdate;
    m.sub_type = "agent_message_chunk";
    m.data = n;
    m.timestamp = shared_types::utc_now();
    return m;
}

template <class T>
T run(base::Runtime& rt, boost::asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
    return base::test::run_on(rt, std::move(op), limit);
}

using base::test::eventually;

}  // namespace service_test
