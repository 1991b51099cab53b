#pragma once
// Helpers for the tests of every library: polling for a condition with a generous limit, and
// changing the process env table for one test.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/process/env.hpp"

namespace base::test {

// Polls `pred` until it holds or `limit` passes; true when it held. The limit is generous on
// purpose: on a loaded machine a reaper or a peer may take seconds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Changes variables of the process env table and restores them when destroyed.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                (void)process_env().set(name, *value);
            else
                process_env().unset(name);
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        process_env().set(name, value).value();
    }
    void unset(const std::string& name) {
        remember(name);
        process_env().unset(name);
    }

  private:
    void remember(const std::string& name) {
        if (!saved_.contains(name))
            saved_[name] = process_env().get(name);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace base::test
