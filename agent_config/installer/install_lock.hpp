#pragma once
// Serialises package-manager runs on one package: two global installs of the same package side
// by side corrupt each other's files.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace agent_config {

class KeyedAsyncLock {
  public:
    class Guard {
      public:
        Guard(KeyedAsyncLock* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_)
                owner_->unlock(key_);
        }

      private:
        KeyedAsyncLock* owner_;
        std::string key_;
    };

    // Resumes once no other holder of `key` remains; waiters are served in arrival order.
    boost::asio::awaitable<Guard> lock(std::string key);

    // The process-wide lock for package installs.
    static KeyedAsyncLock& installs();

  private:
    void unlock(const std::string& key);

    std::mutex mu_;
    // A key is present while held; its queue holds the resumptions of the waiters.
    std::map<std::string, std::deque<std::move_only_function<void()>>> held_;
};

}  // namespace agent_config
