/*
 * Keeps one secret per account in the desktop's Secret Service through libsecret, or in a map in
 * memory once the service has failed. Each service call runs on its own thread with a time limit,
 * so a hanging service delays the caller by no more than about that limit. The first error or
 * time-out switches the store to memory, and no method here switches it back. Beside the stored
 * value, held_ keeps a SecretHold for each account whose secret is known.
 */
#include "zudad-ozizu-zavavu/plugins/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <thread>

#include "base/log/log.hpp"

namespace zudad {
namespace {

constexpr const char* kSecretStoreLog = "zudad::plugins::secret";

// Items are found by service and account alone, since DONT_MATCH_NAME leaves the schema name out
// of the match. The null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.mirel.zudad-ozizu-zavavu.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// What a call's thread hands back. done marks that the call has ended; ok tells success from
// failure. An ok outcome without a value is valid, as for an account with no entry.
struct Outcome {
    bool done = false;
    bool ok = false;
    std::optional<std::string> value;
    std::string error;
};

// Runs one libsecret call on its own thread; nullopt when it did not finish in time (the thread
// finishes on its own later and its outcome is dropped).
std::optional<Outcome> run_bounded(std::function<Outcome()> call,
                                   std::chrono::milliseconds timeout) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        Outcome outcome;
    };
    // Shared by the caller and the thread, because after a time-out the thread still writes its
    // outcome when this function has long returned.
    auto slot = std::make_shared<Slot>();
    std::thread([slot, call = std::move(call)] {
        // Runs without the lock: held during the call, it would keep wait_for from returning at
        // the time limit.
        Outcome o = call();
        std::lock_guard lock(slot->mu);
        slot->outcome = std::move(o);
        slot->outcome.done = true;
        slot->cv.notify_all();
    }).detach();
    std::unique_lock lock(slot->mu);
    // The predicate covers a call that finished before the wait began, as well as spurious
    // wake-ups.
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->outcome.done; }))
        return std::nullopt;
    return slot->outcome;
}

// Takes ownership of error and frees it after copying the message; null gives a generic text.
Outcome from_error(GError* error) {
    Outcome o;
    o.error = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return o;
}

Outcome succeeded(std::optional<std::string> value = std::nullopt) {
    Outcome o;
    o.ok = true;
    o.value = std::move(value);
    return o;
}

// One Secret Service call within `timeout`: its outcome, or why it failed (`timed_out` when it
// did not finish in time).
std::expected<Outcome, std::string> call_service(std::function<Outcome()> call,
                                                 std::chrono::milliseconds timeout,
                                                 const char* timed_out) {
    // Folds a time-out and a failed call into one error text, which the callers pass to fall_back
    // as the reason.
    auto r = run_bounded(std::move(call), timeout);
    if (!r)
        return std::unexpected(std::string(timed_out));
    if (!r->ok)
        return std::unexpected(std::move(r->error));
    return std::move(*r);
}

}  // namespace

// Blocks for up to timeout while probing. A failed probe does not fail construction; the store
// starts in memory mode.
SecretStore::SecretStore(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {
    // A Secret Service that cannot even be reached turns into the fallback at once.
    auto probe = call_service(
        [] {
            GError* error = nullptr;
            SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
            if (!s)
                return from_error(error);
            g_object_unref(s);
            return succeeded();
        },
        timeout_, "连接超时");
    if (!probe)
        fall_back(probe.error());
}

// With memory_ set from the start no service call is made, so the zero time limit is never used.
SecretStore::SecretStore(std::string service, MemoryOnly)
    : service_(std::move(service)), timeout_(0), memory_(true) {}

SecretStore::~SecretStore() = default;

bool SecretStore::in_memory() const {
    std::lock_guard lock(mu_);
    return memory_;
}

void SecretStore::fall_back(const std::string& reason) {
    std::lock_guard lock(mu_);
    // Calls that fail at the same time on several threads all end up here; only the first logs the
    // warning.
    if (memory_)
        return;
    memory_ = true;
    MLOG_WARN(kSecretStoreLog,
              "[Secret] ⚠️ 系统密钥服务不可用，认证码仅保存在本次运行的内存中: "
              "{}",
              base::log::escape_control(reason));
}

base::Result<std::optional<std::string>> SecretStore::get(const std::string& account) {
    if (!in_memory()) {
        // service_ and account are copied into the call, because its thread may outlive both this
        // function and the store.
        auto r = call_service(
            [service = service_, account] {
                GError* error = nullptr;
                gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                           service.c_str(), "account",
                                                           account.c_str(), nullptr);
                // A missing entry is no error: libsecret then returns null with error unset, and
                // the answer is a success without a value.
                if (error)
                    return from_error(error);
                std::optional<std::string> found;
                if (value) {
                    found = std::string(value);
                    secret_password_free(value);
                }
                return succeeded(std::move(found));
            },
            timeout_, "读取超时");
        if (r) {
            hold(account, r->value);
            return r->value;
        }
        // The read goes on in memory, so the caller gets no error. entries_ has only what set
        // stored after the switch, so an account not set since then reads as empty.
        fall_back(r.error());
    }
    std::optional<std::string> found;
    {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(account); it != entries_.end())
            found = it->second;
    }
    hold(account, found);
    return found;
}

// Replaces the account's hold, or drops it when there is no secret. held_ has its own mutex, and
// callers do not hold mu_ here, so the two locks never nest.
void SecretStore::hold(const std::string& account, const std::optional<std::string>& secret) {
    std::lock_guard lock(held_mu_);
    if (secret)
        held_[account] = base::SecretHold({*secret});
    else
        held_.erase(account);
}

base::Result<> SecretStore::set(const std::string& account, const std::string& secret) {
    // Done before the write, so the hold is in place while the service call runs and whichever
    // store takes the secret.
    hold(account, secret);
    if (!in_memory()) {
        auto r = call_service(
            [service = service_, account, secret] {
                GError* error = nullptr;
                std::string label = service + " (" + account + ")";
                gboolean ok = secret_password_store_sync(
                    schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                    &error, "service", service.c_str(), "account", account.c_str(), nullptr);
                return ok ? succeeded() : from_error(error);
            },
            timeout_, "写入超时");
        if (r)
            return {};
        // A failed write is not reported: the secret goes into entries_ and set still succeeds,
        // but the value then lasts only as long as this object.
        fall_back(r.error());
    }
    std::lock_guard lock(mu_);
    entries_[account] = secret;
    return {};
}

base::Result<> SecretStore::remove(const std::string& account) {
    hold(account, std::nullopt);
    if (!in_memory()) {
        auto r = call_service(
            [service = service_, account] {
                GError* error = nullptr;
                secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                           "account", account.c_str(), nullptr);
                // Decided by error and not by the return value, which is also false when nothing
                // matched. Removing an absent account therefore succeeds.
                return error ? from_error(error) : succeeded();
            },
            timeout_, "删除超时");
        if (r)
            return {};
        fall_back(r.error());
    }
    std::lock_guard lock(mu_);
    // Erasing an account that is not in the map does nothing, so this path succeeds too.
    entries_.erase(account);
    return {};
}

}  // namespace zudad
