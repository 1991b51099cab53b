#pragma once
// The interface through which the application checks, requests and opens the settings of
// permissions, and the platform's manager behind it.
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "system-permissions/permission.hpp"

namespace base {
class Runtime;
}

namespace system_permissions {

// Shared between command tasks and monitors; every operation may run on any thread at any time.
// Checks and requests never fail: refusals are told through statuses and texts.
class PermissionManager {
  public:
    virtual ~PermissionManager() = default;

    virtual std::vector<PermissionKind> supported_permissions() const = 0;
    virtual boost::asio::awaitable<PermissionState> check(PermissionKind kind) = 0;
    virtual boost::asio::awaitable<RequestResult> request(PermissionKind kind,
                                                          RequestOptions options) = 0;
    virtual boost::asio::awaitable<std::expected<void, PermissionError>> open_settings(
        PermissionKind kind) = 0;

    // One after the other, in the given order (duplicates included).
    boost::asio::awaitable<std::vector<PermissionState>> check_many(
        std::vector<PermissionKind> kinds);
    boost::asio::awaitable<std::vector<RequestResult>> request_many(
        std::vector<PermissionKind> kinds, RequestOptions options);
};

// The platform's manager over the live system; its probes run on `rt`'s blocking pool.
std::shared_ptr<PermissionManager> new_permission_manager(base::Runtime& rt);

}  // namespace system_permissions
