#pragma once
// A permission manager whose statuses a test sets, counting completed passes over its two
// supported kinds (camera, then microphone) so tests wait for polls instead of time.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "system-permissions/manager.hpp"

namespace system_permissions::test {

class ScriptedManager final : public PermissionManager {
    using K = PermissionKind;
    using S = PermissionStatus;

  public:
    std::vector<PermissionKind> supported_permissions() const override {
        return {K::camera, K::microphone};
    }
    boost::asio::awaitable<PermissionState> check(PermissionKind kind) override {
        std::lock_guard lock(mu_);
        PermissionState st{kind, statuses_[kind], true, std::nullopt};
        if (st.status == S::Authorized)
            st.granted_at = std::chrono::system_clock::now();
        if (kind == K::microphone) {  // the last kind of a pass
            ++passes_;
            cv_.notify_all();
        }
        co_return st;
    }
    boost::asio::awaitable<RequestResult> request(PermissionKind kind, RequestOptions) override {
        co_return RequestResult{kind, false, S::NotDetermined, std::nullopt, std::nullopt};
    }
    boost::asio::awaitable<std::expected<void, PermissionError>> open_settings(
        PermissionKind) override {
        co_return std::expected<void, PermissionError>{};
    }

    void set(K kind, S status) {
        std::lock_guard lock(mu_);
        statuses_[kind] = status;
    }
    int passes() {
        std::lock_guard lock(mu_);
        return passes_;
    }
    // Waits until `more` further passes have completed.
    void wait_passes(int more) {
        std::unique_lock lock(mu_);
        int target = passes_ + more;
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return passes_ >= target; }))
            << "the monitor did not poll";
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<K, S> statuses_;
    int passes_ = 0;
};

}  // namespace system_permissions::test
