#pragma once
// Test helper: changes variables of the process env table and restores them on destruction.
#include <map>
#include <optional>
#include <string>

#include "base/process/env.hpp"

namespace agent_config::testing {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                (void)base::process_env().set(name, *value);
            } else {
                base::process_env().unset(name);
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        base::process_env().set(name, value).value();
    }
    void unset(const std::string& name) {
        remember(name);
        base::process_env().unset(name);
    }

  private:
    void remember(const std::string& name) {
        if (!saved_.contains(name))
            saved_[name] = base::process_env().get(name);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace agent_config::testing
