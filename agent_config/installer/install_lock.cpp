/*
 * Lends each key to one coroutine at a time, suspending the others instead of blocking their
 * threads. A key's entry in the map marks it as held, and the guard's destructor either passes the
 * key to the oldest waiter or erases the entry. The mutex covers just the map, so waiters are
 * resumed outside it.
 */
#include "agent_config/installer/install_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_config {

namespace asio = boost::asio;

asio::awaitable<KeyedAsyncLock::Guard> KeyedAsyncLock::lock(std::string key) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &key](auto handler) {
            std::unique_lock lk(mu_);
            auto [it, fresh] = held_.try_emplace(key);
            if (fresh) {
                lk.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                return;
            }
            // Posting to the waiter's own executor keeps its code from running inside the
            // destructor of the guard being released.
            it->second.emplace_back([h = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            });
        },
        asio::use_awaitable);
    co_return Guard(this, std::move(key));
}

void KeyedAsyncLock::unlock(const std::string& key) {
    std::move_only_function<void()> next;
    {
        std::lock_guard lk(mu_);
        auto it = held_.find(key);
        if (it == held_.end())
            return;
        if (it->second.empty()) {
            held_.erase(it);
            return;
        }
        // The entry stays in the map during the hand-over, so a newcomer queues up instead of
        // overtaking the waiter.
        next = std::move(it->second.front());
        it->second.pop_front();
    }
    next();  // ownership passes straight to the next waiter
}

KeyedAsyncLock& KeyedAsyncLock::installs() {
    static KeyedAsyncLock lock;
    return lock;
}

}  // namespace agent_config
