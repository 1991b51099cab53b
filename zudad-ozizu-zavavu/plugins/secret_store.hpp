#pragma once
// The user's auth code in the desktop's secret store (the Secret Service over D-Bus, through
// libsecret): one entry per account under the application identifier as service name. Without a
// usable Secret Service (no session bus, no provider, a locked store that would need a prompt)
// the entries live in memory for this run only, with a logged warning.
//
// Every Secret Service call runs on a thread of its own and is waited for at most `timeout`: a
// provider that hangs (e.g. waiting for a password prompt nobody answers) turns into the fallback.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/util/known_secrets.hpp"

namespace zudad {

class SecretStore {
  public:
    explicit SecretStore(std::string service,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Entries in memory from the start, the Secret Service never asked (for a run that only
    // lists the commands).
    struct MemoryOnly {};
    SecretStore(std::string service, MemoryOnly);
    ~SecretStore();

    // Blocking; call from the blocking pool.
    base::Result<std::optional<std::string>> get(const std::string& account);
    base::Result<> set(const std::string& account, const std::string& secret);
    base::Result<> remove(const std::string& account);

    // True once the store fell back to memory.
    bool in_memory() const;

  private:
    void fall_back(const std::string& reason);
    // An account's secret is held (base::SecretHold) from the moment it is read or written
    // until it is removed.
    void hold(const std::string& account, const std::optional<std::string>& secret);
    std::string service_;
    std::chrono::milliseconds timeout_;
    mutable std::mutex mu_;
    bool memory_ = false;
    std::map<std::string, std::string> entries_;
    std::mutex held_mu_;
    std::map<std::string, base::SecretHold> held_;
};

}  // namespace zudad
